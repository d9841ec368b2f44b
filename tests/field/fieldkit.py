"""Real servers for the field tests on 127.0.0.1: sshd, squid, Apache httpd, git daemon
and tinyproxy (whose launcher, tests/lib/tinyproxy.py, the e2e suite shares).

Each server runs in the foreground from its own configuration in a temporary
directory, on a port picked here (again on another one when it was taken), and is
stopped by its PID. Every wait has a time-out and every loop is bounded. A server
or client program that is not installed skips the tests that need it, with its
name as the reason (qtest.require_tool; a failure under CI=true). The executable
under test is the first argument of the test script (harness.exe(), see main());
client programs run through qtest.run, in the scrubbed environment plus client_env.
"""

import hashlib
import os
import pwd
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
import qtest  # noqa: E402
from tinyproxy import Tinyproxy  # noqa: E402
from qtest import free_port, require_tool  # noqa: E402,F401

START_TIMEOUT = 30.0
STOP_TIMEOUT = 10.0
RUN_TIMEOUT = 120.0  # for a client program through the tunnel (qtest.run's timeout=)


def user_name():
    return pwd.getpwuid(os.getuid()).pw_name


def is_root():
    return os.getuid() == 0


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def write_file(path, text, mode=0o600):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


class Server:
    """One server process in the foreground, its output going to a log file."""

    def __init__(self, name, argv, log_path, port, ready, more_logs=()):
        self.name = name
        self.port = port
        self.log_path = log_path
        self.more_logs = more_logs
        with open(log_path, "ab") as log:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT, preexec_fn=qtest.die_with_parent)
        try:
            self._wait_ready(ready)
        except BaseException:
            self.stop()
            raise

    def _wait_ready(self, ready):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("%s exited with %s at start-up:\n%s"
                                   % (self.name, self.proc.returncode, self.log()))
            if ready(self.port):
                return
            time.sleep(0.05)
        raise RuntimeError("%s not ready after %.0f s:\n%s"
                           % (self.name, START_TIMEOUT, self.log()))

    def log(self):
        texts = []
        for path in (self.log_path,) + tuple(self.more_logs):
            try:
                with open(path, "rb") as f:
                    texts.append(f.read()[-4000:].decode("utf-8", "replace"))
            except OSError as e:
                texts.append("(no log %s: %s)" % (path, e))
        return "\n".join(texts)

    def stop(self):
        qtest.end_process(self.proc, STOP_TIMEOUT)


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1.0):
            return True
    except OSError:
        return False


def receive_line(s, limit=4096):
    """What socket s sends up to its first line feed, without the line end: bounded by
    limit bytes and by the end of the connection."""
    received = b""
    while b"\n" not in received and len(received) < limit:
        chunk = s.recv(limit)
        if not chunk:
            break
        received += chunk
    return received.split(b"\n")[0].rstrip(b"\r")


def greets_with_ssh(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1.0) as s:
            s.settimeout(2.0)
            return s.recv(64).startswith(b"SSH-2.0-")
    except OSError:
        return False


def accepts_and_logged(log_path, text):
    """Ready when the port accepts and the server's own log says it listens: another
    program that took the port in the meantime is not taken for the server."""
    def ready(port):
        try:
            with open(log_path, "rb") as f:
                logged = text.encode() in f.read()
        except OSError:
            return False
        return logged and accepts(port)
    return ready


def traversable_by_all(path):
    path = os.path.abspath(path)
    while True:
        if not os.stat(path).st_mode & 0o001:
            return False
        parent = os.path.dirname(path)
        if parent == path:
            return True
        path = parent


# Starts a server on a fresh port, again on another one if that port was taken.
start_on_free_port = qtest.on_free_port


