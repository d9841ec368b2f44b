"""ssh, scp, git and rsync with quorvel as ssh's ProxyCommand through tinyproxy,
which asks for no credentials. Usage: python3 tinyproxy_test.py EXECUTABLE"""

import os
import shlex
import unittest

import fieldkit
import harness  # fieldkit puts it, and qtest, on the path
import qtest
from workloads import Workloads

field = None


def setUpModule():
    global field
    field = fieldkit.Field()
    try:
        field.start_sshd()
        field.start_tinyproxy()
        if fieldkit.qtest.find_tool("git"):  # else the git tests skip, naming it
            field.start_git_daemon(field.mkdir("git-served"))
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


class GitProtocolThroughTinyproxy(unittest.TestCase):
    """git:// with GIT_PROXY_COMMAND naming a two-line script around quorvel.

    A clone with protocol version 0 only: a push, and a fetch in version 2, end
    their output before the server's answer has come, and tinyproxy (squid too)
    then ends the whole tunnel instead of passing the half-close on.
    """

    def test_clone(self):
        fieldkit.require_tool("git")
        home = field.mkdir("git-protocol-home")
        script = fieldkit.write_file(os.path.join(home, "git-via-proxy"), (
            '#!/bin/sh\nexec %s 127.0.0.1 %d "$1" "$2"\n'
            % (shlex.join(qtest.emulated([harness.exe()])), field.tinyproxy.port)), mode=0o755)
        env = dict(fieldkit.client_env(home), GIT_PROXY_COMMAND=script)

        def git(*args, cwd=None):
            result = qtest.run(["git"] + list(args), cwd=cwd, env=env, timeout=fieldkit.RUN_TIMEOUT)
            self.assertEqual(result.returncode, 0, "git %s: %r\n%s" % (
                " ".join(args), result.stderr.decode("utf-8", "replace"), field.logs()))
            return result.stdout.decode().strip()

        source = os.path.join(home, "source")
        clone = os.path.join(home, "clone")
        git("init", "-q", "-b", "main", source)
        for i in range(3):
            with open(os.path.join(source, "file%d" % i), "wb") as f:
                f.write(os.urandom(100000))
            git("add", ".", cwd=source)
            git("commit", "-q", "-m", "change %d" % i, cwd=source)
        git("clone", "-q", "--bare", source,
            os.path.join(field.path("git-served"), "project.git"))

        # The host name is the proxy's business: only the proxy resolves it.
        url = "git://localhost:%d/project.git" % field.git_daemon.port
        git("-c", "protocol.version=0", "clone", "-q", url, clone)
        self.assertEqual(git("rev-parse", "HEAD", cwd=clone),
                         git("rev-parse", "HEAD", cwd=source))
        git("fsck", "--no-progress", cwd=clone)


if __name__ == "__main__":
    fieldkit.main()
