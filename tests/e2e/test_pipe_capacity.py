"""The proxy connection and the standard pipes over a tunnel's life.

Small writes leave at once (no send delay on the proxy connection), and keepalive
probes watch the connection. A standard pipe is enlarged only while bulk data goes
through it and handed back, to the size it was found with, once it has been quiet;
many quiet tunnels of one unprivileged user leave that user's new pipes at the
default size, and a refused enlargement changes nothing but speed. Every byte
arrives in order across these changes.
"""

import fcntl
import json
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import qtest  # noqa: E402  (on the path through harness, as pipe_tunnel is)
from harness import FakeProxy, read_all, read_request  # noqa: E402
from pipe_tunnel import pipe_size, set_pipe_size  # noqa: E402

KIB = 1024
MIB = 1024 * KIB
DEFAULT_PIPE = 64 * KIB
BULK_PIPE = MIB
OK = b"HTTP/1.0 200 Connection established\r\n\r\n"
TAIL = b"sent after the end of standard input"
BUDGET_USER = qtest.UNPRIVILEGED_USER
PIPE_BUDGET = "/proc/sys/fs/pipe-user-pages-soft"


def recv_exactly(conn, n):
    parts, got = [], 0
    while got < n:
        chunk = conn.recv(min(n - got, 1 << 20))
        if not chunk:
            break
        parts.append(chunk)
        got += len(chunk)
    return b"".join(parts)


class BurstProxy(FakeProxy):
    """After the reply, one burst each way at a time, on the test's word: it sends
    down[i] while it takes len(up[i]) bytes. Then it reads to the client's end and
    answers that with TAIL."""

    def __init__(self, up, down):
        self.go = [threading.Event() for _ in up]
        self.received = []
        super().__init__(self._script)
        self._up, self._down = up, down

    def _script(self, conn, proxy):
        read_request(conn, proxy)
        conn.sendall(OK)
        for go, up, down in zip(self.go, self._up, self._down):
            if not go.wait(harness.TIMEOUT):
                raise AssertionError("no word to start a burst")
            sender = threading.Thread(target=conn.sendall, args=(down,), daemon=True)
            sender.start()
            self.received.append(recv_exactly(conn, len(up)))
            sender.join(harness.TIMEOUT)
        self.received.append(read_all(conn))
        conn.sendall(TAIL)


class Sampled:
    """Reads or writes one pipe end in a thread, taking the pipe's size after each call."""

    def __init__(self, fd, write=None, read=0):
        self.fd, self.sizes, self.got = fd, set(), b""
        self.thread = threading.Thread(target=self._write if write else self._read,
                                       args=(write or read,), daemon=True)
        self.thread.start()

    def _write(self, data):
        for at in range(0, len(data), 256 * KIB):
            os.write(self.fd, data[at:at + 256 * KIB])
            self.sizes.add(pipe_size(self.fd))

    def _read(self, n):
        parts, got = [], 0
        while got < n:
            chunk = os.read(self.fd, 1 << 20)
            if not chunk:
                break
            parts.append(chunk)
            got += len(chunk)
            self.sizes.add(pipe_size(self.fd))
        self.got = b"".join(parts)

    def join(self):
        self.thread.join(harness.TIMEOUT)
        assert not self.thread.is_alive(), "transfer did not end"


class TestProxyConnection(unittest.TestCase):
    def test_sends_small_writes_without_delay_and_keeps_alive(self):
        def script(conn, proxy):
            read_request(conn, proxy)
            conn.sendall(OK)
            harness.echo(conn)

        with FakeProxy(script) as proxy, harness.started(
                ["127.0.0.1", proxy.port, "dest.example", "22"], stdin=subprocess.PIPE,
                stdout=subprocess.PIPE) as p:
            p.stdin.write(b"ping\n")
            p.stdin.flush()
            self.assertEqual(p.stdout.readline(), b"ping\n")  # the relay runs now
            try:
                copy = qtest.descriptor_of(p.pid, qtest.proxy_connection_fd(p.pid))
            except OSError as e:
                self.skipTest("can't look at the process's socket: %s" % e)
            with socket.socket(fileno=copy) as s:
                self.assertEqual(s.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY), 1)
                # Keepalive probes end a tunnel whose network went silent for good.
                self.assertEqual(s.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE), 1)
            p.stdin.close()
            self.assertEqual(p.wait(harness.TIMEOUT), 0)
            proxy.join()


