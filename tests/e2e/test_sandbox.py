"""The sandbox in a live tunnel: before the first byte of the request reaches the
proxy and while the tunnel is open, the process has no new privileges and the tunnel's
seccomp filter, its only one (the name lookup has a process and a filter of its own,
test_lookup.py), as root and as an unprivileged user (who may install one only with
no new privileges); and a call injected into a live tunnel (made by gdb) never runs:
an open, a read of standard error (a terminal under ssh), a write to a descriptor the
caller left open. The process ends with the documented line and status 255.

The filters against their tables are tested by tests/unit/sandbox_test.cpp. valgrind
runs and sanitizer builds have no filter by design; this script is left out of them.
That descriptors the caller left open are closed at start, which holds in every build,
is tested by tests/fault/fault.py.
"""

import contextlib
import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import qtest  # noqa: E402  (on the path through harness)
from harness import FakeProxy, read_request  # noqa: E402

OK = b"HTTP/1.0 200 Connection established\r\n\r\n"
REFUSAL = "Sandbox refused system call %d (%s); the tunnel is closed\n"
# One thread: the filter holds for the whole process (no thread made before it could
# have escaped it).
SANDBOXED = {"NoNewPrivs": "1", "Seccomp": "2", "Seccomp_filters": "1", "Threads": "1"}


def sandbox_status(pid):
    """The NoNewPrivs, Seccomp and Threads lines of process pid's status (None where
    missing)."""
    with open("/proc/%d/status" % pid) as f:
        fields = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
    return {k: fields.get(k) for k in SANDBOXED}


def children(pid):
    """The ids of process pid's children, a zombie among them until it is reaped."""
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return f.read().split()


class Sandbox(unittest.TestCase):

    def setUp(self):
        qtest.emulator_limit("PR_SET_SECCOMP gives EINVAL: the program runs without its filter")

    @contextlib.contextmanager
    def open_tunnel(self, exe=None, proxy_host="127.0.0.1", **popen_args):
        """A tunnel to an echoing fake proxy, open once a line has come back. Yields
        (process, the process's sandbox status when the first request byte arrived)."""
        pid = qtest.Handover()
        at_request = qtest.Handover()

        def script(conn, proxy):
            conn.recv(1)  # the first byte of the request
            at_request.give(sandbox_status(pid.take()))
            read_request(conn)  # the rest of it
            conn.sendall(OK)
            harness.echo(conn)

        with FakeProxy(script) as proxy:
            argv = [exe or harness.exe(), proxy_host, proxy.port, "dest.example", "22"]
            with qtest.started(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=qtest.scrubbed_env(),
                               **popen_args) as p:
                pid.give(p.pid)
                p.stdin.write(b"ping\n")
                p.stdin.flush()
                self.assertEqual(p.stdout.readline(), b"ping\n")
                yield p, at_request.take()

    def test_in_place_before_the_request_and_during_the_tunnel(self):
        users = [None]
        if os.geteuid() == 0:
            users.append(qtest.unprivileged_user())
        for user in users:
            with self.subTest(user=user or "this user"), contextlib.ExitStack() as stack:
                exe, extra = None, {}
                if user:
                    # A copy where that user can reach it.
                    place, exe = harness.copy_for_user("quorvel-sandbox-")
                    stack.callback(shutil.rmtree, place, ignore_errors=True)
                    extra = {**qtest.as_user(user), "cwd": place}
                p, at_request = stack.enter_context(self.open_tunnel(exe, **extra))
                if at_request["Seccomp"] is None:
                    qtest.unavailable("the kernel has no seccomp")
                self.assertEqual(at_request, SANDBOXED, "when the request began to arrive")
                self.assertEqual(sandbox_status(p.pid), SANDBOXED, "during the tunnel")
                p.stdin.close()
                self.assertEqual((p.wait(qtest.TIMEOUT), p.stderr.read()), (0, b""))

    def test_the_lookups_process_is_gone_during_the_tunnel(self):
        # Ended once it has answered and reaped by the kernel, not waited for: no child,
        # not even a zombie, is left beside the tunnel, which could no longer reap one.
        with self.open_tunnel(proxy_host="localhost") as (p, at_request):
            if at_request["Seccomp"] is None:
                qtest.unavailable("the kernel has no seccomp")
            self.assertEqual(at_request, SANDBOXED, "when the request began to arrive")
            qtest.wait_until(lambda: children(p.pid) == [], "the lookup's process reaped")
            p.stdin.write(b"still here\n")
            p.stdin.flush()
            self.assertEqual(p.stdout.readline(), b"still here\n")
            p.stdin.close()
            self.assertEqual((p.wait(qtest.TIMEOUT), p.stderr.read()), (0, b""))

    @contextlib.contextmanager
    def inherited_file(self):
        """A temporary file open for writing as a descriptor above the few a tunnel
        makes, as `7>>file` leaves one: yields (path, descriptor)."""
        with tempfile.NamedTemporaryFile(prefix="quorvel-inherited-") as kept:
            fd = fcntl.fcntl(kept.fileno(), fcntl.F_DUPFD, 20)
            try:
                yield kept.name, fd
            finally:
                os.close(fd)

    def inject(self, call, expected_call, **popen_args):
        """Makes gdb call `call` in a live tunnel; checks that the tunnel ends with the
        refusal of system call expected_call and status 255."""
        if harness.is_32_bit():
            self.skipTest("the injected calls are tried on the x86-64 executable")
        gdb = qtest.require_tool("gdb")
        place = tempfile.mkdtemp(prefix="quorvel-sandbox-")
        self.addCleanup(shutil.rmtree, place, ignore_errors=True)
        with self.open_tunnel(preexec_fn=qtest.allow_tracing, **popen_args) as (p, _):
            # gdb stops at the SIGSYS and hands it on as it detaches; run where a core
            # of its own, if any, would go to the temporary directory.
            injected = subprocess.run([gdb, "-nx", "-batch", "-p", str(p.pid), "-ex", call],
                                      stdin=subprocess.DEVNULL, capture_output=True,
                                      timeout=4 * qtest.TIMEOUT, cwd=place)
            if p.poll() is None and b"ptrace" in injected.stderr:
                qtest.unavailable("gdb cannot attach: %s" % injected.stderr.decode(errors="replace"))
            status = p.wait(qtest.TIMEOUT)
            said = p.stderr.read().decode(errors="replace")
        self.assertEqual((status, said), (255, REFUSAL % (expected_call, "x86-64")),
                         injected.stdout.decode(errors="replace"))
        return place

    def test_an_injected_open_never_runs(self):
        target = "/nonexistent-quorvel-sandbox"
        # open(target, O_WRONLY | O_CREAT, 0600); openat (257) is the call the C
        # library's open makes. Had it run, the file would exist.
        place = self.inject('call (int)open("%s", 65, 0600)' % target, 257)
        self.assertFalse(os.path.exists(target))
        self.assertEqual(os.listdir(place), [])

    def test_an_injected_read_of_standard_error_never_runs(self):
        # Under ssh standard error is the user's terminal, open for reading too.
        self.inject("call (long)read(2, (char*)$sp - 4096, 1)", 0)

    def test_an_injected_write_to_an_inherited_descriptor_never_runs(self):
        with self.inherited_file() as (kept, fd):
            # The descriptor the caller left open is closed at start; the filter
            # refuses a write to its number all the same.
            self.inject("call (long)write(%d, \"secret\", 6)" % fd, 1, pass_fds=(fd,))
            self.assertEqual(os.path.getsize(kept), 0)


if __name__ == "__main__":
    harness.main()
