"""Fault injection end to end: the executable against a fake proxy on 127.0.0.1 while
buffers are tiny, descriptors non-blocking, peers stall, the process is stopped and
continued, or starts with descriptors 0 to 1100 open or with a standard descriptor
closed. A proxy's reset and a reader that goes away are relay behaviour: their cases
are test_relay_paths.py's.

Usage: python3 fault.py EXECUTABLE
The executable may be a wrapper that runs it under valgrind: the tests hold then too
(wake-ups are counted only while the program waits), but for the closed standard
descriptor, which valgrind fills with a file of its own.
"""

import base64
import os
import random
import resource
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
import qtest  # noqa: E402
from harness import FakeProxy, read_request  # noqa: E402
from pipe_tunnel import set_pipe_size  # noqa: E402

OK = b"HTTP/1.0 200 Connection established\r\n\r\n"
WAIT = 60.0


def start(proxy, stdin, stdout, credentials=None, **kwargs):
    """Starts the executable on the fake proxy; standard error is a pipe."""
    env = None if credentials is None else {"QUORVEL_AUTH": credentials}
    return qtest.popen([harness.exe(), "127.0.0.1", proxy.port, "dest.example", "22"],
                       stdin=stdin, stdout=stdout, stderr=subprocess.PIPE, env=env, **kwargs)


def finish(proc, timeout=WAIT):
    """Waits for the process; returns (status, standard error)."""
    try:
        _, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise AssertionError("the executable did not end in %.0f s" % timeout)
    return proc.returncode, err


def thread(target, *args):
    t = threading.Thread(target=target, args=args, daemon=True)
    t.start()
    return t


def random_pieces(data, rng, largest):
    """Yields data in pieces of random sizes from 1 to largest."""
    view = memoryview(data)
    at = 0
    while at < len(data):
        n = rng.randint(1, largest)
        yield view[at:at + n]
        at += n


def write_slowly(fd_write, data, rng, largest, pause, every):
    """Writes data in random pieces, pausing after every `every` pieces."""
    for i, piece in enumerate(random_pieces(data, rng, largest)):
        fd_write(piece)
        if pause and i % every == every - 1:
            time.sleep(pause)


def read_slowly(fd_read, got, rng, largest, pause, every, limit=1 << 30):
    """Reads until the end, in random sizes, pausing after every `every` reads."""
    for i in range(limit):
        chunk = fd_read(rng.randint(1, largest))
        if not chunk:
            return
        got.append(chunk)
        if pause and i % every == every - 1:
            time.sleep(pause)


def relay_script(down, received, rng, largest=65536, pause=0.0):
    """Fake proxy: accepts, sends `down` in random pieces while it reads what comes up
    until the client's end, then closes. The reply header and the first 8000 bytes of
    `down` go in one piece: they arrive with the header."""

    def script(conn, proxy):
        read_request(conn, proxy)
        conn.sendall(OK + down[:8000])
        sender = thread(write_slowly, conn.sendall, down[8000:], random.Random(rng.random()),
                        largest, pause, 8)
        read_slowly(conn.recv, received, random.Random(rng.random()), largest, pause, 8)
        sender.join(WAIT)

    return script