class TestStandardPipes(unittest.TestCase):
    def test_bulk_enlarges_quiet_hands_back_and_bytes_stay_exact(self):
        rng = random.Random(9)
        up = [rng.randbytes(16 * MIB), rng.randbytes(4 * MIB)]
        down = [rng.randbytes(16 * MIB), rng.randbytes(4 * MIB)]
        # (size the pipes are found with, size while bulk data goes through them)
        cases = [(None, BULK_PIPE), (4 * KIB, BULK_PIPE), (MIB, MIB), (2 * MIB, 2 * MIB)]
        for found, during in cases:
            with self.subTest(found=found):
                self._bursts(found, during, up, down)

    def _bursts(self, found, during, up, down):
        in_r, in_w = os.pipe()
        out_r, out_w = os.pipe()
        try:
            if found is not None:
                for fd in (in_w, out_w):
                    try:
                        set_pipe_size(fd, found)
                    except OSError:
                        self.skipTest("this user can't make a pipe of %d bytes" % found)
            found = pipe_size(in_w)
            with BurstProxy(up, down) as proxy, harness.started(
                    ["127.0.0.1", proxy.port, "dest.example", "22"], stdin=in_r,
                    stdout=out_w) as p:
                os.close(in_r)
                os.close(out_w)
                in_r = out_w = None
                for i in range(len(up)):
                    proxy.go[i].set()
                    writer = Sampled(in_w, write=up[i])
                    reader = Sampled(out_r, read=len(down[i]))
                    writer.join()
                    reader.join()
                    self.assertEqual(reader.got, down[i], "burst %d down" % i)
                    for name, side in (("standard input", writer), ("standard output", reader)):
                        self.assertIn(during, side.sizes, "%s in burst %d" % (name, i))
                        self.assertLessEqual(side.sizes, {found, during}, name)
                    qtest.wait_until(
                        lambda: pipe_size(in_w) == found and pipe_size(out_r) == found,
                        "both pipes handed back to %d bytes after burst %d" % (found, i))
                os.close(in_w)
                in_w = None
                self.assertEqual(qtest.read_to_end(lambda n: os.read(out_r, n)), TAIL)
                self.assertEqual(p.wait(harness.TIMEOUT), 0)
                proxy.join()
                self.assertEqual(proxy.received[:len(up)], up)
                self.assertEqual(proxy.received[len(up)], b"")
        finally:
            for fd in (in_r, in_w, out_r, out_w):
                if fd is not None:
                    os.close(fd)


class TestPipeNeverEmptied(unittest.TestCase):
    """A reader that keeps a byte in the pipe leaves the program a pipe that is never
    empty, so that no one splice can move a whole pipe's worth; bulk data still finds
    the pipe full with more waiting, and that enlarges it as well."""

    def test_a_reader_that_lags_still_gets_the_bulk_pipe(self):
        data = random.Random(31).randbytes(16 * MIB)
        first = b"<"  # in the pipe before the tunnel's bytes, and read last of all

        def script(conn, proxy):
            read_request(conn, proxy)
            conn.sendall(OK + data)

        out_r, out_w = os.pipe()
        try:
            if pipe_size(out_w) != DEFAULT_PIPE:
                self.skipTest("new pipes here are not %d bytes" % DEFAULT_PIPE)
            os.write(out_w, first)
            with FakeProxy(script) as proxy, harness.started(
                    ["127.0.0.1", proxy.port, "dest.example", "22"], stdin=subprocess.DEVNULL,
                    stdout=out_w) as p:
                os.close(out_w)
                out_w = None
                got, sizes = lagging_read(out_r, len(first) + len(data), p)
                self.assertEqual(got, first + data)
                self.assertIn(BULK_PIPE, sizes)
                self.assertEqual(p.wait(harness.TIMEOUT), 0)
                proxy.join()
        finally:
            for fd in (out_r, out_w):
                if fd is not None:
                    os.close(fd)


