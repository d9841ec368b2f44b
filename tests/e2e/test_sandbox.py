"""The sandbox from the connect on: before the first byte of the request reaches the
proxy and while the tunnel is open, the process has no new privileges and a seccomp
filter, as root and as an unprivileged user (who may install one only with no new
privileges); and a call that is injected into a live tunnel (open, made by gdb) never
runs: the process ends with the documented line and status 255.

The filter, call by call, is tested by tests/unit/sandbox_test.cpp. valgrind runs
and sanitizer builds have no filter by design; this script is left out of them.
"""

import contextlib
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
SANDBOXED = {"NoNewPrivs": "1", "Seccomp": "2"}


def sandbox_status(pid):
    """The NoNewPrivs and Seccomp lines of process pid's status (None where missing)."""
    with open("/proc/%d/status" % pid) as f:
        fields = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
    return {k: fields.get(k) for k in SANDBOXED}


class Sandbox(unittest.TestCase):

    @contextlib.contextmanager
    def open_tunnel(self, exe=None, **popen_args):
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
            argv = [exe or harness.exe(), "127.0.0.1", proxy.port, "dest.example", "22"]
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
                    place = tempfile.mkdtemp(prefix="quorvel-sandbox-")
                    stack.callback(shutil.rmtree, place, ignore_errors=True)
                    os.chmod(place, 0o755)
                    exe = shutil.copy(harness.exe(), place)
                    extra = {"user": user, "group": user, "extra_groups": [], "cwd": place}
                p, at_request = stack.enter_context(self.open_tunnel(exe, **extra))
                if at_request["Seccomp"] is None:
                    qtest.unavailable("the kernel has no seccomp")
                self.assertEqual(at_request, SANDBOXED, "when the request began to arrive")
                self.assertEqual(sandbox_status(p.pid), SANDBOXED, "during the tunnel")
                p.stdin.close()
                self.assertEqual((p.wait(qtest.TIMEOUT), p.stderr.read()), (0, b""))

    def test_a_call_injected_into_a_live_tunnel_never_runs(self):
        if harness.is_32_bit():
            self.skipTest("the injected call is tried on the x86-64 executable")
        gdb = qtest.require_tool("gdb")
        place = tempfile.mkdtemp(prefix="quorvel-sandbox-")
        self.addCleanup(shutil.rmtree, place, ignore_errors=True)
        target = os.path.join(place, "made-by-open")
        # open(target, O_WRONLY | O_CREAT, 0600): had it run, the file would exist.
        call = 'call (int)open("%s", 65, 0600)' % target
        with self.open_tunnel(preexec_fn=qtest.allow_tracing) as (p, _):
            # gdb stops at the SIGSYS and hands it on as it detaches; run where a core
            # of its own, if any, would go to the temporary directory.
            injected = subprocess.run([gdb, "-nx", "-batch", "-p", str(p.pid), "-ex", call],
                                      stdin=subprocess.DEVNULL, capture_output=True,
                                      timeout=4 * qtest.TIMEOUT, cwd=place)
            if p.poll() is None and b"ptrace" in injected.stderr:
                qtest.unavailable("gdb cannot attach: %s" % injected.stderr.decode(errors="replace"))
            status = p.wait(qtest.TIMEOUT)
            said = p.stderr.read().decode(errors="replace")
        # openat is the call the C library's open makes.
        self.assertEqual((status, said), (255, REFUSAL % (257, "x86-64")),
                         injected.stdout.decode(errors="replace"))
        self.assertFalse(os.path.exists(target))


if __name__ == "__main__":
    harness.main()