class Transfers(unittest.TestCase):
    """Both directions at once, every byte through, status 0. Long credentials make the
    request nearly as long as it may be, so that it too may go out in pieces."""

    CREDENTIALS = "user:" + "p" * 2900

    # name, bytes each way, local end ("pipe" or "socket": one socket as stdin and
    # stdout), local end non-blocking, proxy socket buffers, stdout reader pause,
    # stop and continue the process
    CASES = [
        ("tiny proxy buffers, slow stdout reader", 1 << 20, "pipe", False, 2048, 0.002, False),
        ("non-blocking pipes, slow ends", 2 << 20, "pipe", True, None, 0.001, False),
        ("one non-blocking socket as stdin and stdout, tiny buffers", 1 << 20, "socket", True,
         2048, 0.001, False),
        ("stopped and continued during the relay", 4 << 20, "pipe", False, None, 0.002, True),
    ]

    def test_transfers(self):
        for name, size, local, nonblocking, bufsize, pause, stop in self.CASES:
            with self.subTest(name):
                self.transfer(size, local, nonblocking, bufsize, pause, stop)

    def transfer(self, size, local, nonblocking, bufsize, pause, stop):
        rng = random.Random(size)
        up, down = os.urandom(size), os.urandom(size)
        received = []
        with FakeProxy(relay_script(down, received, rng, pause=pause / 4)) as proxy:
            if bufsize:
                for opt in (socket.SO_SNDBUF, socket.SO_RCVBUF):
                    proxy.listener.setsockopt(socket.SOL_SOCKET, opt, bufsize)
            if local == "pipe":
                child_in, our_out = os.pipe()
                our_in, child_out = os.pipe()
                set_pipe_size(child_out, 4096)  # one page: writes wait often
                write, read = qtest.fd_writer(our_out), (lambda n: os.read(our_in, n))
                end_up, close_ours = (lambda: os.close(our_out)), (lambda: os.close(our_in))
            else:
                ours, child_sock = socket.socketpair()
                if bufsize:
                    child_sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, bufsize)
                    ours.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, bufsize)
                child_in = child_out = child_sock.detach()
                write, read = ours.sendall, ours.recv
                end_up, close_ours = (lambda: ours.shutdown(socket.SHUT_WR)), ours.close
            for fd in {child_in, child_out}:
                os.set_blocking(fd, not nonblocking)
            proc = start(proxy, child_in, child_out, self.CREDENTIALS)
            for fd in {child_in, child_out}:
                os.close(fd)
            got = []

            def feed():
                write_slowly(write, up, random.Random(1), 65536, pause, 16)
                end_up()

            writer = thread(feed)
            reader = thread(read_slowly, read, got, random.Random(2), 4096, pause, 16)
            if stop:
                for _ in range(10):
                    time.sleep(0.05)
                    proc.send_signal(signal.SIGSTOP)
                    time.sleep(0.05)
                    proc.send_signal(signal.SIGCONT)
            status, err = finish(proc)
            writer.join(WAIT)
            reader.join(WAIT)
            close_ours()
            proxy.join()
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(proxy.requests, [b"CONNECT dest.example:22 HTTP/1.0\r\n"
                                          b"Proxy-Authorization: Basic " +
                                          base64.b64encode(self.CREDENTIALS.encode()) +
                                          b"\r\n\r\n"])
        self.assertTrue(b"".join(received) == up, "bytes lost or changed on the way up")
        self.assertTrue(b"".join(got) == down, "bytes lost or changed on the way down")


