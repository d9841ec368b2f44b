"""ssh, scp and git with quorvel as ssh's ProxyCommand through Apache httpd
(mod_proxy_connect), once without credentials and once with Basic authentication;
and its refusals as a user sees them. Usage: python3 apache_test.py EXECUTABLE"""

import os
import socket
import unittest

import fieldkit
import harness  # fieldkit puts it, and qtest, on the path
import qtest
from workloads import Workloads

USER = "field"
PASSWORD = "p@ss:w0rd%41"
field = None


def setUpModule():
    global field
    fieldkit.require_tool("apache2")
    field = fieldkit.Field()
    try:
        field.start_sshd()
        field.start_apache("apache_open", field.sshd.port)
        field.start_apache("apache_auth", field.sshd.port, {USER: PASSWORD})
        field.good_auth = fieldkit.write_file(field.path("good.auth"),
                                              "%s:%s\n" % (USER, PASSWORD))
    except BaseException:
        field.close()
        raise


def tearDownModule():
    if field:
        field.close()


class ApacheWorkloads(Workloads):
    # rsync is left out here: tinyproxy and squid run it, and it adds no
    # proxy behaviour that ssh, scp and git don't already meet.
    test_rsync_tree = None


class ThroughApache(ApacheWorkloads, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.field = field
        cls.proxy_port = field.apache_open.port
        super().setUpClass()


class ThroughApacheWithAuth(ApacheWorkloads, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.field = field
        cls.proxy_port = field.apache_auth.port
        cls.auth_file = field.good_auth
        super().setUpClass()


class Refusals(unittest.TestCase):
    """The one-line message and status 255, directly and under ssh."""

    def test_refusals(self):
        home = field.mkdir("refusals-home")
        bad_auth = fieldkit.write_file(os.path.join(home, "bad.auth"), USER + ":wrong\n")
        other_port = field.sshd.port + 1 if field.sshd.port < 65535 else 1
        refused = "Proxy could not open connection to 127.0.0.1:  %s\r\n"
        denied = refused % "Proxy Authentication Required"
        # Apache refuses a port that AllowCONNECT does not list with "403 Proxy Error".
        self.assertEqual(status_line(field.apache_open.port, other_port),
                         b"HTTP/1.1 403 Proxy Error")
        blocked = refused % "Proxy Error"
        cases = [
            # name, proxy port, auth file, destination port, message
            ("a port AllowCONNECT does not list", field.apache_open.port, None, other_port,
             blocked),
            ("the same with credentials", field.apache_auth.port, field.good_auth, other_port,
             blocked),
            ("no credentials", field.apache_auth.port, None, field.sshd.port, denied),
            ("wrong password", field.apache_auth.port, bad_auth, field.sshd.port, denied),
        ]
        for name, proxy_port, auth_file, dest_port, message in cases:
            env = fieldkit.client_env(home)
            extra = [auth_file] if auth_file else []
            with self.subTest(name, via="quorvel"):
                result = qtest.run([harness.exe(), "127.0.0.1", str(proxy_port), "127.0.0.1",
                                    str(dest_port)] + extra, env=env, timeout=30)
                self.assertEqual((result.returncode, result.stdout, result.stderr.decode()),
                                 (255, b"", message), field.logs())
            with self.subTest(name, via="ssh"):
                argv = field.ssh_argv(proxy_port, auth_file, dest_port)
                result = qtest.run(argv + [field.destination(), "echo never"], env=env,
                                   timeout=30)
                self.assertEqual((result.returncode, result.stdout), (255, b""))
                self.assertIn(message, result.stderr.decode())


def status_line(proxy_port, dest_port, timeout=20.0):
    with socket.create_connection(("127.0.0.1", proxy_port), timeout=timeout) as s:
        s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.0\r\n\r\n" % dest_port)
        return fieldkit.receive_line(s)


if __name__ == "__main__":
    fieldkit.main()
