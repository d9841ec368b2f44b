"""The relay on each of its paths: pipes on standard input and output are moved with
splice, proxy data into a regular file through a pipe of the relay's own (with read and
write again when the file refuses splice, as in append mode), the rest with read and
write, and any mix of these.

Each case hands the executable a kind of descriptor on each side and checks the same
guarantees: every byte in order both ways at once, the half-close, the proxy's end,
failures, inherited descriptor modes left alone, and no busy waiting on a slow side
(the program's calls counted while both ends wait on full sides).

The failures have their one home here: a proxy's reset, each case made so that one
known call meets it (so that a change of its outcome, a line and 255 or SIGPIPE, shows),
a reader of standard output that goes away, and a standard descriptor open the wrong
way.
"""

import errno
import fcntl
import os
import random
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import qtest  # noqa: E402
from harness import FakeProxy, read_request, reset  # noqa: E402

OK = b"HTTP/1.0 200 Connection established\r\n\r\n"
TAIL = b"sent after the end of standard input"
rng = random.Random(4)
UP = rng.randbytes(3 << 20)
DOWN = rng.randbytes(3 << 20)
# Enough to fill the socket buffers and a pipe of the largest size while a reader
# is held, so that the relay must wait on the full side.
BIG_UP = rng.randbytes(16 << 20)
BIG_DOWN = rng.randbytes(16 << 20)
APPEND_PREFIX = b"written before the run"


def pieces(data, low=1, high=200000):
    """data cut at random points, so that reads end anywhere."""
    r = random.Random(len(data))
    at = 0
    while at < len(data):
        n = r.randint(low, high)
        yield data[at:at + n]
        at += n


def read_to_end_after(hold, recv):
    """qtest.read_to_end(recv) once hold (an Event, or None: at once) is set."""
    if hold is not None:
        hold.wait(harness.TIMEOUT)
    return qtest.read_to_end(recv)


class Side:
    """One standard stream of the executable: a pipe ("pipe"; "nbpipe" in non-blocking
    mode), a regular file ("file"; "appendfile" in append mode, after bytes that must
    stay) or one end of a socket pair ("socket"; "nbsocket" in non-blocking mode).

    The test keeps its own copy of the executable's descriptor until the run is over,
    to check afterwards that the mode it was handed is still the mode it has.
    """

    def __init__(self, kind, is_stdin, data=b"", hold=None, keep_open=False):
        self.kind = kind
        self.got = None
        self.count = 0  # bytes read so far from standard output
        self._thread = None
        self._later = []  # what to close once the executable's end is closed
        if kind in ("pipe", "nbpipe"):
            r, w = os.pipe()
            self.fd, other = (r, w) if is_stdin else (w, r)
            os.set_blocking(self.fd, kind == "pipe")
            self._close_mine = lambda: os.close(self.fd)
            if is_stdin:
                self._start(self._write_pipe, other, data, keep_open)
            else:
                self._start(self._read, lambda n: os.read(other, n), hold)
                self._later.append(lambda: os.close(other))
        elif kind in ("file", "appendfile"):
            self.file = tempfile.TemporaryFile()
            self.file.write(data)
            self.file.seek(0)
            self.fd = self.file.fileno()
            self._close_mine = lambda: None
            self._later.append(self.file.close)
            if kind == "appendfile":
                self.file.write(APPEND_PREFIX)
                self.file.flush()
                self.fd = os.open(f"/proc/self/fd/{self.file.fileno()}", os.O_WRONLY | os.O_APPEND)
                self._close_mine = lambda: os.close(self.fd)
        elif kind in ("socket", "nbsocket"):
            mine, other = socket.socketpair()
            self.fd = mine.fileno()
            os.set_blocking(self.fd, kind == "socket")
            other.settimeout(harness.TIMEOUT)
            self._close_mine = lambda: mine.shutdown(socket.SHUT_RDWR)
            if is_stdin:
                self._start(self._write_socket, other, data, keep_open)
            else:
                self._start(self._read, other.recv, hold)
            self._later += [other.close, mine.close]
        self.blocking = os.get_blocking(self.fd)

    def _start(self, target, *args):
        self._thread = threading.Thread(target=target, args=args, daemon=True)
        self._thread.start()

    def _write_pipe(self, fd, data, keep_open):
        for p in pieces(data):
            qtest.write_all(fd, p)
        if keep_open:
            self._later.append(lambda: os.close(fd))
        else:
            os.close(fd)

    def _write_socket(self, sock, data, keep_open):
        for p in pieces(data):
            sock.sendall(p)
        if not keep_open:
            sock.shutdown(socket.SHUT_WR)

    def _read(self, recv, hold):
        def counted(n):
            chunk = recv(n)
            self.count += len(chunk)
            return chunk
        self.got = read_to_end_after(hold, counted)

    def written_out(self):
        """How many bytes the executable has written to standard output so far."""
        if self.kind in ("file", "appendfile"):
            prefix = len(APPEND_PREFIX) if self.kind == "appendfile" else 0
            return os.fstat(self.fd).st_size - prefix
        return self.count

    def full(self):
        """True when standard output takes no more now (it is no file)."""
        return not select.select([], [self.fd], [], 0)[1]

    def finish(self):
        """After the run: takes what was written (for standard output) and returns the
        descriptor's mode as it is now."""
        blocking = os.get_blocking(self.fd)
        if self.kind in ("file", "appendfile"):
            self.file.seek(0)
            self.got = self.file.read()
        if self.kind == "appendfile":
            self.got = self.got[len(APPEND_PREFIX):] if self.got.startswith(APPEND_PREFIX) else None
        self._close_mine()  # a reader of standard output now sees the end
        if self._thread:
            self._thread.join(harness.TIMEOUT)
        for close in self._later:
            close()
        return blocking