class Faults(qtest.IdleAssertions, unittest.TestCase):
    def test_far_end_that_sends_all_before_it_reads(self):
        # The far end sends its whole answer before it reads anything, while standard
        # input has plenty for it. A relay that blocks writing to the proxy, and so no
        # longer reads from it, hangs both sides; all buffers together hold far less.
        up, down = os.urandom(32 << 20), os.urandom(32 << 20)
        received = []

        def script(conn, proxy):
            read_request(conn, proxy)
            conn.sendall(OK + down)
            received.append(harness.read_all(conn))

        with FakeProxy(script) as proxy:
            proc = start(proxy, subprocess.PIPE, subprocess.PIPE)
            try:
                out, err = proc.communicate(up, timeout=WAIT / 2)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.communicate()
                self.fail("hung with both directions full")
            finally:
                proxy.join()
        self.assertEqual((proc.returncode, err), (0, b""))
        self.assertTrue(out == down, "bytes lost or changed on the way down")
        self.assertTrue(received == [up], "bytes lost or changed on the way up")

    def test_waiting_costs_no_cpu(self):
        # A proxy that never replies, a tunnel where nothing moves, or one where both
        # buffers of a direction are full: the program sleeps in its wait (a handful of
        # calls over an idle period), whatever standard input holds, and SIGTERM ends it.
        qtest.require_tool("strace")
        FILL = "fill until full"
        cases = [
            # name, standard input (None: open and idle), reply, the proxy keeps sending
            ("no reply, standard input open and idle", None, None, False),
            ("no reply, data and then the end on standard input", b"early data" * 1000, None,
             False),
            ("no reply, standard input at its end", b"", None, False),
            ("accepted, then nothing moves", None, OK, False),
            ("accepted, stdout not read while the proxy sends", None, OK, True),
            ("accepted, the proxy not reading while stdin has plenty", FILL, OK, False),
        ]
        for name, data, reply, sends in cases:
            with self.subTest(name):
                requested, done = threading.Event(), threading.Event()

                def script(conn, proxy):
                    read_request(conn, proxy)
                    if reply:
                        conn.sendall(reply)
                    requested.set()
                    if sends:
                        keep_sending(conn, done)
                    done.wait(WAIT)

                def settled():
                    # Asleep, and with the sides it fills full: nothing is left to do.
                    return (qtest.asleep(proc.pid)
                            and (not sends or qtest.sink_full(proc.pid, 1))
                            and (data != FILL or qtest.sink_full(
                                proc.pid, qtest.proxy_connection_fd(proc.pid))))

                with FakeProxy(script) as proxy:
                    child_in, our_out = os.pipe()
                    proc = start(proxy, child_in, subprocess.PIPE, preexec_fn=qtest.allow_tracing)
                    os.close(child_in)
                    if data == FILL:
                        writer = thread(keep_writing, our_out, done)
                    elif data is not None:
                        os.write(our_out, data)
                        os.close(our_out)
                    self.assertTrue(requested.wait(WAIT), "no request")
                    qtest.wait_until(settled, "the program to settle into its wait", WAIT)
                    calls = qtest.count_idle_calls(proc.pid)
                    self.assertIsNone(proc.poll(), "the program ended while waiting")
                    proc.send_signal(signal.SIGTERM)
                    out, err = proc.communicate(timeout=WAIT)
                    done.set()
                    if data == FILL:
                        writer.join(WAIT)  # its write fails once the program is gone
                    if data is None or data == FILL:
                        os.close(our_out)
                    proxy.join()
                self.assertIdle(calls)
                self.assertEqual((proc.returncode, err), (-signal.SIGTERM, b""))
                if not sends:
                    self.assertEqual(out, b"")

    def test_descriptors_0_to_1100_open(self):
        # Descriptors 3 to 1100 left open by the caller are closed at start: the proxy
        # socket takes descriptor 3, none of them is reachable, and the tunnel works.
        # The one test of closing them, as it holds in every build, under valgrind and
        # the sanitizers too; test_sandbox.py has the filter refuse a write to one.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        limit = 4096 if hard == resource.RLIM_INFINITY else min(hard, 4096)
        if limit < 1200:
            self.skipTest("descriptor limit %d below 1200" % hard)
        seen, open_fds = [], []
        started = qtest.Handover()  # the process, once start() has returned it

        def fill_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
            fd = os.open("/dev/null", os.O_RDWR)
            for target in range(3, 1101):
                if target != fd:
                    os.dup2(fd, target)
            os.set_inheritable(fd, True)

        def script(conn, proxy):
            read_request(conn, proxy)
            pid = started.take().pid
            seen.extend(qtest.socket_descriptors(pid))
            with qtest.root_only("read its /proc/PID/fd"):
                open_fds.extend(sorted(int(n) for n in os.listdir("/proc/%d/fd" % pid)))
            conn.sendall(OK)
            harness.echo(conn)

        data = os.urandom(300000)
        with FakeProxy(script) as proxy:
            proc = start(proxy, subprocess.PIPE, subprocess.PIPE, preexec_fn=fill_descriptors,
                         close_fds=False)
            started.give(proc)
            try:
                out, err = proc.communicate(data, timeout=WAIT)
            finally:
                if proc.poll() is None:
                    proc.kill()
            proxy.join()
        # (valgrind's own descriptors, under memcheck, are above the 1101 given.)
        inherited = [n for n in open_fds if 3 < n <= 1100]
        self.assertEqual((seen, inherited), ([3], []), "sockets, descriptors 4 to 1100")
        self.assertEqual((proc.returncode, err), (0, b""))
        self.assertTrue(out == data, "bytes lost or changed")


    def test_standard_descriptor_closed_at_start(self):
        # A closed 0, 1 or 2 must not let the proxy connection take its number: the
        # proxy would get its own bytes back, or the messages. A closed standard input
        # reads as empty; a closed standard output fails as a write error.
        data = os.urandom(100000)
        cases = [
            # name, descriptor closed, reply, (status, stdout, stderr pattern)
            ("standard input", 0, OK + data, (0, data, rb"\A\Z")),
            ("standard output", 1, OK + data,
             (255, None, rb"\AError writing to standard output: [^\n]*\n\Z")),
            ("standard error", 2, b"HTTP/1.0 403 Forbidden\r\n\r\n", (255, b"", rb"\A\Z")),
        ]
        for name, fd, reply, (status, out, err_pattern) in cases:
            with self.subTest(name):
                back = []

                def script(conn, proxy):
                    read_request(conn, proxy)
                    data = bytearray()
                    try:
                        conn.sendall(reply)
                        conn.shutdown(socket.SHUT_WR)
                        for _ in range(100000):
                            chunk = conn.recv(65536)
                            if not chunk:
                                break
                            data += chunk
                    except OSError:
                        pass  # a reset: the program ended with our bytes unread
                    back.append(bytes(data))

                with FakeProxy(script) as proxy:
                    proc = start(proxy, subprocess.DEVNULL, subprocess.PIPE,
                                 preexec_fn=lambda: os.close(fd))
                    got, err = proc.communicate(timeout=WAIT)
                    proxy.join()
                self.assertTrue(back == [b""], "came back to the proxy: %r" % back[0][:64])
                self.assertEqual(proc.returncode, status)
                if out is not None:
                    self.assertTrue(got == out, "standard output differs")
                self.assertRegex(err, err_pattern)


def keep_pushing(push, block, stop, limit=1 << 14):
    """Calls push(block) until stop is set or the other end is gone (bounded)."""
    for _ in range(limit):
        if stop.is_set():
            return
        try:
            push(block)
        except OSError:
            return


def keep_writing(fd, stop):
    """Writes to fd until stop is set or the reader is gone."""
    keep_pushing(lambda block: os.write(fd, block), b"u" * 4096, stop)


def keep_sending(conn, stop):
    """Sends to the client until stop is set or the client is gone."""
    keep_pushing(conn.sendall, b"d" * 4096, stop)


if __name__ == "__main__":
    harness.main()
