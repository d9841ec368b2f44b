"""What another process of the same user can't have from a running tunnel, which holds
the credentials until the request is sent: its environment, its memory, a ptrace
attachment, a core dump; and no mapping of the tunnel is writable and executable at
once, even started with the read-implies-exec personality.

The tunnel runs as the unprivileged test user, and so does whoever tries to read it:
root may read any process's memory. CI runs as root; without root these tests are
skipped.
"""

import contextlib
import os
import shutil
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import qtest  # noqa: E402  (on the path through harness)
from harness import FakeProxy, read_request  # noqa: E402

OK = b"HTTP/1.0 200 Connection established\r\n\r\n"
SECRET = "alice:not-for-other-processes"


class Privacy(unittest.TestCase):

    def setUp(self):
        if os.geteuid() != 0:
            qtest.unavailable("not root: no unprivileged user to run as")
        self.user = qtest.unprivileged_user()
        self.as_user = qtest.as_user(self.user)
        # A copy of the executable where the user can reach it, and a working
        # directory the user can write in (a core file would go there).
        self.dir, self.exe = harness.copy_for_user("quorvel-privacy-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.cwd = os.path.join(self.dir, "cwd")
        os.mkdir(self.cwd)
        shutil.chown(self.cwd, self.user, self.user)

    @contextlib.contextmanager
    def open_tunnel(self, prefix=(), env=None, as_user=True):
        """A tunnel to an echoing fake proxy, open once a line has come back."""
        def script(conn, proxy):
            read_request(conn, proxy)
            conn.sendall(OK)
            harness.echo(conn)

        with FakeProxy(script) as proxy:
            argv = [*prefix, *qtest.emulated([self.exe, "127.0.0.1", proxy.port, "dest.example",
                                               "22"])]
            extra = self.as_user if as_user else {}
            with qtest.started(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, cwd=self.cwd,
                               preexec_fn=qtest.allow_tracing, **extra) as p:
                p.stdin.write(b"ping\n")
                p.stdin.flush()
                self.assertEqual(p.stdout.readline(), b"ping\n")
                yield p

    def as_same_user(self, code, *args):
        """Runs python code as the tunnel's user; returns what it printed."""
        r = qtest.run([qtest.user_python(), "-c", code, *map(str, args)], cwd=self.dir, **self.as_user)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        return r.stdout.decode().strip()

    def test_another_process_of_the_user_reads_nothing_and_attaches_not(self):
        gdb = qtest.require_tool("gdb")
        # Opening is where the kernel checks: mem, environ and auxv need the right to
        # trace the process.
        opener = ("import sys\n"
                  "for name in sys.argv[2:]:\n"
                  "    try:\n"
                  "        open('/proc/%s/' % sys.argv[1] + name, 'rb').close()\n"
                  "        print(name, 'opened')\n"
                  "    except OSError as e:\n"
                  "        print(name, e.__class__.__name__)\n")
        with self.open_tunnel(env={"QUORVEL_AUTH": SECRET}) as p:
            seen = self.as_same_user(opener, p.pid, "environ", "mem", "auxv")
            attach = qtest.run([gdb, "-nx", "-batch", "-p", str(p.pid), "-ex", "print $pc"],
                               cwd=self.dir, timeout=4 * qtest.TIMEOUT, **self.as_user)
            with open("/proc/%d/limits" % p.pid) as f:
                core_limit = [line.split()[4:6] for line in f if line.startswith("Max core")]
            p.stdin.close()
            self.assertEqual((p.wait(qtest.TIMEOUT), p.stderr.read()), (0, b""))
        self.assertEqual(seen.splitlines(), ["environ PermissionError", "mem PermissionError",
                                             "auxv PermissionError"])
        self.assertNotIn(b"$1 = ", attach.stdout, attach.stderr.decode(errors="replace"))
        self.assertIn(b"ptrace: Operation not permitted", attach.stderr)
        self.assertEqual(core_limit, [["0", "0"]])

    def test_a_crash_leaves_no_core(self):
        with open("/proc/sys/kernel/core_pattern") as f:
            pattern = f.read().strip()
        if pattern.startswith("|") or "/" in pattern:
            qtest.unavailable("cores do not go to the working directory (%s)" % pattern)
        # A core limit the program has to lower itself: the shell's is often 0.
        unlimited = "ulimit -c unlimited && exec \"$@\""
        for sig in (signal.SIGSEGV, signal.SIGQUIT):  # both dump core by default
            with self.subTest(signal=sig.name), self.open_tunnel(
                    prefix=("sh", "-c", unlimited, "sh"), env={"QUORVEL_AUTH": SECRET}) as p:
                p.send_signal(sig)
                status = p.wait(qtest.TIMEOUT)
                if status != -sig and b"AddressSanitizer" in p.stderr.read():
                    self.skipTest("the sanitizer's handler takes %s" % sig.name)
                self.assertEqual(status, -sig)
                self.assertEqual(os.listdir(self.cwd), [])

    def test_no_mapping_is_writable_and_executable_under_read_implies_exec(self):
        qtest.emulator_limit("/proc/PID/personality and maps are qemu's own")
        setarch = qtest.require_tool("setarch")
        arch = "i386" if harness.is_i386() else "x86_64"
        prefix = (setarch, arch, "--read-implies-exec")
        with self.open_tunnel(prefix=prefix, as_user=False) as p:
            with open("/proc/%d/personality" % p.pid) as f:
                personality = int(f.read(), 16)
            with open("/proc/%d/maps" % p.pid) as f:
                executable_data = [line for line in f
                                   if line.split()[1].startswith("rwx")]
            p.stdin.close()
            self.assertEqual((p.wait(qtest.TIMEOUT), p.stderr.read()), (0, b""))
        self.assertEqual(personality & 0x0400000, 0)  # READ_IMPLIES_EXEC
        self.assertEqual(executable_data, [])


if __name__ == "__main__":
    harness.main()
