"""A world of its own for one name lookup, run by test_landlock.py and test_lookup.py
in new mount and network namespaces (unshare --mount --net, as root): the loopback
interface, a bind-mounted nsswitch.conf, hosts and resolv.conf, a tiny DNS server on
127.0.0.1:53 (UDP and TCP), the harness's fake proxy, echoing, and the executable looking the
proxy's name up. Prints what happened as JSON.

Usage: lookup_world.py EXE SCENARIO [GDB]
  files    the name is in the hosts file
  dns      the name is answered over UDP
  dns-tcp  the UDP answer is truncated, the full one comes over TCP
  dns6, dns6-tcp  the same from a name server on ::1
  module   a module of the C library's is loaded first (hesiod, which has no hosts),
           then the hosts file answers
  stopped  the lookup is stopped and continued while it waits for its answer
  nscd     the name is in the hosts file, and an nscd socket listens (a tmpfs on
           /run), accepting and closing: the lookup tries it, then the file
  held     the query is never answered: while the executable waits in the lookup,
           gdb injects calls into the process that asked (GDB is the path of gdb),
           one process each
  inspect  the query is never answered: the process that asked as it waits (its ids,
           capabilities, descriptors, filter, and whether its memory holds the
           credentials, from an auth file and from QUORVEL_AUTH), then whether it
           ends when the main process is killed
"""

import base64
import fcntl
import glob
import json
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import TIMEOUT, FakeProxy, echo, memory_holding, read_request  # noqa: E402
import qtest  # noqa: E402  (harness puts tests/lib on the path)

NAME = b"proxy.lookup.test"
SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1


def loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH22x", b"lo", 0)
        flags = struct.unpack("16sH22x", fcntl.ioctl(s, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH22x", b"lo", flags | IFF_UP))


def bind_mount(directory, name, content):
    path = os.path.join(directory, os.path.basename(name))
    with open(path, "w") as f:
        f.write(content)
    subprocess.run(["mount", "--bind", path, name], check=True)


def question(query):
    """(name, type, end of the question) of a DNS query."""
    at, labels = 12, []
    while query[at]:
        labels.append(query[at + 1:at + 1 + query[at]])
        at += 1 + query[at]
    qtype = struct.unpack("!H", query[at + 1:at + 3])[0]
    return b".".join(labels), qtype, at + 5


def answer(query, truncated=False):
    name, qtype, end = question(query)
    found = name == NAME and qtype == 1 and not truncated
    flags = 0x8380 if truncated else (0x8180 if found else 0x8183)
    header = query[:2] + struct.pack("!HHHHH", flags, 1, int(found), 0, 0)
    record = struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton("127.0.0.1")
    return header + query[12:end] + (record if found else b"")


class Dns:
    """Answers on port 53 of address (127.0.0.1, or ::1); mode "answer", "truncate"
    (UDP) or "hold"."""

    def __init__(self, mode, address="127.0.0.1"):
        self.mode, self.queries, self.tcp_queries = mode, 0, 0
        self.peer_port = None
        self.queried = threading.Event()
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        self.udp = socket.socket(family, socket.SOCK_DGRAM)
        self.udp.bind((address, 53))
        self.tcp = socket.socket(family)
        self.tcp.bind((address, 53))
        self.tcp.listen(4)
        for target in (self.serve_udp, self.serve_tcp):
            threading.Thread(target=target, daemon=True).start()

    def serve_udp(self):
        while True:
            query, peer = self.udp.recvfrom(512)
            self.peer_port = peer[1]
            self.queries += 1
            self.held = (query, peer)
            self.queried.set()
            if self.mode != "hold":
                self.udp.sendto(answer(query, self.mode == "truncate"), peer)

    def answer_held(self):
        query, peer = self.held
        self.udp.sendto(answer(query), peer)

    def serve_tcp(self):
        while True:
            conn, _ = self.tcp.accept()
            with conn:
                conn.settimeout(TIMEOUT)
                size = struct.unpack("!H", conn.recv(2, socket.MSG_WAITALL))[0]
                query = conn.recv(size, socket.MSG_WAITALL)
                self.tcp_queries += 1
                reply = answer(query)
                conn.sendall(struct.pack("!H", len(reply)) + reply)


class UnixListener:
    """Accepts on a UNIX socket by path, counting; takes what a client sends first (a
    request), then closes, as a service that has no answer: the client meets the end of
    the connection on its read, not on its write."""

    def __init__(self, path):
        self.accepted = 0
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        os.chmod(path, 0o666)  # the lookup may run as nobody
        self.listener.listen(16)
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            conn, _ = self.listener.accept()
            self.accepted += 1
            threading.Thread(target=self.take_request, args=(conn,), daemon=True).start()

    def take_request(self, conn):
        with conn:
            conn.settimeout(TIMEOUT)
            try:
                conn.recv(4096)
                self.before_closing(conn)
            except OSError:
                pass

    @staticmethod
    def before_closing(conn):
        """What the service does between the request and the end: nothing here."""


def fake_nscd():
    """An nscd socket where the C library's client looks for one, on a tmpfs of this
    mount namespace over /run."""
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/run"], check=True)
    os.mkdir("/run/nscd", 0o755)
    return UnixListener("/run/nscd/socket")


def udp_owner(port):
    """The process holding the UDP socket bound to port in this network namespace: the
    one that made the query. None when it can't be found."""
    inodes = set()
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if int(fields[1].rsplit(":", 1)[1], 16) == port:
                    inodes.add("socket:[%s]" % fields[9])
    for fd in glob.glob("/proc/[0-9]*/fd/*"):
        try:
            if os.readlink(fd) in inodes:
                return int(fd.split("/")[2])
        except OSError:
            continue
    return None


def proxy_script(conn, proxy):
    read_request(conn, proxy)
    conn.sendall(b"HTTP/1.0 200 OK\r\n\r\n")
    echo(conn)


def tunnel(exe, proxy):
    r = subprocess.run(qtest.emulated([exe, NAME.decode(), str(proxy.port), "dest.example", "22"]),
                       input=b"ping\n", capture_output=True, timeout=TIMEOUT)
    return {"status": r.returncode, "stdout": r.stdout.decode(errors="replace"),
            "stderr": r.stderr.decode(errors="replace"),
            "request": b"".join(proxy.requests).decode(errors="replace")}


def stopped_while_asking(exe, proxy, dns):
    """A tunnel whose lookup is stopped and continued while it waits for the held
    answer (its wait has a time-out: the kernel restarts it), then answered."""
    p = subprocess.Popen(qtest.emulated([exe, NAME.decode(), str(proxy.port), "dest.example", "22"]),
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        if not dns.queried.wait(TIMEOUT):
            return {"error": "no query"}
        asking = udp_owner(dns.peer_port)
        if asking is None:
            return {"error": "no process holds the query's socket"}
        qtest.wait_until(lambda: qtest.in_poll(asking), "the lookup to wait for its answer")
        os.kill(asking, signal.SIGSTOP)
        qtest.wait_until(lambda: qtest.stopped(asking), "the lookup to stop")
        os.kill(asking, signal.SIGCONT)
        dns.answer_held()
        out, err = p.communicate(b"ping\n", timeout=TIMEOUT)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait(TIMEOUT)
    return {"status": p.returncode, "stdout": out.decode(errors="replace"),
            "stderr": err.decode(errors="replace"),
            "request": b"".join(proxy.requests).decode(errors="replace")}


def sockaddr_commands(port):
    """gdb commands that leave a sockaddr_in for 127.0.0.1:port at $a."""
    return ["set $a = (char*)malloc(16)", "set $m = (void*)memset($a, 0, 16)",
            "set *(short*)$a = 2", "set *(unsigned short*)($a + 2) = %d" % socket.htons(port),
            "set *(unsigned int*)($a + 4) = 0x0100007f"]


def is_i386(exe):
    """Whether the executable is 32-bit (its ELF class)."""
    with open(exe, "rb") as f:
        return f.read(5)[4] == 1


# System call numbers (x86-64, i386) of the calls injected by number.
NUMBERS = {"kill": (62, 37), "keyctl": (250, 288), "clone": (56, 120), "io_uring_setup": (425, 425),
           "fchmodat": (268, 306), "prctl": (157, 172), "ioctl": (16, 54)}
KEYCTL_READ, KEY_SPEC_SESSION_KEYRING = 11, -3
CLONE_NEWUSER_NEWNET = 0x10000000 | 0x40000000
PR_SET_DUMPABLE, TIOCSTI = 4, 0x5412
AF_INET, AF_NETLINK, AF_PACKET = 2, 16, 17
SOCK_STREAM, SOCK_RAW = 1, 3
IPPROTO_MPTCP, ETH_P_ALL_BE = 262, 0x0300


def unix_sockaddr_commands(path):
    """gdb commands that leave a sockaddr_un for path at $u."""
    return ["set $u = (char*)malloc(110)", "set $m = (void*)memset($u, 0, 110)",
            "set *(short*)$u = 1", 'set $m = (void*)memcpy($u + 2, "%s", %d)' % (path, len(path))]


def injections(exe, directory, elsewhere, udp_elsewhere, agent_path):
    other = os.path.join(directory, "other-file")
    with open(other, "w") as f:
        f.write("not for the lookup\n")
    os.chmod(other, 0o644)
    made = os.path.join(directory, "made-by-open")
    number = {name: pair[1 if is_i386(exe) else 0] for name, pair in NUMBERS.items()}

    def syscall(name, *args):
        return "print (long)syscall(%s)" % ", ".join(str(a) for a in (number[name],) + args)

    return {
        "read another file": ['print (int)open("%s", 0)' % other],
        "make a file": ['print (int)open("%s", 65, 0600)' % made],
        # The socket is made ($1, a descriptor, of the kinds the resolver makes); the
        # connect is what is refused ($2).
        "connect elsewhere": ["print $s = (int)socket(2, 0x80001, 0)"] + sockaddr_commands(elsewhere.port)
                             + ["print (int)connect($s, $a, 16)"],
        "send UDP elsewhere": ["print $s = (int)socket(2, 0x80802, 0)"] + sockaddr_commands(udp_elsewhere)
                              + ['print (int)sendto($s, "credentials", 11, 0, $a, 16)'],
        # A socket file of the user's, as an agent's is.
        "connect to a UNIX socket by path": ["print $s = (int)socket(1, 1, 0)"]
                                            + unix_sockaddr_commands(agent_path)
                                            + ["print (int)connect($s, $u, 110)"],
        # The program has no kill() of its own to call: the call by its number.
        "signal another process": [syscall("kill", os.getpid(), 0)],
        "run a program": ['print (int)execve("/bin/true", 0, 0)'],
        "keyring read": ["set $k = (char*)malloc(64)",
                         syscall("keyctl", KEYCTL_READ, KEY_SPEC_SESSION_KEYRING, "$k", 64)],
        "connect UDP elsewhere, then send": ["print $s = (int)socket(2, 0x80802, 0)"]
                                            + sockaddr_commands(udp_elsewhere)
                                            + ["print (int)connect($s, $a, 16)",
                                               'print (long)sendto($s, "x", 1, 0, 0, 0)'],
        "MPTCP": ["print (int)socket(%d, %d, %d)" % (AF_INET, SOCK_STREAM, IPPROTO_MPTCP)],
        "clone": [syscall("clone", CLONE_NEWUSER_NEWNET | signal.SIGCHLD, 0, 0, 0, 0)],
        "io_uring": ["set $p = (char*)calloc(1, 120)", syscall("io_uring_setup", 8, "$p")],
        "chmod": [syscall("fchmodat", -100, '"%s"' % other, 0o777, 0)],
        "PR_SET_DUMPABLE": [syscall("prctl", PR_SET_DUMPABLE, 1, 0, 0, 0)],
        "TIOCSTI": [syscall("ioctl", 0, TIOCSTI, '"x"')],
        "netlink": ["print (int)socket(%d, %d, 0)" % (AF_NETLINK, SOCK_RAW)],
        "packet": ["print (int)socket(%d, %d, %d)" % (AF_PACKET, SOCK_RAW, ETH_P_ALL_BE)],
    }, made, other


def held_run(exe, proxy, dns, extra_args=(), env=None):
    """Starts the executable and waits for its query; returns (process, the id of the
    process that asked, None if there is none)."""
    dns.queried.clear()
    p = subprocess.Popen([exe, NAME.decode(), str(proxy.port), "dest.example", "22", *extra_args],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=env)
    if not dns.queried.wait(TIMEOUT):
        return p, None
    return p, udp_owner(dns.peer_port)


def end(p):
    if p.poll() is None:
        p.kill()
    p.wait(TIMEOUT)


def inject(exe, gdb, proxy, dns, commands):
    """Starts the executable, waits for its query, runs commands with gdb in the process
    that asked. "alive": the main process outlived them; "stderr": what it said."""
    p, asking = held_run(exe, proxy, dns)
    try:
        if asking is None:
            return {"error": "no query, or no process holds the query's socket"}
        # SIGSYS goes to the process's handler: the one that makes socketcall's direct
        # call in its place on i386, and answers with a refusal.
        argv = [gdb, "-nx", "-batch", "-p", str(asking), "-ex", "handle SIGSYS nostop noprint pass"]
        for c in commands:
            argv += ["-ex", c]
        g = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=4 * TIMEOUT)
        # A refused call ends the lookup's process in the call (its handler answers
        # with the refusal), and the main process then reports it and ends. A call that
        # returned leaves both waiting.
        if b"exited" in g.stdout + g.stderr:
            try:
                p.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                pass
        alive = p.poll() is None
    finally:
        end(p)
    out = g.stdout.decode(errors="replace")
    return {"printed": [l.split(" = ", 1)[1] for l in out.splitlines()
                        if l.startswith("$") and " = " in l],
            "alive": alive, "stderr": p.stderr.read().decode(errors="replace"),
            "gdb": out[-2000:] + g.stderr.decode(errors="replace")[-2000:]}


def status_fields(pid):
    with open("/proc/%d/status" % pid) as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def descriptors(pid):
    """{descriptor: what it is open on} of process pid."""
    where = "/proc/%d/fd" % pid
    return {int(fd): os.readlink(os.path.join(where, fd)) for fd in os.listdir(where)}


def gone_with_the_main_process(p, asking):
    """Kills the main process (by its id) and waits, bounded, for the one that asked to
    end."""
    pidfd = os.pidfd_open(asking)
    try:
        p.kill()
        return bool(select.select([pidfd], [], [], TIMEOUT)[0])
    finally:
        os.close(pidfd)


def inspection(exe, proxy, dns, directory, source):
    """The process that asked, while it waits; credentials from source ("auth file" or
    "QUORVEL_AUTH")."""
    secret = b"alice:" + os.urandom(12).hex().encode()
    wanted = {"word": secret, "Base64": base64.b64encode(secret),
              "request": b"CONNECT dest.example:22"}
    args, env = (), dict(os.environ)
    if source == "auth file":
        path = os.path.join(directory, "auth")
        with open(path, "wb") as f:
            f.write(secret + b"\n")
        args = (path,)
    else:
        env["QUORVEL_AUTH"] = secret.decode()
    p, asking = held_run(exe, proxy, dns, args, env)
    try:
        if asking is None:
            return {"error": "no query, or no process holds the query's socket"}
        fields = status_fields(asking)
        with open("/proc/%d/environ" % asking, "rb") as f:
            environ = f.read()
        found = memory_holding(asking, list(wanted.values()))
        found += [("environ", t) for t in wanted.values() if t in environ]
        return {"apart from the main process": asking != p.pid,
                "ids": [fields["Uid"].split(), fields["Gid"].split()],
                "groups": fields["Groups"].split(),
                "capabilities": [fields[k] for k in ("CapInh", "CapPrm", "CapEff", "CapAmb")],
                "filters": [fields[k] for k in ("NoNewPrivs", "Seccomp", "Seccomp_filters")],
                "descriptors": descriptors(asking),
                "found": [[name, [k for k, v in wanted.items() if v == t][0]] for name, t in found],
                "gone with the main process": gone_with_the_main_process(p, asking)}
    finally:
        end(p)


def main(exe, scenario, gdb=None):
    loopback_up()
    directory = tempfile.mkdtemp(prefix="quorvel-lookup-")
    # Open to the lookup's user, who may be nobody: what refuses it is then confinement.
    os.chmod(directory, 0o755)
    try:
        hosts = "127.0.0.1 localhost\n"
        if scenario == "files":
            hosts += "127.0.0.1 %s\n" % NAME.decode()
        if scenario in ("nscd", "module"):
            hosts += "127.0.0.1 %s\n" % NAME.decode()
        bind_mount(directory, "/etc/hosts", hosts)
        # module: a source of the C library's own modules (libc6's hesiod, which has no
        # hosts), loaded and passed over for the hosts file.
        sources = {"files": "files", "nscd": "files", "module": "hesiod files"}
        bind_mount(directory, "/etc/nsswitch.conf", "hosts: %s\n" % sources.get(scenario, "dns"))
        # dns6, dns6-tcp: the name server on IPv6's loopback address.
        server = "::1" if scenario.startswith("dns6") else "127.0.0.1"
        bind_mount(directory, "/etc/resolv.conf",
                   "nameserver %s\noptions timeout:30 attempts:1\n" % server)
        held = ("held", "stopped", "inspect")
        dns = Dns({"dns-tcp": "truncate", "dns6-tcp": "truncate"}.get(
            scenario, "hold" if scenario in held else "answer"), server)
        nscd = fake_nscd() if scenario == "nscd" else None
        proxy = FakeProxy(proxy_script)
        result = {}
        if scenario == "held":
            elsewhere = FakeProxy(lambda conn, proxy: None, connections=8)
            udp_elsewhere = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            udp_elsewhere.bind(("127.0.0.1", 0))
            udp_elsewhere.setblocking(False)
            agent = UnixListener(os.path.join(directory, "agent.sock"))
            calls, made, other = injections(exe, directory, elsewhere,
                                            udp_elsewhere.getsockname()[1],
                                            os.path.join(directory, "agent.sock"))
            result = {name: inject(exe, gdb, proxy, dns, c) for name, c in calls.items()}
            result["made"] = os.path.exists(made)
            result["chmod done"] = os.stat(other).st_mode & 0o777 != 0o644
            result["accepted elsewhere"] = elsewhere.accepted
            result["accepted by the agent"] = agent.accepted
            try:
                result["received elsewhere"] = len(udp_elsewhere.recv(512))
            except BlockingIOError:
                result["received elsewhere"] = 0
        elif scenario == "inspect":
            result = {source: inspection(exe, proxy, dns, directory, source)
                      for source in ("auth file", "QUORVEL_AUTH")}
        elif scenario == "stopped":
            result = stopped_while_asking(exe, proxy, dns)
        else:
            result = tunnel(exe, proxy)
        if nscd:
            result["nscd_connects"] = nscd.accepted
        result.update(queries=dns.queries, tcp_queries=dns.tcp_queries)
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    print(json.dumps(result))


if __name__ == "__main__":
    main(*sys.argv[1:])
