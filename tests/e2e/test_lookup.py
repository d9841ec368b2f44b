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
    "agent connect": "fails",  # no UNIX socket: nothing to connect
    "keyring read": "refused",
    "UDP elsewhere, addressed": "refused",
    "connect elsewhere": "fails",  # TCP to another port: Landlock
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
                    self.assertEqual(lookup.get("found"), [], lookup)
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
        for name, expected in ATTEMPTS.items():
            if name == "connect elsewhere" and landlock_abi() < 4:
                continue  # no network rules: the socket has no TCP port to reach anyway
            with self.subTest(attempt=name):
                self.assertEqual(ended_by(seen[name]), expected, seen[name])
        self.assertFalse(seen["agent reached"])
        self.assertFalse(seen["chmod done"])
        self.assertEqual(seen["accepted elsewhere"], 0)
        # Not in the table: a UDP socket connected elsewhere sends there unless Landlock
        # handles UDP. The process holds no credential to send (the test above).


if __name__ == "__main__":
    harness.main()
