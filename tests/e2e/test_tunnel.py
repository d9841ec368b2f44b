"""End-to-end behaviour of the tunnel against a scripted fake proxy."""

import os
import re
import subprocess
import threading
import unittest

import harness
import qtest
from harness import (FakeProxy, proxy_run, read_all, read_request, reset, run, script_reply,
                     started)

OK = b"HTTP/1.0 200 Connection established\r\n\r\n"


def project_version():
    """The version of the project() line of CMakeLists.txt, the one place of it, from
    which the build gives it to the executable."""
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                           "CMakeLists.txt")) as f:
        m = re.search(r"^project\(quorvel VERSION (\S+)", f.read(), re.M)
    if not m:
        raise AssertionError("no project() line with the version in CMakeLists.txt")
    return m.group(1).encode()


USAGE = (b"quorvel " + project_version() + b" (quorvel@example.org)\n\n"
         b"usage: quorvel <proxyhost> <proxyport> <desthost> <destport> [authfile]\n")


class CommandLine(unittest.TestCase):
    def test_wrong_argument_count_prints_usage(self):
        for args in ([], ["a", "1", "b"], ["a", "1", "b", "2", "f", "extra"]):
            r = run(args)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (255, USAGE, b""), args)

    def test_unsafe_destination_is_refused_before_connecting(self):
        for host, port in (("a\r\nX-Injected: 1", "22"), ("a b", "22"), ("h", "22\r\n"),
                           ("\x1b]0;title\x07", "22"), ("h", "2\x7f")):
            with FakeProxy(script_reply(OK)) as proxy:
                r = run(["127.0.0.1", proxy.port, host, port])
                self.assertEqual(r.returncode, 255)
                self.assertEqual(r.stderr, b"Destination host or port contains a space or "
                                           b"control character\n")
                self.assertEqual(proxy.accepted, 0)

    def test_over_long_request_is_refused_before_connecting(self):
        with FakeProxy(script_reply(OK)) as proxy:
            r = run(["127.0.0.1", proxy.port, "h" * 4073, "1"])
            self.assertEqual((r.returncode, r.stderr), (255, b"Request too long\n"))
            self.assertEqual(proxy.accepted, 0)
        # 4072 + len("CONNECT :1 HTTP/1.0\r\n\r\n") == 4095 still fits
        r, proxy = proxy_run(script_reply(OK), ("h" * 4072, "1"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(proxy.requests[0]), 4095)


class Connection(unittest.TestCase):
    def test_unreachable_and_unknown_proxies(self):
        port = harness.free_port()
        cases = (
            ("127.0.0.1", port, b"Couldn't establish connection to proxy: Connection refused\n"),
            ("999.1.1.1", port, b"Couldn't establish connection to proxy: Unknown host\n"),
            ("::1", port, b"Couldn't establish connection to proxy: Unknown host\n"),
        )
        for host, p, message in cases:
            r = run([host, p, "d", "22"])
            self.assertEqual((r.returncode, r.stdout, r.stderr), (255, b"", message), host)

    def test_names_and_address_forms_reach_the_proxy(self):
        # localhost comes from the hosts file; dotted and numeric texts need no lookup.
        for host in ("localhost", "127.0.0.1", "127.1", "2130706433", "0177.0.0.01"):
            with FakeProxy(script_reply(OK, b"hi")) as proxy:
                r = run([host, proxy.port, "d", "22"])
                proxy.join()
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"hi", b""), host)

    def test_forms_the_lookup_does_not_know_fall_back_to_the_dotted_conversion(self):
        # Hexadecimal parts and trailing text go through the name services first, so
        # they run with a resolver that looks only at the hosts file.
        for host in ("0x7f.0.0.1", "127.0.0.1 trailing"):
            with FakeProxy(script_reply(OK, b"hi")) as proxy:
                r = harness.run_with_files_only_resolver([host, proxy.port, "d", "22"])
                if r is None:
                    self.skipTest("needs root and unshare for a files-only resolver")
                proxy.join()
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"hi", b""), host)

    def test_port_text_conversion(self):
        for form in ("%dabc", " \t%d", "+%d", "0%d"):
            with FakeProxy(script_reply(OK, b"x")) as proxy:
                r = run(["127.0.0.1", form % proxy.port, "d", "22"])
                proxy.join()
            self.assertEqual((r.returncode, r.stdout), (0, b"x"), form)
        with FakeProxy(script_reply(OK, b"x")) as proxy:
            r = run(["127.0.0.1", str(proxy.port + 65536), "d", "22"])
            proxy.join()
        self.assertEqual(r.stdout, b"x")
        # Beyond 32 bits: a 64-bit build (x86-64, arm64) keeps the low 16 bits, a 32-bit one
        # (i386, armhf) saturates at 65535, where this test's proxy listens for it (any
        # process may hold that port for a while: then the case can't be shown).
        try:
            proxy = FakeProxy(script_reply(OK, b"x"), port=65535 if harness.is_32_bit() else 0)
        except OSError as e:
            self.skipTest("127.0.0.1:65535 is taken: %s" % e)
        with proxy:
            r = run(["127.0.0.1", str(proxy.port + (1 << 32)), "d", "22"])
            proxy.join()
        self.assertEqual((r.returncode, r.stdout), (0, b"x"), r.stderr)