class Field:
    """A temporary directory with the servers of one test script.

    Use as a context manager or call close(); servers are stopped in reverse order
    of their start, also when a later start fails.
    """

    def __init__(self):
        # Servers that drop privileges (squid started by root) must reach their files.
        base = tempfile.gettempdir()
        if not traversable_by_all(base):
            base = "/tmp"
        self.dir = tempfile.mkdtemp(prefix="quorvel-field-", dir=base)
        os.chmod(self.dir, 0o711)
        self.servers = []
        self.user = user_name()

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def mkdir(self, *parts, mode=0o700):
        p = self.path(*parts)
        os.makedirs(p, mode=mode, exist_ok=True)
        return p

    def close(self):
        while self.servers:
            self.servers.pop().stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def logs(self):
        return "\n".join("== %s log\n%s" % (s.name, s.log()) for s in self.servers)

    def _add(self, server):
        self.servers.append(server)
        return server

    # --- sshd -------------------------------------------------------------

    def start_sshd(self):
        sshd = require_tool("sshd")
        keygen = require_tool("ssh-keygen")
        require_tool("ssh")
        d = self.mkdir("sshd")
        # The clients log in over ssh as the user running the tests, whose shell runs
        # their commands: a system user without one (nologin) or without a home can't.
        me = pwd.getpwuid(os.getuid())
        if os.path.basename(me.pw_shell) in ("nologin", "false") or not os.path.isdir(me.pw_dir):
            raise unittest.SkipTest("ssh logs in as %s, who has no login shell or no home"
                                    % me.pw_name)
        if not os.path.isdir("/run/sshd"):
            if not is_root():
                raise unittest.SkipTest("sshd needs /run/sshd, which only root can create")
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        host_key = os.path.join(d, "host_ed25519")
        self.user_key = os.path.join(d, "user_ed25519")
        for key in (host_key, self.user_key):
            subprocess.run([keygen, "-q", "-t", "ed25519", "-N", "", "-C", "quorvel-field",
                            "-f", key], check=True, stdin=subprocess.DEVNULL, timeout=30)
        shutil.copy(self.user_key + ".pub", os.path.join(d, "authorized_keys"))
        with open(host_key + ".pub") as f:
            self._host_public = f.read().split()[:2]

        def start(port):
            config = write_file(os.path.join(d, "sshd_config"), "\n".join([
                "ListenAddress 127.0.0.1:%d" % port,
                "HostKey " + host_key,
                "PidFile " + os.path.join(d, "sshd.pid"),
                "AuthorizedKeysFile " + os.path.join(d, "authorized_keys"),
                "AllowUsers " + self.user,
                "PubkeyAuthentication yes",
                "PasswordAuthentication no",
                "KbdInteractiveAuthentication no",
                "PermitRootLogin prohibit-password",
                "UsePAM no",
                "StrictModes no",
                "UseDNS no",
                "PrintMotd no",
                "PrintLastLog no",
                "MaxStartups 64",
                "Subsystem sftp internal-sftp",
                # bash run by sshd reads the user's ~/.bashrc unless it is a nested
                # shell; a user's bashrc may print or do work (rehash a tool's shims,
                # racing with the other sessions): remote commands run without it.
                "SetEnv SHLVL=1",
                "LogLevel VERBOSE",
                ""]))
            return Server("sshd", [sshd, "-D", "-e", "-f", config],
                          os.path.join(d, "sshd.log"), port, greets_with_ssh)

        self.sshd = self._add(start_on_free_port(start))
        self.known_hosts = write_file(
            os.path.join(d, "known_hosts"),
            "[127.0.0.1]:%d %s\n" % (self.sshd.port, " ".join(self._host_public)))
        return self.sshd

    def ssh_argv(self, proxy_port, auth_file=None, ssh_port=None):
        """The ssh client command with quorvel as its ProxyCommand, up to the destination."""
        proxy_command = [harness.exe(), "127.0.0.1", str(proxy_port), "%h", "%p"]
        if auth_file:
            proxy_command.append(auth_file)
        proxy_command = qtest.emulated(proxy_command)
        return ["ssh", "-F", "/dev/null",
                "-o", "ProxyCommand=" + " ".join(shlex.quote(a) if "%" not in a else a
                                                 for a in proxy_command),
                "-o", "BatchMode=yes",
                "-o", "StrictHostKeyChecking=yes",
                "-o", "UserKnownHostsFile=" + self.known_hosts,
                "-o", "GlobalKnownHostsFile=/dev/null",
                "-o", "UpdateHostKeys=no",
                "-o", "IdentitiesOnly=yes",
                "-o", "IdentityAgent=none",
                "-i", self.user_key,
                "-p", str(ssh_port or self.sshd.port)]

    def destination(self):
        return "%s@127.0.0.1" % self.user

    # --- squid ------------------------------------------------------------

    def start_squid(self, users, connect_port):
        """Squid with Basic authentication for users ({name: password}); CONNECT is
        allowed to connect_port only."""
        squid = require_tool("squid")
        htpasswd = require_tool("htpasswd")
        d = self.mkdir("squid", mode=0o755)
        passwd = os.path.join(d, "passwd")
        for i, (name, password) in enumerate(users.items()):
            subprocess.run([htpasswd, "-b" + ("c" if i == 0 else ""), passwd, name, password],
                           check=True, capture_output=True, stdin=subprocess.DEVNULL, timeout=30)
        helper = squid_basic_helper()
        lines = []
        if is_root():
            # Squid started by root works as an unprivileged user: it must own its files.
            squid_user = "proxy" if has_user("proxy") else "nobody"
            lines.append("cache_effective_user " + squid_user)
            owner = pwd.getpwnam(squid_user)
            for p in (d, passwd):
                os.chown(p, owner.pw_uid, owner.pw_gid)

        def start(port):
            config = write_file(os.path.join(d, "squid.conf"), "\n".join(lines + [
                "http_port 127.0.0.1:%d" % port,
                "pid_filename " + os.path.join(d, "squid.pid"),
                "cache_log " + os.path.join(d, "cache.log"),
                "access_log stdio:" + os.path.join(d, "access.log"),
                "cache_store_log none",
                "coredump_dir " + d,
                "cache deny all",
                "cache_mem 1 MB",
                "shutdown_lifetime 0 seconds",
                "pinger_enable off",
                "netdb_filename none",
                "visible_hostname quorvel-field",
                # Every name here is an address; any lookup stays on this machine.
                "dns_nameservers 127.0.0.1",
                "auth_param basic program %s %s" % (helper, passwd),
                "auth_param basic children 2 startup=1 idle=1",
                "auth_param basic realm quorvel-field",
                "auth_param basic credentialsttl 1 second",
                "acl CONNECT method CONNECT",
                "acl allowed_port port %d" % connect_port,
                "acl authenticated proxy_auth REQUIRED",
                "http_access deny !CONNECT",
                "http_access deny !authenticated",
                "http_access allow allowed_port",
                "http_access deny all",
                ""]), mode=0o644)
            cache_log = os.path.join(d, "cache.log")
            ready = accepts_and_logged(cache_log, "local=127.0.0.1:%d " % port)
            return Server("squid", [squid, "-N", "-f", config], os.path.join(d, "squid.out"),
                          port, ready, more_logs=(cache_log,))

        self.squid = self._add(start_on_free_port(start))
        return self.squid

    # --- tinyproxy --------------------------------------------------------

    def start_tinyproxy(self):
        self.tinyproxy = self._add(Tinyproxy(directory=self.mkdir("tinyproxy")))
        return self.tinyproxy

    # --- Apache httpd -----------------------------------------------------

    def start_apache(self, name, connect_port, users=None):
        """Apache httpd as a forward proxy (mod_proxy, mod_proxy_connect) in one process
        in the foreground (-X), CONNECT allowed to connect_port only; with users
        ({name: password}), Basic authentication inside its <Proxy *> block. The
        server is kept as self.<name>."""
        exe = require_tool("apache2")
        modules = "/usr/lib/apache2/modules"
        d = self.mkdir(name, mode=0o755)
        lines = ["LoadModule %s_module %s/mod_%s.so" % (m, modules, m) for m in (
            "mpm_event", "authn_core", "authn_file", "authz_core", "authz_user",
            "auth_basic", "proxy", "proxy_connect")]
        auth = ["Require all granted"]
        if users:
            passwd = os.path.join(d, "passwd")
            for i, (user, password) in enumerate(users.items()):
                subprocess.run(["htpasswd", "-b" + ("c" if i == 0 else ""), passwd, user,
                                password], check=True, capture_output=True,
                               stdin=subprocess.DEVNULL, timeout=30)
            os.chmod(passwd, 0o644)
            auth = ["AuthType Basic", "AuthName quorvel-field", "AuthBasicProvider file",
                    "AuthUserFile " + passwd, "Require valid-user"]
        if is_root():
            # Started by root, the server works as an unprivileged user.
            owner = pwd.getpwnam("www-data" if has_user("www-data") else "nobody")
            lines += ["User " + owner.pw_name, "Group #%d" % owner.pw_gid]
        error_log = os.path.join(d, "error.log")
        pid_file = os.path.join(d, "httpd.pid")

        def ready(port):
            # The pid file is written once the port is bound (in -X nothing is logged).
            return os.path.exists(pid_file) and accepts(port)

        def start(port):
            if os.path.exists(pid_file):
                os.unlink(pid_file)
            config = write_file(os.path.join(d, "httpd.conf"), "\n".join(lines + [
                "ServerRoot " + d,
                "ServerName 127.0.0.1",
                "Listen 127.0.0.1:%d" % port,
                "PidFile " + pid_file,
                "DefaultRuntimeDir " + d,
                "Mutex file:%s default" % d,
                "ErrorLog " + error_log,
                "LogLevel notice proxy:info",
                "Timeout 300",
                "ProxyRequests On",
                "AllowCONNECT %d" % connect_port,
                "<Proxy *>"] + ["    " + a for a in auth] + [
                "</Proxy>",
                ""]), mode=0o644)
            return Server(name, [exe, "-X", "-f", config], os.path.join(d, "httpd.out"),
                          port, ready, more_logs=(error_log,))

        server = self._add(start_on_free_port(start))
        setattr(self, name, server)
        return server

    # --- git daemon -------------------------------------------------------

    def start_git_daemon(self, base):
        """git's own protocol (git://) serving the repositories under base."""
        git = require_tool("git")
        d = self.mkdir("git-daemon")

        log = os.path.join(d, "git-daemon.log")

        def start(port):
            return Server("git daemon", [
                git, "daemon", "--listen=127.0.0.1", "--port=%d" % port, "--reuseaddr",
                "--export-all", "--informative-errors", "--verbose",
                "--base-path=" + base, base], log, port, accepts_and_logged(log, "Ready"))

        self.git_daemon = self._add(start_on_free_port(start))
        return self.git_daemon


