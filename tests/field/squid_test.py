"""ssh, scp, git and rsync with quorvel as ssh's ProxyCommand through squid with Basic
authentication, the credentials coming from an auth file or from QUORVEL_AUTH; and
the refusals as a user sees them. Usage: python3 squid_test.py EXECUTABLE"""

import os
import select
import socket
import subprocess
import time
import unittest

import fieldkit
import harness  # fieldkit puts it, and qtest, on the path
import qtest
from workloads import Workloads

USER = "field"
PASSWORD = "p@ss:w0rd%41"  # a colon, an at sign and a percent sign are password bytes too
# More users, for the forms credentials take: (user, password, from an auth file too).
CREDENTIAL_FORMS = [
    ("utf8", "gr\u00fc\u00dfe-\u00e9t\u00e9-\u20ac", True),
    ("long", "L" * 60 + "0123456789" * 18, True),
    ("spaced", "a password with spaces", False),  # white space ends the auth file's word
]
field = None


def setUpModule():
    global field
    field = fieldkit.Field()
    try:
        field.start_sshd()
        users = {USER: PASSWORD}
        users.update((user, password) for user, password, _ in CREDENTIAL_FORMS)
        field.start_squid(users, field.sshd.port)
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


class CredentialForms(unittest.TestCase):
    """Credentials squid accepts, from both sources: the tunnel opens to sshd."""

    def test_forms(self):
        home = field.mkdir("forms-home")
        for user, password, in_file_too in CREDENTIAL_FORMS:
            text = "%s:%s" % (user, password)
            sources = [("QUORVEL_AUTH", [], text)]
            if in_file_too:
                path = os.path.join(home, user + ".auth")
                with open(path, "wb") as f:
                    f.write(text.encode() + b"\r\n")
                sources.append(("auth file", [path], None))
            for source, extra, env_text in sources:
                with self.subTest(user=user, source=source):
                    env = fieldkit.client_env(home, env_text)
                    banner, status, stderr = greeting_through(
                        [harness.exe(), "127.0.0.1", str(field.squid.port), "127.0.0.1",
                         str(field.sshd.port)] + extra, env)
                    self.assertTrue(banner.startswith(b"SSH-2.0-"), (banner, stderr))
                    self.assertEqual((status, stderr), (0, b""))


class Ipv6AddressDestination(unittest.TestCase):
    """An IPv6 address as the destination, as ssh's %h gives it: bare, it would reach
    squid as CONNECT ::ffff:127.0.0.1:PORT, which squid answers with Bad Request. The
    IPv4-mapped address reaches the sshd on 127.0.0.1."""

    def test_tunnel_opens(self):
        env = fieldkit.client_env(field.mkdir("ipv6-home"))
        for host in ("::ffff:127.0.0.1", "[::ffff:127.0.0.1]"):
            with self.subTest(host=host):
                banner, status, stderr = greeting_through(
                    [harness.exe(), "127.0.0.1", str(field.squid.port), host,
                     str(field.sshd.port), field.good_auth], env)
                self.assertTrue(banner.startswith(b"SSH-2.0-"), (banner, stderr))
                self.assertEqual((status, stderr), (0, b""))


def greeting_through(argv, env, timeout=20.0):
    """Runs quorvel with its input held open, returns the first line that comes through,
    then ends the input: (line, exit status, standard error)."""
    with qtest.popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE) as p:
        try:
            line = b""
            deadline = time.monotonic() + timeout
            while not line.endswith(b"\n") and len(line) < 256:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([p.stdout], [], [], left)[0]:
                    break
                chunk = os.read(p.stdout.fileno(), 256)
                if not chunk:
                    break
                line += chunk
            p.stdin.close()
            status = p.wait(timeout)
            return line, status, p.stderr.read()
        finally:
            if p.poll() is None:
                p.kill()
                p.wait(timeout)


def first_line_from(port, timeout=20.0):
    """The first line a server on 127.0.0.1:port sends, without its line end."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        return fieldkit.receive_line(s, 256).decode()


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
            # sshd sends its banner, takes the request for a wrong greeting and resets.
            ("an SSH server's port given as the proxy's", field.sshd.port, None, None,
             field.sshd.port, "Proxy reset connection before its reply header ended: %s\n"
             % first_line_from(field.sshd.port)),
        ]

    def test_refusals(self):
        home = field.mkdir("refusals-home")
        for name, proxy_port, auth_file, auth_env, dest_port, message in self.cases():
            env = fieldkit.client_env(home, auth_env)
            with self.subTest(name, via="quorvel"):
                argv = [harness.exe(), "127.0.0.1", str(proxy_port), "127.0.0.1", str(dest_port)]
                result = qtest.run(argv + ([auth_file] if auth_file else []), env=env,
                                   timeout=30)
                self.assertEqual((result.returncode, result.stdout, result.stderr.decode()),
                                 (255, b"", message))
            with self.subTest(name, via="ssh"):
                # ssh holds quorvel's input open: that ssh ends at all shows that quorvel
                # ends by itself on the refusal (a hang is caught by the time-out).
                argv = field.ssh_argv(proxy_port, auth_file, dest_port)
                result = qtest.run(argv + [field.destination(), "echo never"], env=env,
                                   timeout=fieldkit.RUN_TIMEOUT)
                self.assertEqual(result.returncode, 255)
                self.assertEqual(result.stdout, b"")
                self.assertIn(message, result.stderr.decode())


if __name__ == "__main__":
    fieldkit.main()