def lagging_read(fd, n, process):
    """Reads n bytes from the pipe fd, leaving one byte in it for as long as the process
    runs (the last read takes it). Returns the bytes and the pipe's sizes seen."""
    parts, got, sizes = [], 0, set()
    deadline = time.monotonic() + harness.TIMEOUT
    while got < n and time.monotonic() < deadline:
        queued = struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]
        ended = process.poll() is not None
        take = queued if ended else queued - 1
        if take <= 0:
            if ended and queued == 0:
                break
            time.sleep(0.0005)  # a byte or none in the pipe: the program's turn
            continue
        chunk = os.read(fd, take)
        parts.append(chunk)
        got += len(chunk)
        sizes.add(pipe_size(fd))
    return b"".join(parts), sizes


@unittest.skipUnless(os.geteuid() == 0, "needs root to run tunnels as an unprivileged user")
class TestUnprivilegedPipeBudget(unittest.TestCase):
    """The kernel counts pipe capacity per user; root is never limited, so these run
    the tunnels, and the pipes they use, as an unprivileged user."""

    @classmethod
    def setUpClass(cls):
        qtest.unprivileged_user()
        # The executable and the driver (with the module it imports) where that user
        # can reach them.
        cls.dir, cls.exe = harness.copy_for_user("quorvel-budget-")
        # Removed even when the rest of this set-up fails, which skips tearDownClass.
        cls.addClassCleanup(shutil.rmtree, cls.dir, ignore_errors=True)
        here = os.path.dirname(os.path.abspath(__file__))
        cls.driver = shutil.copy(os.path.join(here, "pipe_budget_driver.py"), cls.dir)
        shutil.copy(os.path.join(here, "..", "lib", "pipe_tunnel.py"), cls.dir)
        # One user's budget is shared by every run of these tests at once: they take
        # turns, locking the budget's own setting (a file that is always there, so
        # that no lock file is left behind).
        cls.lock = open(PIPE_BUDGET, "rb")
        fcntl.flock(cls.lock, fcntl.LOCK_EX)

    @classmethod
    def tearDownClass(cls):
        cls.lock.close()

    def drive(self, connections, *args):
        def script(conn, proxy):
            read_request(conn, proxy)
            conn.sendall(OK)
            harness.echo(conn)

        with FakeProxy(script, connections=connections) as proxy:
            done = qtest.run([qtest.user_python(), self.driver, self.exe, proxy.port, *args],
                             **qtest.as_user(BUDGET_USER), timeout=300, cwd=self.dir)
            self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
            proxy.join()
        return json.loads(done.stdout)

    def test_many_quiet_tunnels_leave_new_pipes_at_the_default_size(self):
        with open(PIPE_BUDGET) as f:
            soft_pages = int(f.read())
        if soft_pages == 0:
            self.skipTest("no soft limit on pipe pages")
        # Enough tunnels that two 1 MiB pipes each (256 pages each) would use it up.
        count = min(300, soft_pages // 512 + 8)
        seen = self.drive(count, "quiet", str(count))
        self.assertEqual(seen.get("statuses"), [0], seen)
        self.assertEqual(seen.get("tunnel_pipes"), [DEFAULT_PIPE], seen)
        self.assertEqual(seen.get("new_pipe"), DEFAULT_PIPE, seen)

    def test_refused_enlargement_keeps_the_tunnel_working(self):
        seen = self.drive(1, "refused", str(4 * MIB))
        self.assertTrue(seen.get("echo_exact"), seen)
        self.assertEqual(seen.get("after_burst"), seen.get("found"), seen)
        self.assertEqual((seen.get("rest"), seen.get("status")), (0, 0), seen)


if __name__ == "__main__":
    harness.main()
