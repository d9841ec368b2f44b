"""What each hosts: source Debian ships does in the executable's lookup, and whether the
lookup goes on to the next source: the table in docs/security.md, run by hand; its rows
are run by tests/e2e/test_lookup_modules.py and tests/e2e/test_table_use.py. Needs root,
unshare, strace and apt-get (which fetches, never installs, the modules: libnss-mdns,
libnss-resolve, libnss-myhostname, libnss-systemd; the tests keep them in the build
directory).

    python3 tests/e2e/lookup_sources.py build/quorvel

Each row runs in new mount and network namespaces of its own (as tests/e2e/lookup_world.py
does): the fetched modules on an overlay over the library directory, a tmpfs over /run
with a fake socket for nscd, systemd-resolved and avahi that accepts and closes each
connection (systemd-resolved's once its client waits for the answer in poll),
nsswitch.conf "hosts: SOURCE files" and the name in the hosts file, so that
the tunnel opens only if the lookup goes past SOURCE. Each source is tried twice: with
socket(AF_UNIX) open to it, and with socket(AF_UNIX) failing with EACCES (a filter of
this script's, as the lookup has where Landlock can't confine UNIX connects). strace
records the lookup's UNIX connects and refused opens.

Usage: lookup_sources.py EXE                            the table, in Markdown
       lookup_sources.py EXE SOURCE open|refused DIR [plain]
                one row inside the namespaces (internal; plain: EXE runs without this
                script's strace, as a caller's wrapper that traces it)
"""

import ctypes
import glob
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lookup_world as world  # noqa: E402
from harness import TIMEOUT, FakeProxy  # noqa: E402

NAME = "quorvel-proxy.local"  # a name the mdns sources take up, in the hosts file
SOURCES = ["files", "dns", "myhostname", "mdns4_minimal", "mdns4", "mdns", "resolve",
           "systemd"]
PACKAGES = ["libnss-mdns", "libnss-resolve", "libnss-myhostname", "libnss-systemd"]
LIBRARIES = "/usr/lib/x86_64-linux-gnu"
SOCKETS = {"nscd": "/run/nscd/socket", "resolved": "/run/systemd/resolve/io.systemd.Resolve",
           "avahi": "/run/avahi-daemon/socket"}


def fetch_modules(cache):
    """The packages' files under cache/root, fetched (apt-get download) and unpacked the
    first time. Unpacked beside it and renamed into place, so that two tests fetching
    at once each find a whole tree."""
    root = os.path.join(cache, "root")
    if os.path.isdir(root):
        return root
    os.makedirs(cache, exist_ok=True)
    into = tempfile.mkdtemp(prefix="fetch-", dir=cache)
    try:
        os.chmod(into, 0o777)  # apt-get's download user writes there
        subprocess.run(["apt-get", "download", *PACKAGES], cwd=into, check=True,
                       capture_output=True, timeout=10 * TIMEOUT)
        unpacked = os.path.join(into, "root")
        for deb in glob.glob(os.path.join(into, "*.deb")):
            subprocess.run(["dpkg-deb", "-x", deb, unpacked], check=True, timeout=TIMEOUT)
        # Some packages still name /lib, which is /usr/lib on a merged system: one directory.
        os.makedirs(unpacked + LIBRARIES, exist_ok=True)
        for module in glob.glob(unpacked + "/lib/x86_64-linux-gnu/*"):
            shutil.move(module, unpacked + LIBRARIES)
        try:
            os.rename(unpacked, root)
        except OSError:
            pass  # another fetch came first: the same files
    finally:
        shutil.rmtree(into, ignore_errors=True)
    return root


