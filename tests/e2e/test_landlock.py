"""Landlock from before the name lookup on: the proxy's name is still found in the
hosts file and in DNS (over UDP, and over TCP after a truncated answer), nscd's socket
is reached, and while the lookup waits, a call injected with gdb can't read another
file, make one, connect to another port, send UDP elsewhere, reach a UNIX socket by its
path, signal another process or run a program.

Each case runs tests/e2e/lookup_world.py in new mount and network namespaces of its
own (its loopback, its DNS server on 127.0.0.1:53, bind-mounted nsswitch.conf, hosts
and resolv.conf), so that nothing leaves it and parallel runs never meet. Needs root
and unshare. valgrind runs and sanitizer builds have no Landlock by design; this
script is left out of them.
"""

import ctypes
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import qtest  # noqa: E402  (on the path through harness)

WORLD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lookup_world.py")
TUNNEL = {"status": 0, "stdout": "ping\n", "stderr": "",
          "request": "CONNECT dest.example:22 HTTP/1.0\r\n\r\n"}
REFUSED = "Sandbox refused system call "


def landlock_abi():
    """The kernel's Landlock ABI version, 0 without Landlock."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    version = libc.syscall(444, None, 0, 1)  # landlock_create_ruleset, ..._VERSION
    return max(version, 0)


class Landlock(unittest.TestCase):

    def setUp(self):
        if os.geteuid() != 0:
            qtest.unavailable("not root: no namespaces of the test's own")
        self.unshare = qtest.require_tool("unshare")

    def world(self, scenario, *extra):
        r = qtest.run([self.unshare, "--mount", "--net", sys.executable, WORLD, harness.exe(),
                       scenario, *extra], timeout=10 * qtest.TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        return json.loads(r.stdout)

    def test_the_proxy_name_is_found_in_each_source(self):
        # (scenario, UDP queries, TCP queries): the hosts file needs no query.
        for scenario, udp, tcp in (("files", 0, 0), ("dns", 1, 0), ("dns-tcp", 1, 1),
                                   ("nscd", 0, 0)):
            with self.subTest(scenario=scenario):
                seen = self.world(scenario)
                self.assertEqual({k: seen[k] for k in TUNNEL}, TUNNEL)
                self.assertEqual((seen["queries"], seen["tcp_queries"]), (udp, tcp))

    def test_the_nscd_socket_is_reached_where_unix_connects_are_confined(self):
        # Where Landlock can hold UNIX connects to the name services' sockets (ABI 9),
        # the lookup may try nscd: a fake that closes each connection sends it on to
        # the hosts file.
        if landlock_abi() < 9:
            qtest.unavailable("the kernel's Landlock can't confine UNIX connects (ABI 9)")
        self.assertGreaterEqual(self.world("nscd")["nscd_connects"], 1)

    def test_a_call_injected_during_the_lookup_is_refused(self):
        qtest.emulator_limit("gdb attaches to qemu, not to the program it runs")
        abi = landlock_abi()
        if abi == 0:
            qtest.unavailable("the kernel has no Landlock")
        gdb = qtest.require_tool("gdb")
        seen = self.world("held", gdb)
        refused = ["read another file", "make a file", "run a program"]
        if abi >= 4:  # network rules
            refused.append("connect elsewhere")
        if abi >= 6:  # scoped signals
            refused.append("signal another process")
        if abi >= 9:  # UNIX sockets by path
            refused.append("connect to a UNIX socket by path")
        if abi >= 10:  # UDP ports
            refused.append("send UDP elsewhere")
        for name in refused:
            with self.subTest(call=name):
                outcome = seen[name]
                # Refused by Landlock (the call returns -1 in a live process), or by a
                # seccomp stage that has no such call at all.
                by_landlock = outcome["alive"] and outcome["printed"][-1:] == ["-1"]
                by_filter = not outcome["alive"] and outcome["stderr"].startswith(REFUSED)
                self.assertTrue(by_landlock or by_filter, outcome)
        self.assertFalse(seen["made"])
        if abi >= 9:
            self.assertEqual(seen["accepted by the agent"], 0)
        if abi >= 10:
            self.assertEqual(seen["received elsewhere"], 0)
        if abi >= 4:
            self.assertGreaterEqual(int(seen["connect elsewhere"]["printed"][0]), 0)
            self.assertEqual(seen["accepted elsewhere"], 0)


if __name__ == "__main__":
    harness.main()
