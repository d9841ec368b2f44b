"""What people do through the tunnel: remote commands, big files, git and rsync.

A test class mixes Workloads in and sets, in its setUpClass, `field` (a started
fieldkit.Field with sshd), `proxy_port`, and either `auth_file` or `auth_env`.
"""

import filecmp
import os
import shlex
import stat
import subprocess

import fieldkit
import qtest  # on the path through fieldkit

BIG_SIZE = 64 << 20


class Workloads:
    field = None
    proxy_port = None
    auth_file = None
    auth_env = None

    @classmethod
    def setUpClass(cls):
        cls.dir = cls.field.mkdir(cls.__name__)
        cls.home = cls.field.mkdir(cls.__name__, "home")
        cls.env = fieldkit.client_env(cls.home, cls.auth_env)

    # --- clients ----------------------------------------------------------

    def ssh_argv(self):
        return self.field.ssh_argv(self.proxy_port, self.auth_file)

    def ssh_command_text(self):
        """The ssh command as one shell text, for GIT_SSH_COMMAND, core.sshCommand and
        rsync -e, quoted as a user writes it: -o ProxyCommand="quorvel ... %h %p"."""
        argv = self.ssh_argv()
        i = argv.index("-o")
        proxy_command = argv[i + 1][len("ProxyCommand="):]
        if not all(plain_word(w) for w in proxy_command.split(" ")):
            return shlex.join(argv)  # a path that needs quoting of its own
        return " ".join([shlex.join(argv[:i]), '-o ProxyCommand="%s"' % proxy_command,
                         shlex.join(argv[i + 2:])])

    def ssh(self, remote_command, timeout=fieldkit.RUN_TIMEOUT, **kwargs):
        argv = self.ssh_argv() + [self.field.destination(), remote_command]
        return qtest.run(argv, timeout=timeout, env=self.env, **kwargs)

    def scp_argv(self):
        argv = self.ssh_argv()
        i = argv.index("-p")
        return ["scp", "-q", "-B"] + argv[1:i] + ["-P"] + argv[i + 1:]

    def remote(self, path):
        return "%s:%s" % (self.field.destination(), path)

    def check_ok(self, result, what):
        self.assertEqual(result.returncode, 0, "%s failed: %r\n%s" % (
            what, result.stderr.decode("utf-8", "replace"), self.field.logs()))

    def git(self, *args, cwd=None, env=None):
        result = qtest.run(["git"] + list(args), cwd=cwd, env=env or self.env,
                           timeout=fieldkit.RUN_TIMEOUT)
        self.check_ok(result, "git " + " ".join(args))
        return result.stdout.decode().strip()

    # --- the cases --------------------------------------------------------

    def test_remote_command(self):
        cases = [
            # remote command, standard input, standard output, exit status
            ("echo through the tunnel", None, b"through the tunnel\n", 0),
            ("tr a-z A-Z", b"quiet words\n", b"QUIET WORDS\n", 0),
            ("head -c 3; exit 7", b"abcdef", b"abc", 7),
            ("printf '\\000\\377\\r\\n'", None, b"\x00\xff\r\n", 0),
        ]
        for command, stdin, stdout, status in cases:
            with self.subTest(command=command):
                kwargs = {"stdin": stdin} if stdin is not None else {}
                result = self.ssh(command, **kwargs)
                self.assertEqual((result.stdout, result.returncode), (stdout, status),
                                 result.stderr)
                self.assertEqual(result.stderr, b"")

    def test_big_file_both_ways(self):
        local = os.path.join(self.dir, "big.bin")
        with open(local, "wb") as f:
            for _ in range(BIG_SIZE >> 20):
                f.write(os.urandom(1 << 20))
        want = fieldkit.sha256_file(local)
        copy = os.path.join(self.dir, "copy.bin")

        def cat_up():
            with open(local, "rb") as f:  # the remote cat ends at the end of input
                return self.ssh("cat > " + shlex.quote(copy), stdin=f)

        def cat_down():
            with open(copy, "wb") as f:
                return self.ssh("cat " + shlex.quote(local), stdout=f, stderr=subprocess.PIPE)

        def echo_both_ways():
            # Up and down at once: the remote cat sends every byte straight back.
            with open(local, "rb") as up, open(copy, "wb") as down:
                return self.ssh("cat", stdin=up, stdout=down, stderr=subprocess.PIPE)

        ways = [
            ("up with cat over ssh", cat_up),
            ("up with scp", lambda: qtest.run(
                self.scp_argv() + [local, self.remote(copy)], env=self.env, timeout=fieldkit.RUN_TIMEOUT)),
            ("down with scp", lambda: qtest.run(
                self.scp_argv() + [self.remote(local), copy], env=self.env, timeout=fieldkit.RUN_TIMEOUT)),
            ("down with cat over ssh", cat_down),
            ("both ways at once through a remote cat", echo_both_ways),
        ]
        try:
            for name, transfer in ways:
                with self.subTest(name):
                    if os.path.exists(copy):
                        os.unlink(copy)
                    self.check_ok(transfer(), name)
                    self.assertEqual(os.path.getsize(copy), BIG_SIZE)
                    self.assertEqual(fieldkit.sha256_file(copy), want)
        finally:
            for p in (local, copy):
                if os.path.exists(p):
                    os.unlink(p)

    def test_git_clone_and_push(self):
        fieldkit.require_tool("git")
        source = os.path.join(self.dir, "source")
        served = os.path.join(self.dir, "served.git")
        clone = os.path.join(self.dir, "clone")
        os.makedirs(source)
        self.git("init", "-q", "-b", "main", source)
        for i in range(3):
            with open(os.path.join(source, "file%d.txt" % i), "w") as f:
                f.write("line %d\n" % i * (i + 1))
            self.git("add", ".", cwd=source)
            self.git("commit", "-q", "-m", "change %d" % i, cwd=source)
        self.git("clone", "-q", "--bare", source, served)
        head = self.git("rev-parse", "HEAD", cwd=source)

        # Clone with GIT_SSH_COMMAND ...
        env = dict(self.env, GIT_SSH_COMMAND=self.ssh_command_text())
        url = "ssh://%s:%d%s" % (self.field.destination(), self.field.sshd.port, served)
        self.git("clone", "-q", url, clone, env=env)
        self.assertEqual(self.git("rev-parse", "HEAD", cwd=clone), head)
        self.assertTrue(filecmp.cmp(os.path.join(source, "file2.txt"),
                                    os.path.join(clone, "file2.txt"), shallow=False))

        # ... and push with core.sshCommand.
        self.git("config", "core.sshCommand", self.ssh_command_text(), cwd=clone)
        with open(os.path.join(clone, "pushed.txt"), "w") as f:
            f.write("pushed through the proxy\n")
        self.git("add", "pushed.txt", cwd=clone)
        self.git("commit", "-q", "-m", "pushed", cwd=clone)
        pushed = self.git("rev-parse", "HEAD", cwd=clone)
        self.git("push", "-q", "origin", "main", cwd=clone)
        self.assertEqual(self.git("--git-dir", served, "rev-parse", "main"), pushed)
        self.git("--git-dir", served, "fsck", "--no-progress")

    def test_rsync_tree(self):
        fieldkit.require_tool("rsync")
        tree = os.path.join(self.dir, "tree")
        there = os.path.join(self.dir, "there")
        back = os.path.join(self.dir, "back")
        os.makedirs(os.path.join(tree, "sub", "deeper"))
        files = {"a.txt": b"alpha\n", "sub/b.bin": os.urandom(300000),
                 "sub/deeper/c.sh": b"#!/bin/sh\necho c\n", "empty": b""}
        for name, data in files.items():
            with open(os.path.join(tree, name), "wb") as f:
                f.write(data)
        os.chmod(os.path.join(tree, "sub/deeper/c.sh"), 0o755)
        os.symlink("a.txt", os.path.join(tree, "link"))
        rsync = ["rsync", "-a", "--delete", "-e", self.ssh_command_text()]

        def push_and_compare():
            self.check_ok(qtest.run(rsync + [tree + "/", self.remote(there + "/")],
                                    env=self.env, timeout=fieldkit.RUN_TIMEOUT), "rsync push")
            self.assertEqual(tree_listing(there), tree_listing(tree))

        push_and_compare()
        # A second run after changes: the delta transfer and a deletion.
        with open(os.path.join(tree, "sub/b.bin"), "r+b") as f:
            f.seek(150000)
            f.write(b"changed in the middle")
        # Same size: a later time stamp makes rsync look at the content.
        st = os.stat(os.path.join(tree, "sub/b.bin"))
        os.utime(os.path.join(tree, "sub/b.bin"), (st.st_atime, st.st_mtime + 10))
        os.unlink(os.path.join(tree, "a.txt"))
        os.unlink(os.path.join(tree, "link"))
        push_and_compare()
        self.check_ok(qtest.run(rsync + [self.remote(there + "/"), back + "/"],
                                env=self.env, timeout=fieldkit.RUN_TIMEOUT), "rsync pull")
        self.assertEqual(tree_listing(back), tree_listing(tree))


def plain_word(word):
    return word != "" and all(c.isalnum() or c in "/._+-%:" for c in word)


def tree_listing(root):
    """Every entry under root: relative path, type, executable bit, size and content hash."""
    entries = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(dirnames + filenames):
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                entries.append((rel, "link", os.readlink(path)))
            elif stat.S_ISDIR(st.st_mode):
                entries.append((rel, "dir", None))
            else:
                entries.append((rel, "file", bool(st.st_mode & 0o100), st.st_size,
                                fieldkit.sha256_file(path)))
    return entries