def process_state(pid):
    """The state letter of process pid, as /proc shows it ("T" or "t" when stopped)."""
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


TCP_CLOSE = 7  # tcp_info's state after a reset


def tcp_state(fd):
    """The TCP state of socket fd (tcp_info's first byte); reading it leaves a pending
    error in place, as SO_ERROR would not."""
    with socket.socket(fileno=os.dup(fd)) as s:
        return s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]


def relay_started(pid):
    """True once the program's relay has begun: it has put the proxy connection into
    non-blocking mode, after the bytes that came with the reply header are out."""
    fd = qtest.proxy_connection_fd(pid)
    with open("/proc/%d/fdinfo/%d" % (pid, fd)) as f:
        flags = next(int(line.split()[1], 8) for line in f if line.startswith("flags:"))
    return bool(flags & os.O_NONBLOCK)


def unread_bytes(fd):
    """The bytes waiting in socket fd's receive queue."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]


class Raw:
    """A standard stream that the test drives itself: fd is the executable's end, other
    the test's (a descriptor, or a socket); close() closes what is still open."""

    def __init__(self, fd, other=None, *more):
        self.fd = fd
        self.other = other
        self._ends = [fd, other, *more]

    @staticmethod
    def pipe(is_stdin):
        r, w = os.pipe()
        return Raw(r, w) if is_stdin else Raw(w, r)

    @staticmethod
    def socket():
        mine, other = socket.socketpair()
        return Raw(mine.detach(), other)

    def close_other(self):
        """Closes the test's end now (its reader, or writer, goes)."""
        self._close(self.other)
        self._ends.remove(self.other)

    @staticmethod
    def _close(end):
        if hasattr(end, "close"):
            end.close()
        elif end is not None:
            os.close(end)

    def close(self):
        for end in self._ends:
            self._close(end)
        self._ends = []


def run_client(proxy, stdin, stdout, while_running=None, **kwargs):
    """Runs the executable on the given descriptors, calling while_running(process)
    once it is started; returns (status, stderr)."""
    p = qtest.popen([harness.exe(), "127.0.0.1", proxy.port, "d", "22"],
                    stdin=stdin.fd, stdout=stdout.fd, stderr=subprocess.PIPE, **kwargs)
    timer = threading.Timer(harness.TIMEOUT, p.kill)
    timer.start()
    try:
        if while_running:
            while_running(p)
        err = p.stderr.read()
        p.wait()
    finally:
        timer.cancel()
        if p.poll() is None:
            p.kill()
            p.wait()
        p.stderr.close()
    return p.returncode, err


def tunnel_script(down=DOWN, hold=None, wait_for_end=True):
    """Sends `down` in pieces while it takes in what comes up (once hold, an Event, is
    set, when one is given); after the client's end of input (when wait_for_end) sends
    TAIL, then closes. proxy.up_done is set once all that came up is in."""

    def script(conn, proxy):
        read_request(conn, proxy)
        conn.sendall(OK)
        received = []
        reader = None
        if wait_for_end:
            def read_up():
                received.append(read_to_end_after(hold, conn.recv))
                if getattr(proxy, "up_done", None):
                    proxy.up_done.set()
            reader = threading.Thread(target=read_up, daemon=True)
            reader.start()
        for p in pieces(down):
            conn.sendall(p)
        if reader:
            reader.join(harness.TIMEOUT)
            proxy.received = received[0] if received else None
            conn.sendall(TAIL)

    return script