class AnsweredInPoll(world.UnixListener):
    """As world.UnixListener, but the connection ends only once the client waits for
    the answer in poll (systemd-resolved's client reads without waiting first)."""

    @staticmethod
    def take_request(conn):
        with conn:
            conn.settimeout(TIMEOUT)
            try:
                conn.recv(4096)
                pid = struct.unpack("3i", conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[0]
                world.qtest.wait_until(lambda: world.qtest.in_poll(pid), "the client to wait in poll")
            except (OSError, AssertionError):
                pass


def refuse_unix_sockets():
    """From here on (in the child about to run the executable): socket(AF_UNIX) fails
    with EACCES. x86-64 only."""
    libc = ctypes.CDLL(None, use_errno=True)
    ld_nr, ld_arg0 = 0x20, 0x20  # BPF_LD|BPF_W|BPF_ABS
    code = [(ld_nr, 0, 0, 0), (0x15, 0, 3, 41),          # nr == socket?
            (ld_arg0, 0, 0, 16), (0x15, 0, 1, 1),         # args[0] (low half) == AF_UNIX?
            (0x06, 0, 0, 0x00050000 | 13),                # SECCOMP_RET_ERRNO | EACCES
            (0x06, 0, 0, 0x7fff0000)]                     # SECCOMP_RET_ALLOW
    program = b"".join(struct.pack("HBBI", *c) for c in code)
    buf = ctypes.create_string_buffer(program)
    fprog = struct.pack("HxxxxxxQ", len(code), ctypes.addressof(buf))
    fprog_buf = ctypes.create_string_buffer(fprog)
    if libc.prctl(38, 1, 0, 0, 0) or libc.prctl(22, 2, fprog_buf, 0, 0):
        os._exit(99)


def row(exe, source, unix_open, modules, traced=True):
    """Inside the namespaces: one source, one state of socket(AF_UNIX)."""
    world.loopback_up()
    if modules:
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        "lowerdir=%s:%s" % (modules + LIBRARIES, LIBRARIES), LIBRARIES],
                       check=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/run"], check=True)
    listeners = {}
    for name, path in SOCKETS.items():
        os.makedirs(os.path.dirname(path), 0o755, exist_ok=True)
        listeners[name] = (AnsweredInPoll if name == "resolved" else world.UnixListener)(path)
    directory = tempfile.mkdtemp(prefix="quorvel-sources-")
    os.chmod(directory, 0o755)
    try:
        world.bind_mount(directory, "/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 %s\n" % NAME)
        world.bind_mount(directory, "/etc/nsswitch.conf", "hosts: %s files\n" % source)
        world.bind_mount(directory, "/etc/resolv.conf",
                         "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n")
        dns = world.Dns("answer")
        proxy = FakeProxy(world.proxy_script)
        trace = os.path.join(directory, "trace")
        strace = ["strace", "-f", "-qq", "-e", "trace=socket,connect,openat", "-o", trace]
        r = subprocess.run((strace if traced else []) + [exe, NAME, str(proxy.port), "dest.example", "22"],
                           input=b"ping\n", capture_output=True, timeout=TIMEOUT,
                           preexec_fn=None if unix_open else refuse_unix_sockets)
        calls = ""
        if traced:
            with open(trace) as f:
                calls = f.read()
        if os.environ.get("QUORVEL_SOURCES_TRACE"):  # the whole trace, for a row by hand
            sys.stderr.write(calls + r.stderr.decode(errors="replace") + "status %d\n" % r.returncode)
        print(json.dumps({
            "tunnel": r.returncode == 0 and r.stdout == b"ping\n",
            "status": r.returncode, "stdout": r.stdout.decode(errors="replace"),
            "stderr": r.stderr.decode(errors="replace"),
            "dns_queries": dns.queries + dns.tcp_queries,
            "accepted": {n: l.accepted for n, l in listeners.items() if l.accepted},
            "unix_connects": sorted(set(re.findall(
                r'connect\(\d+, \{sa_family=AF_UNIX, sun_path="([^"]+)"\}, \d+\) = (-?\d+(?: \w+)?)',
                calls))),
            "unix_sockets_refused": len(re.findall(r"socket\(AF_UNIX.*= -1 EACCES", calls)),
            "modules": sorted(set(re.findall(r'openat\(\w+, "[^"]*/libnss_(\w+)\.so[^"]*".*= \d+', calls))),
            "refused_opens": sorted(set(re.findall(r'openat\(\w+, "([^"]+)".*= -1 EACCES', calls))),
        }))
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def run_row(exe, source, unix_open, modules, traced=True):
    """One row in new mount and network namespaces: what row() printed, or None and
    what the row said when it failed."""
    r = subprocess.run(["unshare", "--mount", "--net", sys.executable, os.path.abspath(__file__),
                        exe, source, "open" if unix_open else "refused", modules]
                       + ([] if traced else ["plain"]), capture_output=True, timeout=4 * TIMEOUT)
    if r.returncode != 0:
        return None, r.stderr.decode(errors="replace")[-2000:]
    return json.loads(r.stdout.decode().splitlines()[-1]), ""


def table(exe):
    fetched = tempfile.mkdtemp(prefix="quorvel-nss-")
    try:
        modules = fetch_modules(fetched)
        print("| source | socket(AF_UNIX) | tunnel (next source used) | modules loaded | "
              "UNIX connects | DNS queries | refused opens |")
        print("| --- | --- | --- | --- | --- | --- | --- |")
        for source in SOURCES:
            for unix_open in (True, False):
                seen, said = run_row(exe, source, unix_open, modules)
                if seen is None:
                    print("| %s | %s | row failed: %s |" % (source, unix_open, said[-300:]))
                    continue
                connects = ", ".join("%s = %s" % tuple(c) for c in seen["unix_connects"]) or "none"
                if seen["unix_sockets_refused"]:
                    connects += " (%d socket() refused)" % seen["unix_sockets_refused"]
                print("| `%s` | %s | %s | %s | %s | %d | %s |" % (
                    source, "open" if unix_open else "EACCES",
                    "yes" if seen["tunnel"] else "no: " + seen["stderr"].strip(),
                    ", ".join(seen["modules"]) or "none", connects, seen["dns_queries"], ", ".join(seen["refused_opens"]) or "none"))
    finally:
        shutil.rmtree(fetched, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) == 2:
        table(os.path.abspath(sys.argv[1]))
    else:
        row(sys.argv[1], sys.argv[2], sys.argv[3] == "open", sys.argv[4], sys.argv[5:] != ["plain"])
