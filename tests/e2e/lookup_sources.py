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
       lookup_sources.py EXE SOURCE open|refused DIR ARCH [plain]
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
# Where each executable's C library looks for modules (i386's: libc6-i386's directory).
LIBRARIES = {"x86-64": "/usr/lib/x86_64-linux-gnu", "i386": "/usr/lib32"}
DEBIAN = {"x86-64": "amd64", "i386": "i386"}
TRIPLET = {"x86-64": "x86_64-linux-gnu", "i386": "i386-linux-gnu"}
SOCKETS = {"nscd": "/run/nscd/socket", "resolved": "/run/systemd/resolve/io.systemd.Resolve",
           "avahi": "/run/avahi-daemon/socket"}


def apt_get(arch, cache):
    """apt-get for arch's packages: the machine's own for x86-64; for another, with
    package lists of its own under cache (the machine's are left as they are)."""
    if arch == "x86-64":
        return ["apt-get"]
    lists = os.path.join(cache, "apt-lists")
    os.makedirs(os.path.join(lists, "partial"), exist_ok=True)
    os.makedirs(os.path.join(cache, "apt-cache", "archives", "partial"), exist_ok=True)
    command = ["apt-get", "-o", "Dir::State::Lists=" + lists,
               "-o", "Dir::Cache=" + os.path.join(cache, "apt-cache"),
               "-o", "APT::Architecture=" + DEBIAN[arch], "-o", "APT::Architectures::=" + DEBIAN[arch],
               "-o", "Acquire::Languages=none"]
    subprocess.run(command + ["update"], check=True, capture_output=True, timeout=10 * TIMEOUT)
    return command


def fetch_modules(cache, arch="x86-64"):
    """The packages' files for arch (x86-64, i386) under cache/root-ARCH, at the path
    the executable looks for modules (LIBRARIES), fetched (apt-get download) and
    unpacked the first time. Unpacked beside it and renamed into place, so that two
    tests fetching at once each find a whole tree."""
    root = os.path.join(cache, "root-" + arch)
    if os.path.isdir(root):
        return root
    os.makedirs(cache, exist_ok=True)
    into = tempfile.mkdtemp(prefix="fetch-", dir=cache)
    try:
        os.chmod(into, 0o777)  # apt-get's download user writes there
        apt = apt_get(arch, into)
        subprocess.run(apt + ["download"] + ["%s:%s" % (p, DEBIAN[arch]) for p in PACKAGES],
                       cwd=into, check=True, capture_output=True, timeout=10 * TIMEOUT)
        unpacked = os.path.join(into, "root")
        for deb in glob.glob(os.path.join(into, "*.deb")):
            subprocess.run(["dpkg-deb", "-x", deb, unpacked], check=True, timeout=TIMEOUT)
        # The packages name /lib and /usr/lib of their triplet: one directory, where
        # the executable looks.
        os.makedirs(unpacked + LIBRARIES[arch], exist_ok=True)
        for module in glob.glob(unpacked + "/lib/%s/*" % TRIPLET[arch]) + glob.glob(
                unpacked + "/usr/lib/%s/*" % TRIPLET[arch]):
            if os.path.dirname(module) != unpacked + LIBRARIES[arch]:
                shutil.move(module, unpacked + LIBRARIES[arch])
        try:
            os.rename(unpacked, root)
        except OSError:
            pass  # another fetch came first: the same files
    finally:
        shutil.rmtree(into, ignore_errors=True)
    return root


def executable_arch(exe):
    """x86-64 or i386, from the ELF header's machine; None for another machine."""
    return {62: "x86-64", 3: "i386"}.get(world.qtest.elf_machine(exe))


class AnsweredInPoll(world.UnixListener):
    """As world.UnixListener, but the connection ends only once the client waits for
    the answer in poll (systemd-resolved's client reads without waiting first)."""

    @staticmethod
    def before_closing(conn):
        pid = struct.unpack("3i", conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[0]
        try:
            world.qtest.wait_until(lambda: world.qtest.in_poll(pid), "the client to wait in poll")
        except AssertionError:
            pass


def refuse_unix_sockets():
    """From here on (in the child about to run the executable): socket(AF_UNIX) fails
    with EACCES, x86-64's socket and i386's (the direct call, which the executable's
    stand-in for socketcall makes)."""
    libc = ctypes.CDLL(None, use_errno=True)
    load, equals = 0x20, 0x15  # BPF_LD|BPF_W|BPF_ABS, BPF_JMP|BPF_JEQ|BPF_K
    arch, nr, arg0 = 4, 0, 16  # offsets in seccomp_data (arg0's low half)
    allow, refuse = 9, 10
    # (code, where to go when it holds, where when not, k), the places absolute.
    code = [(load, 0, 0, arch),
            (equals, 2, 4, 0xC000003E),      # x86-64?
            (load, 0, 0, nr), (equals, 7, allow, 41),       # x86-64's socket
            (equals, 5, allow, 0x40000003),  # i386?
            (load, 0, 0, nr), (equals, 7, allow, 359),      # i386's socket
            (load, 0, 0, arg0), (equals, refuse, allow, 1),  # AF_UNIX?
            (0x06, 0, 0, 0x7FFF0000),        # SECCOMP_RET_ALLOW
            (0x06, 0, 0, 0x00050000 | 13)]   # SECCOMP_RET_ERRNO | EACCES
    relative = [(c, t - i - 1 if c == equals else 0, f - i - 1 if c == equals else 0, k)
                for i, (c, t, f, k) in enumerate(code)]
    program = b"".join(struct.pack("HBBI", *c) for c in relative)
    buf = ctypes.create_string_buffer(program)
    fprog = struct.pack("HxxxxxxQ", len(code), ctypes.addressof(buf))
    fprog_buf = ctypes.create_string_buffer(fprog)
    if libc.prctl(38, 1, 0, 0, 0) or libc.prctl(22, 2, fprog_buf, 0, 0):
        os._exit(99)


def row(exe, source, unix_open, modules, arch, traced=True):
    """Inside the namespaces: one source, one state of socket(AF_UNIX), arch's modules."""
    world.loopback_up()
    if modules:
        libraries = LIBRARIES[arch]
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        "lowerdir=%s:%s" % (modules + libraries, libraries), libraries],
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


def run_row(exe, source, unix_open, modules, arch="x86-64", traced=True):
    """One row in new mount and network namespaces: what row() printed, or None and
    what the row said when it failed."""
    r = subprocess.run(["unshare", "--mount", "--net", sys.executable, os.path.abspath(__file__),
                        exe, source, "open" if unix_open else "refused", modules, arch]
                       + ([] if traced else ["plain"]), capture_output=True, timeout=4 * TIMEOUT)
    if r.returncode != 0:
        return None, r.stderr.decode(errors="replace")[-2000:]
    return json.loads(r.stdout.decode().splitlines()[-1]), ""


def table(exe):
    fetched = tempfile.mkdtemp(prefix="quorvel-nss-")
    try:
        arch = executable_arch(exe)
        modules = fetch_modules(fetched, arch)
        print("| source | socket(AF_UNIX) | tunnel (next source used) | modules loaded | "
              "UNIX connects | DNS queries | refused opens |")
        print("| --- | --- | --- | --- | --- | --- | --- |")
        for source in SOURCES:
            for unix_open in (True, False):
                seen, said = run_row(exe, source, unix_open, modules, arch)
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
        row(sys.argv[1], sys.argv[2], sys.argv[3] == "open", sys.argv[4], sys.argv[5],
            sys.argv[6:] != ["plain"])
