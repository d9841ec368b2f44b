"""The tunnel through a real HTTP proxy (tinyproxy) to a local echo server."""

import unittest

import harness
from harness import EchoServer, Tinyproxy, converse


class ThroughTinyproxy(unittest.TestCase):
    def test_conversation_through_the_tunnel(self):
        with Tinyproxy() as proxy, EchoServer() as dest:
            status, out, err = converse(["127.0.0.1", proxy.port, "127.0.0.1", dest.port],
                                        [b"one\n", b"two\n"])
        self.assertEqual((status, out, err), (0, b"echo: one\necho: two\n", b""))

    def test_basic_authentication(self):
        config = "BasicAuth alice s3cret"
        with Tinyproxy(config) as proxy, EchoServer() as dest:
            args = ["127.0.0.1", proxy.port, "127.0.0.1", dest.port]
            good = converse(args, [b"hi\n"], env={"QUORVEL_AUTH": "alice:s3cret"})
            wrong = converse(args, [b"hi\n"], env={"QUORVEL_AUTH": "alice:wrong"})
            missing = converse(args, [b"hi\n"])
        self.assertEqual(good, (0, b"echo: hi\n", b""))
        self.assertEqual(wrong, (255, b"", b"Proxy could not open connection to 127.0.0.1:  "
                                           b"Unauthorized\r\n"))
        self.assertEqual(missing, (255, b"", b"Proxy could not open connection to 127.0.0.1:  "
                                             b"Proxy Authentication Required\r\n"))


if __name__ == "__main__":
    harness.main()
