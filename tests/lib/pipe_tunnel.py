"""Pipes and a tunnel client between two of them, for the tests and the benchmark.

The pipe-size fcntl commands live here, and Tunnel: a client started with a pipe as
its standard input and one as its standard output, this process keeping the other
ends to write, to read and to measure. The scripts that run tunnels as an
unprivileged user (tests/e2e/pipe_budget_driver.py, bench/many.py) import it from a
copy beside them; it needs nothing but the standard library. Every wait is bounded.
"""

import fcntl
import os
import select
import subprocess
import time

F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)
F_GETPIPE_SZ = getattr(fcntl, "F_GETPIPE_SZ", 1032)
TIMEOUT = 60.0
_CHUNK = 1 << 20


def pipe_size(fd):
    """The capacity of the pipe that fd is an end of, in bytes."""
    return fcntl.fcntl(fd, F_GETPIPE_SZ)


def set_pipe_size(fd, size):
    """Asks for a capacity of size bytes (OSError when refused); returns what it got."""
    return fcntl.fcntl(fd, F_SETPIPE_SZ, size)


def receive(fd, count, limit=TIMEOUT, keep=True):
    """Reads up to count bytes from fd, stopping at the end or after limit seconds.
    Returns the bytes, or with keep=False only how many came (read into one reused
    buffer, for bulk data that is only counted)."""
    deadline = time.monotonic() + limit
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    parts, got = [], 0
    buffer = bytearray(min(count, 4 * _CHUNK)) if not keep else None
    while got < count:
        left = deadline - time.monotonic()
        if left <= 0 or not poller.poll(left * 1000):
            break
        if keep:
            chunk = os.read(fd, min(count - got, _CHUNK))
            n = len(chunk)
            parts.append(chunk)
        else:
            n = os.readv(fd, [memoryview(buffer)[:min(len(buffer), count - got)]])
        if n == 0:
            break
        got += n
    return b"".join(parts) if keep else got


class Tunnel:
    """The client argv with a pipe as standard input and one as standard output;
    in_w and out_r are this process's ends. Its environment is this process's."""

    def __init__(self, argv, stderr=subprocess.DEVNULL):
        in_r, self.in_w = os.pipe()
        self.out_r, out_w = os.pipe()
        try:
            self.proc = subprocess.Popen([str(a) for a in argv], stdin=in_r, stdout=out_w,
                                         stderr=stderr)
        except BaseException:
            for fd in (self.in_w, self.out_r):
                os.close(fd)
            raise
        finally:
            os.close(in_r)
            os.close(out_w)

    @property
    def pid(self):
        return self.proc.pid

    def pipe_sizes(self):
        """(standard input's pipe, standard output's pipe) capacities in bytes."""
        return pipe_size(self.in_w), pipe_size(self.out_r)

    def alive(self):
        return self.proc.poll() is None

    def read_exactly(self, count, limit=TIMEOUT):
        """count bytes of its output, or fewer when it ends or limit seconds pass."""
        return receive(self.out_r, count, limit)

    def close_input(self):
        if self.in_w is not None:
            os.close(self.in_w)
            self.in_w = None

    def end(self, limit=TIMEOUT):
        """Ends its input, reads its output to the end and waits for it, all within
        limit seconds; kills it by its PID when it outlives them. Returns (exit
        status, what came after the input ended)."""
        deadline = time.monotonic() + limit
        self.close_input()
        rest = b""
        if self.out_r is not None:
            rest = receive(self.out_r, 1 << 30, max(0.0, deadline - time.monotonic()))
            os.close(self.out_r)
            self.out_r = None
        try:
            return self.proc.wait(max(0.0, deadline - time.monotonic())), rest
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait(), rest
