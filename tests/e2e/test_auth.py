"""Proxy credentials end to end: the exact header bytes and the auth-file errors."""

import base64
import os
import shutil
import subprocess
import tempfile
import unittest

import harness
import qtest
from harness import FakeProxy, memory_holding, proxy_run, read_request, run, script_reply

OK = b"HTTP/1.0 200 OK\r\n\r\n"


def request_with(credentials):
    line = b"CONNECT d:22 HTTP/1.0"
    if credentials is None:
        return line + b"\r\n\r\n"
    return (line + b"\r\nProxy-Authorization: Basic " + base64.b64encode(credentials) +
            b"\r\n\r\n")


class Credentials(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quorvel-auth-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def auth_file(self, content):
        path = os.path.join(self.dir, "auth")
        with open(path, "wb") as f:
            f.write(content)
        return path

    def request_sent(self, extra_args=(), env=None):
        r, proxy = proxy_run(script_reply(OK), ("d", "22", *extra_args), env=env)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        return proxy.requests[0]

    def test_header_from_the_auth_file(self):
        cases = (
            (b"alice:s3cret", b"alice:s3cret"),
            (b"alice:s3cret\n", b"alice:s3cret"),
            (b"alice:s3cret\r\n", b"alice:s3cret"),
            (b"\n\t  alice:s3cret more words\nsecond:line\n", b"alice:s3cret"),
            (b"al\x00ice:s3cret\n", b"al"),
            (b"\xc3\xa4lice:p\xc3\xa4ss", b"\xc3\xa4lice:p\xc3\xa4ss"),
            (b"u:" + b"p" * 3000, b"u:" + b"p" * 3000),
        )
        for content, credentials in cases:
            path = self.auth_file(content)
            self.assertEqual(self.request_sent([path], env={"QUORVEL_AUTH": "env:ignored"}),
                             request_with(credentials), content[:40])

    def test_header_from_the_environment(self):
        for value, credentials in (("bob:pw", b"bob:pw"), ("", b""),
                                   ("with space:and\ttab", b"with space:and\ttab"), (None, None)):
            env = None if value is None else {"QUORVEL_AUTH": value}
            self.assertEqual(self.request_sent(env=env), request_with(credentials), value)

    # The auth word (or QUORVEL_AUTH's copy), its encoding and the request that
    # carried them are wiped once the request is sent, and QUORVEL_AUTH's text in the
    # environment at start: while the reply is awaited and while the tunnel runs, none
    # of them is anywhere in the process's memory (a copy the program forgot, a wipe
    # that went missing), /proc/PID/environ included.
    def test_no_copy_of_the_auth_file_credentials_is_left_in_memory_once_sent(self):
        for moment in ("reply awaited", "tunnel open"):
            with self.subTest(moment=moment):
                self.assert_no_copy_left("auth file", moment)

    def test_no_copy_of_quorvel_auth_is_left_in_memory_once_sent(self):
        qtest.emulator_limit("qemu keeps its own copy of the environment it was started with")
        for moment in ("reply awaited", "tunnel open"):
            with self.subTest(moment=moment):
                self.assert_no_copy_left("QUORVEL_AUTH", moment)

    def assert_no_copy_left(self, source, moment):
        secret = b"alice:" + os.urandom(12).hex().encode()
        encoded = base64.b64encode(secret)
        args, env = ["d", "22"], None
        if source == "auth file":
            args.append(self.auth_file(secret + b"\n"))
        else:
            env = {"QUORVEL_AUTH": secret.decode()}
        request_read = qtest.Handover()
        scanned = qtest.Handover()

        def script(conn, proxy):
            read_request(conn, proxy)
            if moment == "reply awaited":
                request_read.give(True)
                scanned.take()
            conn.sendall(OK)
            harness.echo(conn)

        def scan(pid):
            with open("/proc/%d/environ" % pid, "rb") as f:
                environ = f.read()
            return memory_holding(pid, (secret, encoded)) + [
                ("environ", t) for t in (secret, encoded) if t in environ]

        with FakeProxy(script) as proxy, harness.started(
                ["127.0.0.1", proxy.port, *args], stdin=subprocess.PIPE,
                stdout=subprocess.PIPE, env=env) as p:
            try:
                if moment == "reply awaited":
                    request_read.take()
                    found = scan(p.pid)
                    scanned.give(True)
                p.stdin.write(b"ping\n")
                p.stdin.flush()
                self.assertEqual(p.stdout.readline(), b"ping\n")  # past the handshake
                if moment == "tunnel open":
                    found = scan(p.pid)
            except OSError as e:
                self.skipTest("can't read the process's memory: %s" % e)
            finally:
                scanned.give(True)
            p.stdin.close()
            self.assertEqual(p.wait(harness.TIMEOUT), 0)
            proxy.join()
        self.assertIn(encoded, proxy.requests[0])  # what is looked for was sent
        self.assertEqual(found, [])

    def test_a_long_message_leaves_in_one_write(self):
        # The longest messages name the auth file as given: one line, whole, in one
        # write(2), up to the longest argument the kernel passes (128 KiB).
        strace = qtest.require_tool("strace")
        trace = os.path.join(self.dir, "trace")
        for length in (12000, 128 * 1024 - 1):
            path = "/" + "p" * (length - 1)
            r = qtest.run([strace, "-qq", "-o", trace, "-e", "trace=write", "-e", "signal=none",
                           "-s", "0", *qtest.emulated([harness.exe(), "127.0.0.1", "1", "d", "22",
                                                       path])])
            message = b"Error opening %s: File name too long\n" % path.encode()
            self.assertEqual((r.returncode, r.stderr), (255, message), length)
            with open(trace) as f:
                writes = [line for line in f if line.startswith("write(2,")]
            self.assertEqual(len(writes), 1, writes)
            self.assertTrue(writes[0].rstrip().endswith("= %d" % len(message)), writes)

    def test_credentials_too_long_for_the_request(self):
        with FakeProxy(script_reply(OK), connections=0) as proxy:
            for args, env in (([self.auth_file(b"u:" + b"p" * 5000)], None),
                              ([], {"QUORVEL_AUTH": "u:" + "p" * 3100})):
                r = run(["127.0.0.1", proxy.port, "d", "22", *args], env=env)
                self.assertEqual((r.returncode, r.stderr), (255, b"Request too long\n"))
            self.assertEqual(proxy.accepted, 0)

    def test_auth_file_errors_come_before_any_network_activity(self):
        missing = os.path.join(self.dir, "missing")
        reading = b"Error reading auth file's content\n"
        cases = (
            (missing, b"Error opening %s: No such file or directory\n" % missing.encode()),
            (self.dir, reading),
            (self.auth_file(b""), reading),
        )
        for path, message in cases:
            self.assert_fails_offline(path, message)
        self.assert_fails_offline(self.auth_file(b" \t\r\n\v\f\n"), reading)
        qtest.require_tool("strace")  # the messages hold; "before any network" needs it

    def assert_fails_offline(self, path, message):
        trace = os.path.join(self.dir, "trace")
        # A proxy name that would need a lookup, to show that none is made.
        cmd = qtest.emulated([harness.exe(), "proxy.invalid", "3128", "d", "22", path])
        strace = qtest.find_tool("strace")
        if strace:
            cmd = [strace, "-f", "-qq", "-o", trace, "-e", "trace=%network,openat"] + cmd
        r = qtest.run(cmd)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (255, b"", message), path)
        if strace:
            with open(trace) as f:
                calls = f.read()
            self.assertNotIn("socket(", calls)
            self.assertNotIn("hosts", calls)


if __name__ == "__main__":
    harness.main()