class Handshake(qtest.IdleAssertions, unittest.TestCase):
    def test_request_bytes_exactly(self):
        for dest, wire in ((("dest.example", "22"), b"CONNECT dest.example:22 HTTP/1.0\r\n\r\n"),
                           (("", "ssh"), b"CONNECT :ssh HTTP/1.0\r\n\r\n"),
                           (("10.0.0.1", "0443"), b"CONNECT 10.0.0.1:0443 HTTP/1.0\r\n\r\n")):
            r, proxy = proxy_run(script_reply(OK), dest)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(proxy.requests, [wire])

    def test_destination_forms_and_the_refusal_naming_them_as_given(self):
        # An IPv6 address goes in brackets, the one form a proxy can tell from the port.
        for host, sent in (("::1", b"[::1]"), ("2001:db8::7", b"[2001:db8::7]"),
                           ("::ffff:10.0.0.1", b"[::ffff:10.0.0.1]"), ("[::1]", b"[::1]"),
                           ("host:80", b"host:80"), ("10.0.0.1", b"10.0.0.1"),
                           ("dest.example", b"dest.example")):
            r, proxy = proxy_run(script_reply(b"HTTP/1.0 400 Bad Request\r\n\r\n"), (host, "22"))
            self.assertEqual(proxy.requests, [b"CONNECT " + sent + b":22 HTTP/1.0\r\n\r\n"])
            self.assertEqual((r.returncode, r.stderr), (255, b"Proxy could not open connection to "
                                                        + host.encode() + b":  Bad Request\r\n"))

    def test_refusals(self):
        cases = (
            (b"HTTP/1.0 403 Forbidden\r\n\r\n", b" Forbidden\r"),
            (b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
             b" Proxy Authentication Required\r"),
            (b"HTTP/1.0 199 Early\n\n", b" Early"),
            (b"HTTP/1.0 300 Moved\n\n", b" Moved"),
            (b"http/1.0 200 OK\n\n", b" OK"),
            (b"HTTP 200 OK\n\n", b" OK"),
            (b"HTTP/1.0 OK\n\n", b""),
            (b"HTTP/1.0 502 \x1b[2J\x1b]0;pwned\x07bad\r\n\r\n", b" ?[2J?]0;pwned?bad\r"),
        )
        for reply, descr in cases:
            r, _ = proxy_run(script_reply(reply, b"never shown"), stdin=b"secret")
            self.assertEqual(r.returncode, 255, reply)
            self.assertEqual(r.stdout, b"")
            self.assertEqual(r.stderr,
                             b"Proxy could not open connection to dest.example: " + descr + b"\n")

    def test_long_header_lines_and_headers(self):
        # A 16 KB line (a long Proxy-Authenticate, say), 60 KiB in all, and a header
        # that fills the capacity of 64 KiB exactly.
        line = b"Proxy-Authenticate: Basic realm=\"" + b"r" * 16300 + b"\"\r\n"
        cookies = b"".join(b"Set-Cookie: c%d=%s\r\n" % (i, b"v" * 1000) for i in range(60))
        for status, reason in ((b"200", b"Connection established"),
                               (b"407", b"Proxy Authentication Required")):
            status_line = b"HTTP/1.1 " + status + b" " + reason + b"\r\n"
            exact = b"X: " + b"x" * (65536 - len(status_line) - 7) + b"\r\n"
            for fields in (line, cookies, exact):
                header = status_line + fields + b"\r\n"
                r, _ = proxy_run(script_reply(header + b"in"))
                if status == b"200":
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"in", b""),
                                     len(header))
                else:
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (255, b"",
                                     b"Proxy could not open connection to dest.example:  "
                                     b"Proxy Authentication Required\r\n"), len(header))
            self.assertEqual(len(status_line + exact + b"\r\n"), 65536)

    def test_reply_in_pieces_and_data_after_the_header(self):
        reply = b"HTTP/1.1 200 OK\r\nVia: test\r\n\r\nSSH-2.0-server\r\n"
        pieces_cases = ([reply], [bytes([b]) for b in reply], [reply[:7], reply[7:30], reply[30:]])
        for pieces in pieces_cases:
            r, _ = proxy_run(script_reply(*pieces, delay=0.002, then=lambda c: c.sendall(b"more")))
            self.assertEqual((r.returncode, r.stdout, r.stderr),
                             (0, b"SSH-2.0-server\r\nmore", b""), len(pieces))

    def test_handshake_failures(self):
        def close_after(*pieces):
            return script_reply(*pieces)

        def reset_after(*pieces):
            return script_reply(*pieces, then=reset)

        closed = b"Proxy closed connection before replying\n"
        reset_line = b"Proxy reset connection before its reply header ended: "
        banner = b"SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n"
        unended = b"Proxy closed connection before its reply header ended: "
        cases = (
            (close_after(), closed),
            (close_after(b"\r\n\n"), closed),
            (close_after(b"HTTP/1.0 200 OK\r\n"), unended + b"HTTP/1.0 200 OK\n"),
            (close_after(b"HTTP/1.0 200 OK\r\nX: y\r\n\r"), unended + b"HTTP/1.0 200 OK\n"),
            # A port that is no proxy: an SSH server's banner, then its end.
            (close_after(b"SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n"),
             unended + b"SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\n"),
            (close_after(b"\x1b]0;t\x07" + b"y" * 100), unended + b"?]0;t?" + b"y" * 74 + b"\n"),
            # A reset after the first bytes shows them as an early close does: an
            # SSH server resets once it has read the request as a wrong greeting.
            (reset_after(), b"Error reading from proxy: Connection reset by peer\n"),
            (reset_after(b"\r\n\n"), b"Error reading from proxy: Connection reset by peer\n"),
            (reset_after(banner), reset_line + banner[:-2] + b"\n"),
            (script_reply(banner[:12], banner[12:], delay=0.05, then=reset),
             reset_line + banner[:-2] + b"\n"),
            (reset_after(b"HTTP/1.0 200 OK\r\nX: y\r\n"), reset_line + b"HTTP/1.0 200 OK\n"),
            (close_after(b"HTTP/1.0 200 OK\r\nX: " + b"x" * 66000 + b"\r\n\r\n"),
             b"Proxy reply header longer than 65536 bytes\n"),
        )
        for script, message in cases:
            r, _ = proxy_run(script)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (255, b"", message))

    def test_slow_proxy_costs_no_cpu_and_early_input_waits(self):
        # While the reply is due the program sleeps in poll, whatever standard input
        # holds: its calls over an idle period are counted; the early bytes wait.
        qtest.require_tool("strace")
        for stdin in (b"", b"early bytes"):
            waiting = qtest.Handover()
            idle = []

            def slow(conn, proxy):
                read_request(conn, proxy)
                pid = waiting.take()
                qtest.wait_until(lambda: qtest.asleep(pid), "the wait for the reply")
                idle.append(qtest.count_idle_calls(pid))
                conn.sendall(OK)
                proxy.requests.append(read_all(conn))

            with FakeProxy(slow) as proxy:
                with started(["127.0.0.1", proxy.port, "d", "22"], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, preexec_fn=qtest.allow_tracing) as p:
                    waiting.give(p.pid)
                    p.stdin.write(stdin)
                    p.stdin.close()
                    status = p.wait(harness.TIMEOUT)
                proxy.join()
            self.assertEqual(status, 0)
            self.assertIdle(idle[0], "while the reply is due")
            self.assertEqual(proxy.requests,
                             [b"CONNECT d:22 HTTP/1.0\r\n\r\n", stdin])


