"""The lookup's process with the hosts: modules beyond files and dns that Debian ships
(tests/e2e/lookup_sources.py: fetched with apt-get download into the build directory,
never installed, laid over the library directory in namespaces of their own). Each
module is tried first, with its service's socket open (a service that takes the request
and closes) and with socket(AF_UNIX) refused: each loads, passes the lookup on to the
hosts file, and the tunnel opens; none is refused a call.

Needs root, unshare, strace and apt-get; the rig fetches x86-64's and i386's modules
(i386's with package lists of its own, in the build directory), so an executable of
another architecture skips.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import qtest  # noqa: E402  (on the path through harness)
import lookup_sources  # noqa: E402

# Each source, and the service it reaches when socket(AF_UNIX) is open to it (the
# listeners of lookup_sources.SOCKETS; nscd's is the C library's own, tried first).
SOURCES = {
    "myhostname": None,
    "mdns4_minimal": "avahi",
    "mdns4": "avahi",
    "mdns": "avahi",
    "resolve": "resolved",
    "systemd": None,
}


class LookupModules(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root: the modules are laid over the library "
                                    "directory in a mount namespace of the test's own")
        for tool in ("unshare", "strace", "apt-get", "dpkg-deb"):
            qtest.require_tool(tool)
        qtest.emulator_limit("the rig fetches x86-64's and i386's modules only")
        cls.arch = lookup_sources.executable_arch(harness.exe())
        if cls.arch is None:
            raise unittest.SkipTest("the rig fetches x86-64's and i386's modules only")
        cache = os.path.join(os.path.dirname(os.path.abspath(harness.exe())), "nss-modules")
        try:
            cls.modules = lookup_sources.fetch_modules(cache, cls.arch)
        except (OSError, lookup_sources.subprocess.SubprocessError) as e:
            qtest.unavailable("the modules could not be fetched: %s" % e)

    def test_each_module_answers_or_passes_the_lookup_on(self):
        for source, service in SOURCES.items():
            for unix_open in (True, False):
                with self.subTest(source=source, unix_sockets="open" if unix_open else "refused"):
                    seen, said = lookup_sources.run_row(harness.exe(), source, unix_open,
                                                        self.modules, self.arch)
                    self.assertIsNotNone(seen, said)
                    self.assertNotIn("Sandbox refused", seen["stderr"])
                    self.assertEqual((seen["status"], seen["stdout"]), (0, "ping\n"), seen)
                    self.assertEqual(seen["modules"], [source], "the module loaded")
                    if unix_open and service:
                        self.assertIn(service, seen["accepted"], "the module asked its service")


if __name__ == "__main__":
    harness.main()