def has_user(name):
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


def squid_basic_helper():
    for p in ("/usr/lib/squid/basic_ncsa_auth", "/usr/lib/squid3/basic_ncsa_auth"):
        if os.access(p, os.X_OK):
            return p
    out = subprocess.run(["dpkg", "-L", "squid"], capture_output=True, text=True,
                         stdin=subprocess.DEVNULL, timeout=30).stdout
    for line in out.splitlines():
        if line.endswith("/basic_ncsa_auth"):
            return line
    raise RuntimeError("squid's basic_ncsa_auth helper not found")


def client_env(home, auth=None):
    """The variables for ssh, git and rsync, as qtest.run's env= (over the scrubbed
    environment): no agent, no user configuration, and QUORVEL_AUTH only when given."""
    env = dict.fromkeys(("SSH_AUTH_SOCK", "GIT_SSH", "GIT_SSH_COMMAND", "GIT_DIR",
                         "GIT_WORK_TREE"))  # None: removed
    env.update({"HOME": home, "LC_ALL": "C", "GIT_CONFIG_NOSYSTEM": "1",
                "GIT_AUTHOR_NAME": "Field Test", "GIT_AUTHOR_EMAIL": "field@example.org",
                "GIT_COMMITTER_NAME": "Field Test", "GIT_COMMITTER_EMAIL": "field@example.org"})
    if auth is not None:
        env["QUORVEL_AUTH"] = auth
    return env


def main():
    harness.take_executable_argument()
    qtest.main()
