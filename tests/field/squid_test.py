"""ssh, scp, git and rsync with quorvel as ssh's ProxyCommand through squid with Basic
authentication, the credentials coming from an auth file or from QUORVEL_AUTH; and
the refusals as a user sees them. Usage: python3 squid_test.py EXECUTABLE"""

import os
import time
import unittest

import fieldkit
from workloads import Workloads

USER = "field"
PASSWORD = "p@ss:w0rd%41"  # a colon, an at sign and a percent sign are password bytes too
field = None


def setUpModule():
    global field
    field = fieldkit.Field()
    try:
        field.start_sshd()
        field.start_squid({USER: PASSWORD, "other": "elsewhere"}, field.sshd.port)
        field.good_auth = fieldkit.write_file(field.path("good.auth"),
                                              "%s:%s\n" % (USER, PASSWORD))
        field.bad_auth = fieldkit.write_file(field.path("bad.auth"), USER + ":wrong\n")
    except BaseException:
        field.close()
        raise


def tearDownModule():
    field.close()


class SquidWithAuthFile(Workloads, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.field = field
        cls.proxy_port = field.squid.port
        cls.auth_file = field.good_auth
        cls.auth_env = USER + ":wrong"  # with an auth file named, the variable must not count
        super().setUpClass()


class SquidWithEnvironment(Workloads, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.field = field
        cls.proxy_port = field.squid.port
        cls.auth_env = "%s:%s" % (USER, PASSWORD)
        super().setUpClass()


class Refusals(unittest.TestCase):
    """What the user sees when the proxy says no, directly and under ssh."""

    def cases(self):
        refused = "Proxy could not open connection to 127.0.0.1:  %s\r\n"
        denied = refused % "Proxy Authentication Required"
        good_env = "%s:%s" % (USER, PASSWORD)
        closed_port = fieldkit.free_port()
        return [
            # name, proxy port, auth file, QUORVEL_AUTH, destination port, message
            ("wrong password in the auth file", field.squid.port, field.bad_auth, good_env,
             field.sshd.port, denied),
            ("wrong password in QUORVEL_AUTH", field.squid.port, None, USER + ":wrong",
             field.sshd.port, denied),
            ("no credentials", field.squid.port, None, None, field.sshd.port, denied),
            ("a port squid does not allow", field.squid.port, field.good_auth, None,
             field.sshd.port + 1 if field.sshd.port < 65535 else 1, refused % "Forbidden"),
            ("no proxy listening", closed_port, field.good_auth, None, field.sshd.port,
             "Couldn't establish connection to proxy: Connection refused\n"),
        ]

    def test_refusals(self):
        home = field.mkdir("refusals-home")
        for name, proxy_port, auth_file, auth_env, dest_port, message in self.cases():
            env = fieldkit.client_env(home, auth_env)
            with self.subTest(name, via="quorvel"):
                argv = [fieldkit.EXE, "127.0.0.1", str(proxy_port), "127.0.0.1", str(dest_port)]
                result = fieldkit.run(argv + ([auth_file] if auth_file else []), env=env,
                                      timeout=30)
                self.assertEqual((result.returncode, result.stdout, result.stderr.decode()),
                                 (255, b"", message))
            with self.subTest(name, via="ssh"):
                argv = field.ssh_argv(proxy_port, auth_file, dest_port)
                started = time.monotonic()
                result = fieldkit.run(argv + [field.destination(), "echo never"], env=env,
                                      timeout=30)
                elapsed = time.monotonic() - started
                self.assertEqual(result.returncode, 255)
                self.assertEqual(result.stdout, b"")
                self.assertIn(message, result.stderr.decode())
                self.assertLess(elapsed, 10.0, "ssh took %.1f s to fail" % elapsed)


if __name__ == "__main__":
    fieldkit.main()