class Relay(unittest.TestCase):
    def test_buffers_that_no_data_reaches_cost_no_memory(self):
        # The reply header's 64 KiB and the relay's two 64 KiB chunks are static, so a
        # small exchange through pipes (spliced, never copied) touches few of their
        # pages; as stack frames, the hardened build's stack probes touched every page:
        # 192 kB of anonymous memory instead of about 80.
        if not harness.is_static_executable():
            self.skipTest("not a static executable: its memory is another program's")
        qtest.emulator_limit("/proc shows qemu's own memory, not the program's")
        done = threading.Event()

        def script(conn, proxy):
            read_request(conn, proxy)
            conn.sendall(OK + b"hello")
            done.wait(harness.TIMEOUT)  # the tunnel stays open while it is looked at

        with FakeProxy(script) as proxy, started(["127.0.0.1", proxy.port, "d", "22"],
                                                 stdin=subprocess.PIPE,
                                                 stdout=subprocess.PIPE) as p:
            self.assertEqual(p.stdout.read(5), b"hello")  # the tunnel is open
            with qtest.root_only("read its /proc/PID/smaps_rollup"), \
                    open("/proc/%d/smaps_rollup" % p.pid) as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
            done.set()
            anonymous_kb = int(fields["Anonymous"].split()[0])
            self.assertLess(anonymous_kb, 160, "kB of anonymous memory")


if __name__ == "__main__":
    harness.main()
