"""The name lookup's process, paused on a DNS server on 127.0.0.1 that holds its
answer (tests/e2e/lookup_world.py, in mount and network namespaces of its own):

- it holds nothing worth having: no credential in its memory or environment (from an
  auth file or QUORVEL_AUTH), /dev/null for standard input, output and error, its
  answer pipe and its own DNS sockets and nothing else, no root (started as root, its
  ids are another user's, or, in a user namespace without that user, it keeps no
  capability), its filter and no new privileges; and it ends with the main process;
- what an attacker in it would try, injected with gdb, is refused or reaches nothing.

Needs root and unshare (and gdb for the injections). valgrind runs and sanitizer builds
have no filter by design; this script is left out of them.
"""

import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import qtest  # noqa: E402  (on the path through harness)
from test_landlock import landlock_abi  # noqa: E402

WORLD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lookup_world.py")
REFUSED = "Sandbox refused system call "
NOBODY = "65534"
NO_CAPABILITIES = ["0000000000000000"] * 4

# Each attempt and how it ends: "refused" (the filter: the tunnel is closed with the
# refusal line), "fails" (the call returns -1: refused by a rule's error or by
# Landlock), or "refused or fails". What it would reach is checked after the table.
ATTEMPTS = {
    # An agent's socket: no UNIX socket, or (Landlock ABI 9 on) no connect to it.
    "connect to a UNIX socket by path": "fails",
    "keyring read": "refused",
    "send UDP elsewhere": "refused",  # sendto with an address
    "connect UDP elsewhere, then send": "fails",  # Landlock (ABI 10 on): UDP only to DNS
    "connect elsewhere": "fails",  # TCP to another port: Landlock (ABI 4 on)
    "MPTCP": "fails",
    "clone": "refused",
    "io_uring": "refused",
    "chmod": "refused",
    "PR_SET_DUMPABLE": "refused",
    "TIOCSTI": "refused",
    "netlink": "fails",
    "packet": "fails",
}


def ended_by(outcome):
    """How an injected attempt ended: "refused", "fails" or what it printed."""
    if not outcome["alive"] and outcome["stderr"].startswith(REFUSED):
        return "refused"
    if outcome["alive"] and outcome["printed"][-1:] == ["-1"]:
        return "fails"
    return outcome


class Lookup(unittest.TestCase):

    def setUp(self):
        if os.geteuid() != 0:
            qtest.unavailable("not root: no namespaces of the test's own")
        self.unshare = qtest.require_tool("unshare")

    def world(self, scenario, *extra, user_namespace=False):
        namespaces = ["--user", "--map-root-user"] if user_namespace else []
        r = qtest.run([self.unshare, *namespaces, "--mount", "--net", sys.executable, WORLD,
                       harness.exe(), scenario, *extra], timeout=30 * qtest.TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        return json.loads(r.stdout)

    def test_it_holds_nothing_and_ends_with_the_main_process(self):
        qtest.emulator_limit("the process under qemu is the emulator's, with its own memory")
        # (place, the ids it runs as, its groups): as root it takes nobody's ids; in a
        # user namespace where only root is mapped it can't, and keeps no capability.
        for user_namespace, ids, groups in ((False, [NOBODY] * 4, []), (True, ["0"] * 4, None)):
            seen = self.world("inspect", user_namespace=user_namespace)
            for source in ("auth file", "QUORVEL_AUTH"):
                with self.subTest(user_namespace=user_namespace, credentials=source):
                    lookup = seen[source]
                    self.assertTrue(lookup.get("apart from the main process"), lookup)
                    self.assertEqual(lookup["found"], [], lookup)
                    self.assertEqual(lookup["ids"], [ids, ids])
                    if groups is not None:
                        self.assertEqual(lookup["groups"], groups)
                    self.assertEqual(lookup["capabilities"], NO_CAPABILITIES)
                    fds = {int(k): v for k, v in lookup["descriptors"].items()}
                    self.assertEqual([fds.pop(fd, None) for fd in (0, 1, 2)], ["/dev/null"] * 3)
                    self.assertTrue(fds.pop(3, "").startswith("pipe:"), lookup["descriptors"])
                    # The rest are the DNS sockets it made: the main process has no
                    # socket while it waits for the answer.
                    self.assertTrue(all(v.startswith("socket:") for v in fds.values()), fds)
                    if lookup["filters"][1] != "0":  # a kernel with seccomp
                        self.assertEqual(lookup["filters"], ["1", "2", "1"])
                    self.assertTrue(lookup["gone with the main process"])

    def test_attempts_from_inside_the_lookup_are_refused_or_reach_nothing(self):
        qtest.emulator_limit("gdb attaches to qemu, not to the program it runs")
        gdb = qtest.require_tool("gdb")
        seen = self.world("held", gdb)
        # Where Landlock has no network rules (ABI 4) or none for UDP (10), a socket
        # connected elsewhere reaches its port: the process holds no credential to send
        # there (the test above).
        needs = {"connect elsewhere": 4, "connect UDP elsewhere, then send": 10}
        for name, expected in ATTEMPTS.items():
            with self.subTest(attempt=name):
                if landlock_abi() < needs.get(name, 0):
                    self.skipTest("Landlock ABI %d has no rule for it" % landlock_abi())
                self.assertEqual(ended_by(seen[name]), expected, seen[name])
        self.assertEqual(seen["accepted by the agent"], 0)
        self.assertFalse(seen["chmod done"])
        self.assertEqual(seen["accepted elsewhere"], 0)
        if landlock_abi() >= 10:
            self.assertEqual(seen["received elsewhere"], 0)


if __name__ == "__main__":
    harness.main()
