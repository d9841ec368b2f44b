"""ssh, scp, git and rsync with quorvel as ssh's ProxyCommand through tinyproxy,
which asks for no credentials. Usage: python3 tinyproxy_test.py EXECUTABLE"""

import unittest

import fieldkit
from workloads import Workloads

field = None


def setUpModule():
    global field
    field = fieldkit.Field()
    try:
        field.start_sshd()
        field.start_tinyproxy()
    except BaseException:
        field.close()
        raise


def tearDownModule():
    field.close()


class ThroughTinyproxy(Workloads, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.field = field
        cls.proxy_port = field.tinyproxy.port
        super().setUpClass()


if __name__ == "__main__":
    fieldkit.main()