class RelayPaths(qtest.IdleAssertions, unittest.TestCase):
    # (stdin, stdout, the reader of standard output is held, the proxy's reader is held)
    BOTH_WAYS = [
        ("pipe", "pipe", False, False),
        ("nbpipe", "nbpipe", False, False),
        ("file", "file", False, False),
        ("socket", "socket", False, False),
        ("pipe", "file", False, False),
        ("file", "pipe", False, False),
        ("socket", "nbpipe", False, False),
        ("nbpipe", "socket", False, False),
        ("pipe", "pipe", True, True),
        ("nbpipe", "nbpipe", True, True),
        ("socket", "file", False, True),
        ("file", "socket", True, False),
        ("pipe", "appendfile", False, False),
        ("nbsocket", "nbsocket", True, True),
    ]

    def test_both_ways_at_once_then_half_close(self):
        for in_kind, out_kind, out_paused, proxy_paused in self.BOTH_WAYS:
            with self.subTest(stdin=in_kind, stdout=out_kind, stdout_paused=out_paused,
                              proxy_paused=proxy_paused):
                paused = out_paused or proxy_paused
                if paused:
                    qtest.require_tool("strace")
                    qtest.require_root("trace it and read its /proc/PID/fd")
                up, down = (BIG_UP, BIG_DOWN) if paused else (UP, DOWN)
                out_hold = threading.Event() if out_paused else None
                proxy_hold = threading.Event() if proxy_paused else None
                stdin = Side(in_kind, True, up)
                stdout = Side(out_kind, False, hold=out_hold)
                idle = []

                def wait_on_full_sides(p):
                    # Once the held sides are full and the rest has gone through (or
                    # the program sleeps in a write to a full blocking side, which holds
                    # up the rest), the program can only wait: its calls are counted,
                    # then the readers go on.
                    def settled():
                        if not qtest.asleep(p.pid):
                            return False
                        if out_paused and not stdout.full():
                            return False
                        if proxy_paused and not qtest.sink_full(
                                p.pid, qtest.proxy_connection_fd(p.pid)):
                            return False
                        rest_done = ((out_paused or stdout.written_out() >= len(down)) and
                                     (proxy_paused or proxy.up_done.is_set()))
                        return rest_done or not qtest.in_poll(p.pid)
                    try:
                        qtest.wait_until(settled, "the program to wait on the full sides")
                        idle.append(qtest.count_idle_calls(p.pid))
                    finally:
                        for hold in (out_hold, proxy_hold):
                            if hold:
                                hold.set()

                with FakeProxy(tunnel_script(down, proxy_hold)) as proxy:
                    proxy.up_done = threading.Event()
                    if proxy_paused:  # a small window, so that the client's side fills
                        proxy.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
                    status, err = run_client(proxy, stdin, stdout,
                                             wait_on_full_sides if paused else None,
                                             preexec_fn=qtest.allow_tracing)
                    proxy.join()
                modes = (stdin.finish(), stdout.finish())
                self.assertEqual((status, err), (0, b""))
                self.assertTrue(proxy.received == up, "bytes to the proxy differ")
                self.assertTrue(stdout.got == down + TAIL, "bytes to standard output differ")
                self.assertEqual(modes, (stdin.blocking, stdout.blocking))
                if paused:
                    self.assertIdle(idle[0], "while the full sides wait")

    def test_one_standard_socket_for_input_and_output(self):
        mine, other = socket.socketpair()
        other.settimeout(harness.TIMEOUT)
        got = []
        reader = threading.Thread(target=lambda: got.append(qtest.read_to_end(other.recv)),
                                  daemon=True)
        reader.start()
        with FakeProxy(tunnel_script()) as proxy:
            p = qtest.popen([harness.exe(), "127.0.0.1", proxy.port, "d", "22"],
                            stdin=mine.fileno(), stdout=mine.fileno(), stderr=subprocess.PIPE)
            try:
                for piece in pieces(UP):
                    other.sendall(piece)
                other.shutdown(socket.SHUT_WR)
                _, err = p.communicate(timeout=harness.TIMEOUT)
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
            proxy.join()
        mine.close()
        reader.join(harness.TIMEOUT)
        other.close()
        self.assertEqual((p.returncode, err), (0, b""))
        self.assertTrue(proxy.received == UP and got[0] == DOWN + TAIL, "bytes differ")

    def test_proxy_end_ends_the_tunnel_while_stdin_stays_open(self):
        for in_kind in ("pipe", "socket"):
            for out_kind in ("pipe", "nbpipe", "file", "appendfile", "socket"):
                with self.subTest(stdin=in_kind, stdout=out_kind):
                    stdin = Side(in_kind, True, b"", keep_open=True)
                    stdout = Side(out_kind, False)
                    with FakeProxy(tunnel_script(wait_for_end=False)) as proxy:
                        status, err = run_client(proxy, stdin, stdout)
                        proxy.join()
                    stdin.finish()
                    stdout.finish()
                    self.assertEqual((status, err), (0, b""))
                    self.assertTrue(stdout.got == DOWN, "bytes to standard output differ")

    def test_reset_mid_relay_met_by_a_read(self):
        # Nothing is sent to the proxy when its reset comes, standard input idle or at
        # its end (the sending side shut down): the relay's read from the proxy meets it.
        for in_ended in (False, True):
            for out_kind in ("pipe", "file", "socket"):
                with self.subTest(stdin_ended=in_ended, stdout=out_kind):
                    stdin = Side("pipe", True, b"", keep_open=not in_ended)
                    stdout = Side(out_kind, False)

                    def script(conn, proxy):
                        read_request(conn, proxy)
                        conn.sendall(OK + DOWN[:100000])
                        if in_ended:
                            qtest.read_to_end(conn.recv)  # the program's shutdown
                        # A reset discards what the program has not read yet.
                        qtest.wait_until(lambda: stdout.written_out() >= 100000,
                                         "the bytes before the reset on standard output")
                        reset(conn)

                    with FakeProxy(script) as proxy:
                        status, err = run_client(proxy, stdin, stdout)
                        proxy.join()
                    stdin.finish()
                    stdout.finish()
                    self.assertEqual((status, err),
                                     (255, b"Error reading from proxy: Connection reset by peer\n"))
                    self.assertTrue(stdout.got == DOWN[:100000], "bytes before the reset lost")

    def test_reset_mid_relay_met_by_a_write(self):
        # The proxy fills standard output, which nobody reads, so the relay waits on
        # standard output and not on the proxy; the proxy resets; then standard input
        # has bytes, and the relay's write to the proxy is the first call to meet the
        # reset: it takes the reset's error. Once a call that moved bytes has taken
        # that error (the test takes it from the program's socket here), a write gets
        # EPIPE: SIGPIPE ends the program, or with SIGPIPE ignored, its message.
        reset_error = (255, b"Error writing to proxy: Connection reset by peer\n")
        broken = (255, b"Error writing to proxy: Broken pipe\n")
        cases = [
            # standard input (splice, or read and write), error taken first, SIGPIPE ignored
            ("pipe", False, False, reset_error),
            ("pipe", True, False, (-signal.SIGPIPE, b"")),
            ("pipe", True, True, broken),
            ("socket", False, False, reset_error),
            ("socket", True, False, (-signal.SIGPIPE, b"")),
            ("socket", True, True, broken),
        ]
        for in_kind, taken, ignored, outcome in cases:
            with self.subTest(stdin=in_kind, error_taken=taken, sigpipe_ignored=ignored):
                stdin = Raw.pipe(True) if in_kind == "pipe" else Raw.socket()
                stdout = Raw.pipe(False)
                opened, full, stopped, reset_now = (threading.Event() for _ in range(4))

                def script(conn, proxy):
                    read_request(conn, proxy)
                    conn.sendall(OK)
                    opened.set()
                    conn.setblocking(False)
                    for _ in range(1 << 20):  # until standard output is full
                        if full.is_set():
                            break
                        if select.select([], [conn], [], 0.05)[1]:
                            try:
                                conn.send(b"d" * 65536)
                            except BlockingIOError:
                                pass
                    stopped.set()
                    reset_now.wait(harness.TIMEOUT)
                    reset(conn)

                def waits_on_stdout(pid, connection):
                    # Asleep with proxy data unread: it waits for standard output only.
                    return (qtest.in_poll(pid) and unread_bytes(connection.fileno()) > 0
                            and not select.select([], [stdout.fd], [], 0)[1])

                def reset_then_input(p):
                    self.assertTrue(opened.wait(harness.TIMEOUT), "no request")
                    fd = qtest.descriptor_of(p.pid, qtest.proxy_connection_fd(p.pid))
                    with socket.socket(fileno=fd) as connection:
                        qtest.wait_until(lambda: waits_on_stdout(p.pid, connection),
                                         "the wait on a full standard output")
                        full.set()
                        self.assertTrue(stopped.wait(harness.TIMEOUT), "the proxy sends on")
                        qtest.wait_until(lambda: waits_on_stdout(p.pid, connection),
                                         "the wait on a full standard output")
                        reset_now.set()
                        qtest.wait_until(lambda: tcp_state(connection.fileno()) == TCP_CLOSE,
                                         "the reset to reach the program")
                        if taken:
                            self.assertEqual(connection.getsockopt(
                                socket.SOL_SOCKET, socket.SO_ERROR), errno.ECONNRESET)
                    self.assertIsNone(p.poll(), "the program ended before its input came")
                    if in_kind == "pipe":
                        os.write(stdin.other, b"u" * 1000)
                    else:
                        stdin.other.sendall(b"u" * 1000)

                with FakeProxy(script) as proxy:
                    status, err = run_client(proxy, stdin, stdout, reset_then_input,
                                             restore_signals=not ignored)
                    proxy.join()
                stdin.close()
                stdout.close()
                self.assertEqual((status, err), outcome)

    def test_end_after_relayed_bytes_told_by_the_count_of_bytes_read(self):
        # Bytes come through the handshake's read, then through the pump of each kind of
        # standard output (read, splice, staged splice, staged splice then read); then
        # the proxy ends, while the program is stopped. After a reset the test takes the
        # error from the program's socket, as a call that moved bytes would, so the
        # program meets only an end of stream and must tell it from an orderly end by
        # the count of bytes it read: one read path left out of the count, and the
        # reset is status 0.
        first, second = DOWN[:1000], DOWN[1000:300000]
        for out_kind in ("socket", "pipe", "file", "appendfile"):
            for end in ("orderly", "reset"):
                with self.subTest(stdout=out_kind, end=end):
                    qtest.require_root("take a copy of its proxy connection")
                    if end == "reset":
                        qtest.emulator_limit("TCP_INFO gives 4 bytes, without the count of"
                                             " bytes received: a reset looks like an orderly end")
                    stdin = Side("pipe", True, b"", keep_open=True)
                    stdout = Side(out_kind, False)
                    relayed, end_now, ended = (threading.Event() for _ in range(3))

                    def script(conn, proxy):
                        read_request(conn, proxy)
                        conn.sendall(OK + first)
                        for sent in (first, first + second):
                            qtest.wait_until(lambda: stdout.written_out() >= len(sent),
                                             "the bytes sent on standard output")
                            if sent is first:
                                conn.sendall(second)  # the handshake is over: to the pump
                        relayed.set()
                        end_now.wait(harness.TIMEOUT)
                        if end == "reset":
                            reset(conn)
                        else:
                            conn.shutdown(socket.SHUT_WR)
                        ended.set()

                    def end_while_stopped(p):
                        self.assertTrue(relayed.wait(harness.TIMEOUT), "bytes not relayed")
                        fd = qtest.descriptor_of(p.pid, qtest.proxy_connection_fd(p.pid))
                        os.kill(p.pid, signal.SIGSTOP)
                        try:
                            with socket.socket(fileno=fd) as connection:
                                qtest.wait_until(lambda: process_state(p.pid) in "tT",
                                                 "the program to stop")
                                end_now.set()
                                self.assertTrue(ended.wait(harness.TIMEOUT), "no end sent")
                                if end == "reset":
                                    qtest.wait_until(
                                        lambda: connection.getsockopt(
                                            socket.SOL_SOCKET, socket.SO_ERROR) != 0,
                                        "the reset, to take its error")
                                else:
                                    qtest.wait_until(
                                        lambda: select.select([connection], [], [], 0)[0],
                                        "the proxy's end")
                        finally:
                            os.kill(p.pid, signal.SIGCONT)

                    with FakeProxy(script) as proxy:
                        status, err = run_client(proxy, stdin, stdout, end_while_stopped)
                        proxy.join()
                    stdin.finish()
                    stdout.finish()
                    self.assertEqual((status, err), (0, b"") if end == "orderly" else
                                     (255, b"Error reading from proxy: Connection reset by peer\n"))
                    self.assertTrue(stdout.got == first + second, "bytes to standard output differ")

    def test_gone_stdout_reader(self):
        # A write to a standard output whose reader has gone ends the program by
        # SIGPIPE, with no line; with SIGPIPE ignored at start (this interpreter ignores
        # it; without restore_signals the executable inherits that) the write fails:
        # one line and 255. The same for the bytes that came with the reply header, for
        # the relay's first write, and for a write after others went through.
        sigpipe = (-signal.SIGPIPE, b"")
        broken = (255, b"Error writing to standard output: Broken pipe\n")
        cases = [
            # standard output, when its reader goes
            ("pipe", "before the bytes that come with the reply header"),
            ("pipe", "before the relay's first write"),
            ("socket", "before the relay's first write"),
            ("pipe", "after the first bytes"),
        ]
        for out_kind, when in cases:
            for ignored in (False, True):
                with self.subTest(stdout=out_kind, reader_gone=when, sigpipe_ignored=ignored):
                    if not when.startswith("before the bytes"):
                        qtest.require_root("read its /proc/PID/fd")  # relay_started
                    stdin = Side("pipe", True, b"", keep_open=True)
                    stdout = Raw.pipe(False) if out_kind == "pipe" else Raw.socket()
                    started, gone = qtest.Handover(), threading.Event()

                    def script(conn, proxy):
                        read_request(conn, proxy)
                        if when.startswith("before the bytes"):
                            wait_gone()
                            conn.sendall(OK + b"first bytes")
                        else:
                            conn.sendall(OK)
                            pid = started.take()
                            qtest.wait_until(lambda: relay_started(pid), "the relay to start")
                            if when == "after the first bytes":
                                conn.sendall(DOWN[:10000])
                            wait_gone()
                        try:
                            for p in pieces(DOWN):
                                conn.sendall(p)
                        except OSError:
                            pass  # the client has gone

                    def wait_gone():
                        # Then the next write is the first to meet the gone reader: a
                        # pipe may take all that is sent (a splice from a socket puts
                        # more than a page into each of its slots).
                        if not gone.wait(harness.TIMEOUT):
                            raise AssertionError("the reader did not go")

                    def reader_goes(p):
                        started.give(p.pid)
                        if when == "after the first bytes":
                            read = 0
                            for _ in range(10000):
                                if read >= 10000:
                                    break
                                read += len(os.read(stdout.other, 10000 - read))
                        stdout.close_other()
                        gone.set()

                    with FakeProxy(script) as proxy:
                        status, err = run_client(proxy, stdin, stdout, reader_goes,
                                                 restore_signals=not ignored)
                        proxy.join()
                    stdin.finish()
                    stdout.close()
                    self.assertEqual((status, err), broken if ignored else sigpipe)

    def test_standard_descriptor_open_the_wrong_way(self):
        # A standard output open for reading only fails at its first write, a standard
        # input open for writing only at its first read. The write end of a pipe never
        # polls readable: waited on, it would hold the tunnel for ever without a word.
        cases = [
            # the stream, what it is
            ("stdout", "pipe"),
            ("stdout", "file"),
            ("stdin", "pipe"),
            ("stdin", "file"),
        ]
        for stream, kind in cases:
            with self.subTest(stream=stream, kind=kind):
                is_stdin = stream == "stdin"
                if kind == "pipe":
                    # The other way round; both ends stay open, so the pipe has a reader
                    # and a writer.
                    wrong = Raw.pipe(not is_stdin)
                else:
                    f = tempfile.TemporaryFile()
                    wrong = Raw(os.open("/proc/self/fd/%d" % f.fileno(),
                                        os.O_WRONLY if is_stdin else os.O_RDONLY), f)
                other = Side("pipe", not is_stdin, b"", keep_open=True)
                stdin, stdout = (wrong, other) if is_stdin else (other, wrong)

                def script(conn, proxy):
                    read_request(conn, proxy)
                    conn.sendall(OK + b"data")
                    try:
                        qtest.read_to_end(conn.recv)  # open until the program ends
                    except OSError:
                        pass  # a reset: the program ended with bytes unread

                with FakeProxy(script) as proxy:
                    status, err = run_client(proxy, stdin, stdout)
                    proxy.join()
                other.finish()
                wrong.close()
                message = (b"Error reading from standard input: Bad file descriptor\n" if is_stdin
                           else b"Error writing to standard output: Bad file descriptor\n")
                self.assertEqual((status, err), (255, message))

if __name__ == "__main__":
    harness.main()
