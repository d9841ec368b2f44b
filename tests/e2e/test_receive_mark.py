"""The download's low-water mark: raised in bulk only, and no byte held back by it.

A burst large enough to raise the mark ends in each way a download can go on: a tail
that stays under the mark with the connection left open, a FIN at once, small messages
answered one at a time, a reset; and small exchanges alone never raise it. Each case
waits for what must arrive (a tail held under the mark would never come) and checks,
from a trace of the program's setsockopt calls (as root, not under qemu-user), that
the mark was up in the cases that are about it. How soon a tail comes is the benchmark's to show, not a test's.
"""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import qtest  # noqa: E402
from harness import FakeProxy, read_request, reset  # noqa: E402

OK = b"HTTP/1.0 200 Connection established\r\n\r\n"
BURST = random.Random(26).randbytes(16 << 20)
TAIL = b"the tail, under the mark"
EXCHANGES = 20
RAISED = "SO_RCVLOWAT, [524288]"
LOWERED = "SO_RCVLOWAT, [1]"


def ping(i):
    return b"ping %d\n" % i


def pong(i):
    return b"pong %d\n" % i


def recv_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


class Output:
    """What the program writes to standard output: a pipe read by a thread, or a
    regular file; wait_for(n) waits until n bytes are in."""

    def __init__(self, kind):
        self.kind = kind
        self._cond = threading.Condition()
        self._parts, self._got = [], 0
        if kind == "pipe":
            self.read_end, self.fd = os.pipe()
            self._thread = threading.Thread(target=self._read, daemon=True)
            self._thread.start()
        else:
            self._file = tempfile.TemporaryFile()
            self.fd = self._file.fileno()

    def _read(self):
        while True:
            chunk = os.read(self.read_end, 1 << 20)
            with self._cond:
                if not chunk:
                    self._cond.notify_all()
                    return
                self._parts.append(chunk)
                self._got += len(chunk)
                self._cond.notify_all()

    def got(self):
        if self.kind == "pipe":
            with self._cond:
                return self._got
        return os.fstat(self.fd).st_size

    def wait_for(self, n, what):
        if self.kind == "pipe":
            with self._cond:
                if not self._cond.wait_for(lambda: self._got >= n, harness.TIMEOUT):
                    raise AssertionError("%s: %d of %d bytes came" % (what, self._got, n))
        else:
            qtest.wait_until(lambda: self.got() >= n, what)

    def bytes(self):
        if self.kind == "pipe":
            self._thread.join(harness.TIMEOUT)
            os.close(self.read_end)
            return b"".join(self._parts)
        self._file.seek(0)
        data = self._file.read()
        self._file.close()
        return data


def tail_left_open(conn, proxy):
    conn.sendall(BURST)
    proxy.burst_in.wait(harness.TIMEOUT)
    conn.sendall(TAIL)  # a tail of its own, on a mark that only the time-out can lower
    proxy.test_done.wait(harness.TIMEOUT)  # open until the tail is in


def fin_after_burst(conn, proxy):
    conn.sendall(BURST)


def small_messages_after_burst(conn, proxy):
    conn.sendall(BURST)
    for i in range(EXCHANGES):
        conn.sendall(ping(i))
        if recv_exactly(conn, len(pong(i))) != pong(i):
            raise AssertionError("no answer to message %d" % i)


def small_messages_only(conn, proxy):
    for i in range(EXCHANGES):
        conn.sendall(ping(i))
        if recv_exactly(conn, len(pong(i))) != pong(i):
            raise AssertionError("no answer to message %d" % i)


def reset_after_burst(conn, proxy):
    conn.sendall(BURST)
    reset(conn)


class ReceiveMark(unittest.TestCase):
    # (name, proxy's script after the reply, standard output, the messages it sends
    # after the burst are answered, bytes expected (None: any), status and standard
    # error, the mark raised)
    CASES = [
        ("a tail without FIN", tail_left_open, "pipe", False, BURST + TAIL, (0, b""), True),
        ("a tail without FIN, into a file", tail_left_open, "file", False, BURST + TAIL,
         (0, b""), True),
        ("a FIN right after the burst", fin_after_burst, "pipe", False, BURST, (0, b""), True),
        ("small messages after the burst", small_messages_after_burst, "pipe", True,
         BURST + b"".join(ping(i) for i in range(EXCHANGES)), (0, b""), True),
        ("a reset right after the burst", reset_after_burst, "pipe", False, None,
         (255, b"Error reading from proxy: Connection reset by peer\n"), True),
        ("small messages alone", small_messages_only, "pipe", True,
         b"".join(ping(i) for i in range(EXCHANGES)), (0, b""), False),
    ]

    def setUp(self):
        # The trace shows the mark. Under qemu-user it would show the emulator's calls,
        # and an unprivileged tracer can't read the arguments of the program, which makes
        # itself undumpable: there only the bytes and the ends are checked.
        self.strace = None
        if not qtest.EMULATOR and os.geteuid() == 0:
            self.strace = qtest.find_tool("strace")
            if qtest.under_ci() and not self.strace:
                self.fail("strace is needed to see the mark")

    def run_case(self, script, out_kind, answered, trace):
        def proxy_script(conn, proxy):
            read_request(conn, proxy)
            conn.sendall(OK)
            script(conn, proxy)

        out = Output(out_kind)
        in_r, in_w = os.pipe()
        with FakeProxy(proxy_script) as proxy:
            proxy.test_done = threading.Event()
            proxy.burst_in = threading.Event()
            argv = [harness.exe(), "127.0.0.1", proxy.port, "d", "22"]
            if trace:
                argv = [self.strace, "-f", "-qq", "-o", trace, "-e", "trace=setsockopt",
                        "-e", "signal=none"] + argv
            p = qtest.popen(argv, stdin=in_r, stdout=out.fd, stderr=subprocess.PIPE)
            os.close(in_r)
            if out_kind == "pipe":
                os.close(out.fd)
            timer = threading.Timer(harness.TIMEOUT, p.kill)
            timer.start()
            try:
                base = len(BURST) if script is not small_messages_only else 0
                if answered:
                    for i in range(EXCHANGES):
                        base += len(ping(i))
                        out.wait_for(base, "message %d" % i)
                        os.write(in_w, pong(i))
                elif script is tail_left_open:
                    out.wait_for(len(BURST), "the burst")
                    proxy.burst_in.set()
                    out.wait_for(len(BURST + TAIL), "the tail")
                proxy.test_done.set()
                err = p.stderr.read()
                p.wait()
            finally:
                timer.cancel()
                proxy.test_done.set()
                proxy.burst_in.set()
                if p.poll() is None:
                    p.kill()
                    p.wait()
                p.stderr.close()
                os.close(in_w)
            proxy.join()
        return p.returncode, err, out.bytes()

    def test_every_byte_and_the_end_whatever_the_mark(self):
        for name, script, out_kind, answered, expected, outcome, raised in self.CASES:
            with self.subTest(name):
                with tempfile.TemporaryDirectory() as scratch:
                    trace = os.path.join(scratch, "trace") if self.strace else None
                    status, err, got = self.run_case(script, out_kind, answered, trace)
                    calls = open(trace).read() if trace else None
                self.assertEqual((status, err), outcome)
                if expected is not None:
                    self.assertTrue(got == expected, "%d bytes came of %d, or others"
                                    % (len(got), len(expected)))
                if calls is None:
                    continue
                self.assertEqual(RAISED in calls, raised, calls)
                if name.startswith("a tail"):  # only the time-out can let it through
                    self.assertIn(LOWERED, calls.split(RAISED, 1)[1])


if __name__ == "__main__":
    harness.main()
