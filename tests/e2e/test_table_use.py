"""The filters' allow-lists against what the program does. A few scenarios run the
executable under strace, which records every system call as the kernel sees it, with
its number and arguments; the tables come from the build (tests/unit/filter_tables.cpp
prints them as the executable has them). From the moment a list's filter is in place,
each recorded call is matched against the list's rules, and

- every rule is used by some recorded call (a rule that nothing needs is a call the
  filter lets through for nothing);
- every descriptor a rule names (standard input, the proxy connection, an end of the
  staging pipe, ...) is the argument of some call that the rule allows;
- every bit of a flag mask a rule allows is set in some call that the rule allows;
- every recorded call is allowed by some rule, under the name the kernel gives it.

The scenarios, each a path of the relay: pipes both ways with bulk each way (both pipes
enlarged) and the process stopped and continued while its wait has a time-out (the
kernel then restarts the wait with restart_syscall); standard output a file, with bulk
(the staging pipe enlarged); a file opened for appending, which refuses splice;
standard input and output a socket (read and write); a refusal by the proxy (the
message on standard error). Each waits for events: a pipe's size, the process asleep
in its wait, stopped, ended. Where the build has an allow-list for the name lookup's
process (lookup_calls), that process is held against it too, over the sources of the
lookup world (tests/e2e/lookup_world.py, in namespaces of its own).

The C library reads the clock through the kernel's vDSO, without a system call, where the
clock source allows it; for the clock's calls a scenario clears the library's vDSO entries
with gdb (and on i386 makes clock_gettime64 fail, as a kernel before 5.1 does, for the
old call). Runs as root only: the test looks at the program's pipes through
pidfd_getfd, and the process is not dumpable. Without strace, or where strace can't
trace, the test skips with the reason.
"""

import contextlib
import ctypes
import errno
import fcntl
import glob
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import qtest  # noqa: E402  (on the path through harness)
from harness import FakeProxy, read_request  # noqa: E402
from pipe_tunnel import pipe_size  # noqa: E402
import lookup_sources  # noqa: E402
from call_trace import (STRACE_OPTIONS, PR_SET_SECCOMP, Call, Process, read_trace,  # noqa: E402
                        read_traces)

TABLES = None  # the table printer of the executable's build: the script's second argument
OK = b"HTTP/1.0 200 Connection established\r\n\r\n"
KIB, MIB = 1024, 1024 * 1024
BULK_PIPE = MIB
CHUNK = 64 * KIB
BULK_LIMIT = 512 * MIB  # bulk goes on until a pipe is enlarged, never beyond this
FIONREAD = 0x541B

# The allow-lists checked here, and whose calls count for each, from the last filter
# the process installs: the main process's (the tunnel's), the lookup's process's.
CHECKED_TABLES = {"tunnel_calls": "main", "lookup_calls": "lookup"}

# Rules whose path the rig can't take on this kind of machine, by architecture: the rule
# as the test prints it, and why. Each is still in a filter the other tests check.
NSCD_DATABASE = ("nscd's shared database, mapped from the descriptor a running nscd passes "
                 "back; the rig's nscd socket only accepts and closes")
HEAP_GROWTH = ("the heap's growth: the rig's answers fit in the memory the lookup's process "
               "has from the start (the ARM and ppc64el kernel checks grow it)")
NO_CAPABILITY_PROBE = ("systemd's bounding-set probe: i386's libnss_systemd makes none in the "
                       "rig (x86-64's does); the call fails with EINVAL without running")
NOT_RECORDED_HERE = {
    "x86-64": {
        "lookup_calls mmap(equals:2:0x1, equals:3:0x1)": NSCD_DATABASE,
        "lookup_calls brk()": HEAP_GROWTH,
    },
    "i386": {
        "lookup_calls mmap2(equals:2:0x1, equals:3:0x1)": NSCD_DATABASE,
        "lookup_calls prctl(equals:0:0x17) fails:22": NO_CAPABILITY_PROBE,
    },
}

# --- the tables ----------------------------------------------------------------------

class Test:
    def __init__(self, text):
        kind, index, width, value = text.split(":")
        self.kind, self.index, self.width, self.value = kind, int(index), width, int(value, 16)

    def __str__(self):
        return "%s:%d:%#x" % (self.kind, self.index, self.value)


class Rule:
    def __init__(self, table, verdict, number, name, words):
        self.table, self.verdict, self.number, self.name = table, verdict, int(number), name
        self.tests = [Test(w) for w in words if not w.startswith("fails:")]
        self.fails = [w for w in words if w.startswith("fails:")]

    def __str__(self):
        return "%s %s(%s)%s" % (self.table, self.name, ", ".join(map(str, self.tests)),
                                " " + self.fails[0] if self.fails else "")


def read_tables():
    """(architecture, {bit: role name}, [Rule]) as the build's table printer says."""
    out = subprocess.run([TABLES], capture_output=True, check=True, timeout=qtest.TIMEOUT)
    arch, roles, rules = None, {}, []
    for line in out.stdout.decode().splitlines():
        words = line.split()
        if words[0] == "arch":
            arch = words[1]
        elif words[0] == "role":
            roles[int(words[1])] = words[2]
        elif words[0] == "rule":
            rules.append(Rule(*words[1:5], words[5:]))
    return arch, roles, rules


# --- matching calls against rules ----------------------------------------------------------

WIDE = None  # whether the executable's arguments are 64 bits wide
ARCH = None  # the executable's architecture, as its table printer names it
# The C library's pointers to the vDSO's clock (static glibc 2.36), which a scenario clears.
VDSO_CLOCK_ENTRIES = {"x86-64": ["_dl_vdso_clock_gettime64"],
                      "i386": ["_dl_vdso_clock_gettime64", "_dl_vdso_clock_gettime"]}


def argument(call, test):
    value = call.scalar(test.index)
    if value is None:
        return None
    return value & (0xFFFFFFFFFFFFFFFF if test.width == "long" and WIDE else 0xFFFFFFFF)


def roles_of(test, value, fds):
    return [bit for bit in range(8) if test.value & (1 << bit) and fds.get(bit) == value]


def holds(test, call, fds):
    value = argument(call, test)
    if value is None:
        return False
    if test.kind == "descriptor":
        return bool(roles_of(test, value, fds))
    if test.kind == "equals":
        return value == test.value
    if test.kind == "within":
        return value & ~test.value == 0
    return False


class Usage:
    """What the recorded calls used of a table's rules."""

    def __init__(self, rules):
        self.rules = rules
        self.rules_used = set()
        self.roles_used = set()  # (rule index, test index, bit)
        self.bits_used = set()   # (rule index, test index, bit)
        self.unallowed = []
        self.misnamed = set()

    def record(self, call, fds):
        allowed = False
        for r, rule in enumerate(self.rules):
            if rule.number != call.number:
                continue
            if call.name and rule.name != call.name:  # unnamed: recorded by gdb, by number
                self.misnamed.add((rule.name, call.name))
            if not all(holds(t, call, fds) for t in rule.tests):
                continue
            allowed = True
            self.rules_used.add(r)
            for i, t in enumerate(rule.tests):
                value = argument(call, t)
                if t.kind == "descriptor":
                    self.roles_used.update((r, i, bit) for bit in roles_of(t, value, fds))
                elif t.kind == "within":
                    self.bits_used.update((r, i, bit) for bit in range(64) if value & (1 << bit))
        if not allowed:
            self.unallowed.append("%s(%s) = %s" % (call.name, ", ".join(call.args), call.result))


# --- the scenarios ------------------------------------------------------------------------

def pipe_fds(pid):
    """The process's descriptors above 2 that are pipes."""
    fds = []
    for name in os.listdir("/proc/%d/fd" % pid):
        with contextlib.suppress(OSError):
            if int(name) > 2 and os.readlink("/proc/%d/fd/%s" % (pid, name)).startswith("pipe:"):
                fds.append(int(name))
    return sorted(fds)


def staging_pipe_size(pid):
    fds = pipe_fds(pid)
    if not fds:
        return 0
    fd = qtest.descriptor_of(pid, fds[-1])
    try:
        return pipe_size(fd)
    finally:
        os.close(fd)


def bytes_waiting(fd):
    buf = bytearray(4)
    fcntl.ioctl(fd, FIONREAD, buf)
    return int.from_bytes(buf, sys.byteorder)


def send_until(conn, done):
    """Sends bulk until done() or BULK_LIMIT; returns whether done() came true."""
    block = bytes(CHUNK)
    for _ in range(BULK_LIMIT // CHUNK):
        if done():
            return True
        conn.sendall(block)
    return done()


def read_to_end(fd):
    while os.read(fd, MIB):
        pass


class Traced:
    """The executable under strace with args; .pid is the executable's process."""

    def __init__(self, directory, args, **popen_args):
        self.prefix = os.path.join(directory, "trace")
        self.strace = subprocess.Popen(
            [qtest.find_tool("strace")] + STRACE_OPTIONS + ["-o", self.prefix, "--", harness.exe()]
            + [str(a) for a in args], env=qtest.scrubbed_env(), **popen_args)
        try:
            qtest.wait_until(lambda: glob.glob(self.prefix + ".*") or self.strace.poll() is not None,
                             "strace to start the executable")
            if not glob.glob(self.prefix + ".*"):
                raise AssertionError("strace ended with status %d" % self.strace.returncode)
            self.pid = int(sorted(glob.glob(self.prefix + ".*"), key=os.path.getmtime)[0]
                           .rsplit(".", 1)[1])
        except BaseException:
            self.end()
            raise

    def end(self):
        """Waits for the end; returns the executable's status (strace's is the same)."""
        try:
            return self.strace.wait(qtest.TIMEOUT)
        finally:
            if self.strace.poll() is None:
                self.strace.kill()
                self.strace.wait()


def run_scenario(scenario, directory):
    """Runs scenario(directory, start), start(args, **popen_args) giving a Traced; returns
    the processes' traces."""
    started = []

    def start(args, **popen_args):
        started.append(Traced(directory, args, **popen_args))
        return started[-1]

    processes = scenario(directory, start)
    return processes if processes is not None else read_traces(started[0].prefix)


def pipes_both_ways(directory, start):
    """Bulk each way through pipes, both enlarged; then, while the wait has a time-out
    (the downward pipe holds more than its size before enlarging, so it is not handed
    back), the process is stopped and continued."""
    in_r, in_w = os.pipe()
    out_r, out_w = os.pipe()
    down_enlarged = threading.Event()

    def send_down(conn):
        send_until(conn, down_enlarged.is_set)
        conn.sendall(bytes(4 * CHUNK))  # into the enlarged pipe, which is no longer read

    def script(conn, proxy):
        read_request(conn)
        conn.sendall(OK + b"early")
        sender = threading.Thread(target=send_down, args=(conn,), daemon=True)
        sender.start()
        while conn.recv(MIB):
            pass
        sender.join(qtest.TIMEOUT)

    with FakeProxy(script) as proxy:
        t = start(["127.0.0.1", proxy.port, "dest", "22"], stdin=in_r, stdout=out_w)
        os.close(in_r)
        os.close(out_w)
        try:
            # Down: read until the pipe is enlarged, then let it fill.
            for _ in range(BULK_LIMIT // CHUNK):
                if pipe_size(out_r) >= BULK_PIPE:
                    break
                os.read(out_r, CHUNK)
            down_enlarged.set()
            # Up: write until the pipe is enlarged; the proxy takes it all.
            block = bytes(CHUNK)
            for _ in range(BULK_LIMIT // CHUNK):
                if pipe_size(in_w) >= BULK_PIPE:
                    break
                os.write(in_w, block)
            qtest.wait_until(lambda: bytes_waiting(out_r) > CHUNK, "the downward pipe to hold more than 64 KiB")
            qtest.wait_until(lambda: qtest.in_poll(t.pid), "the relay to wait")
            os.kill(t.pid, signal.SIGSTOP)
            qtest.wait_until(lambda: qtest.stopped(t.pid), "the process to stop")
            os.kill(t.pid, signal.SIGCONT)
            os.close(in_w)
            in_w = None
            read_to_end(out_r)
            status = t.end()
        finally:
            for fd in (in_w, out_r):
                if fd is not None:
                    os.close(fd)
        proxy.join()
    assert status == 0, "status %d" % status


def file_with_bulk(directory, start):
    """Standard output a file: through the staging pipe, enlarged by bulk."""
    out = os.path.join(directory, "out")
    pid = qtest.Handover()

    def script(conn, proxy):
        read_request(conn)
        conn.sendall(OK)
        traced = pid.take()
        if not send_until(conn, lambda: staging_pipe_size(traced) >= BULK_PIPE):
            raise AssertionError("the staging pipe was never enlarged")

    with FakeProxy(script) as proxy, open(out, "wb") as f, open(os.devnull, "rb") as null:
        t = start(["127.0.0.1", proxy.port, "dest", "22"], stdin=null, stdout=f)
        pid.give(t.pid)
        status = t.end()
        proxy.join()
    assert status == 0, "status %d" % status


def appended_file(directory, start):
    """Standard output a file opened for appending: splice is refused, what was staged
    goes on with read and write, and so does the rest."""
    out = os.path.join(directory, "appended")

    def script(conn, proxy):
        read_request(conn)
        conn.sendall(OK + bytes(3 * CHUNK))

    with FakeProxy(script) as proxy, open(out, "ab") as f, open(os.devnull, "rb") as null:
        status = start(["127.0.0.1", proxy.port, "dest", "22"], stdin=null, stdout=f).end()
        proxy.join()
    assert status == 0 and os.path.getsize(out) == 3 * CHUNK, "status %d" % status


def socket_both_ways(directory, start):
    """Standard input and output one socket: read and write each way. With credentials
    from an auth file as long as a request allows, whose encoding was allocated before
    the tunnel and is freed at its end."""
    ours, theirs = socket.socketpair()
    auth = os.path.join(directory, "auth")
    with open(auth, "w") as f:
        f.write("user:" + "p" * 2900)

    def script(conn, proxy):
        read_request(conn)
        conn.sendall(OK)
        harness.echo(conn)

    with FakeProxy(script) as proxy, ours:
        t = start(["127.0.0.1", proxy.port, "dest", "22", auth], stdin=theirs, stdout=theirs)
        theirs.close()
        ours.settimeout(qtest.TIMEOUT)
        ours.sendall(b"ping\n")
        assert ours.recv(16) == b"ping\n"
        ours.shutdown(socket.SHUT_WR)
        assert qtest.read_to_end(ours.recv) == b""
        status = t.end()
        proxy.join()
    assert status == 0, "status %d" % status


def refused_by_proxy(directory, start):
    """The proxy refuses: the message goes to standard error."""
    def script(conn, proxy):
        read_request(conn)
        conn.sendall(b"HTTP/1.0 403 Forbidden\r\n\r\n")

    with FakeProxy(script) as proxy, open(os.devnull, "rb") as null:
        t = start(["127.0.0.1", proxy.port, "dest", "22"], stdin=null,
                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        said = t.strace.stderr.read()
        status = t.end()
        t.strace.stderr.close()
        proxy.join()
    assert status == 255 and b"Forbidden" in said, (status, said)


def attach_strace(pid, prefix):
    """strace attached to process pid (and what it starts), once it says so."""
    strace = subprocess.Popen([qtest.find_tool("strace")] + STRACE_OPTIONS[:1] + STRACE_OPTIONS[2:]
                              + ["-o", prefix, "-p", str(pid)], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    said = b""
    while b"attached" not in said:
        ready = select.select([strace.stderr], [], [], qtest.TIMEOUT)[0]
        chunk = os.read(strace.stderr.fileno(), 4096) if ready else b""
        if not chunk:
            strace.kill()
            strace.wait()
            raise AssertionError("strace did not attach: %r" % said)
        said += chunk
    return strace


class SockFilter(ctypes.Structure):
    _fields_ = [("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte), ("jf", ctypes.c_ubyte),
                ("k", ctypes.c_uint)]


class SockFprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(SockFilter))]


def without_clock_gettime64():
    """For preexec_fn: i386's clock_gettime64 fails with ENOSYS from here on, as on a
    kernel before 5.1 (a filter of the caller's, below the program's own; other
    architectures' calls pass)."""
    load, equals, ret = 0x20, 0x15, 0x06  # BPF_LD|W|ABS, BPF_JMP|JEQ|K, BPF_RET|K
    code = (SockFilter * 6)(
        SockFilter(load, 0, 0, 4), SockFilter(equals, 0, 3, 0x40000003),  # AUDIT_ARCH_I386
        SockFilter(load, 0, 0, 0), SockFilter(equals, 0, 1, 403),         # clock_gettime64
        SockFilter(ret, 0, 0, 0x00050000 | errno.ENOSYS), SockFilter(ret, 0, 0, 0x7FFF0000))
    program = SockFprog(6, code)
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(38, 1, 0, 0, 0) != 0 or libc.prctl(22, 2, ctypes.byref(program), 0, 0) != 0:
        os._exit(125)  # PR_SET_NO_NEW_PRIVS, PR_SET_SECCOMP


def clock_without_vdso(directory, start, old_kernel=False):
    """The clock as the C library reads it where the kernel's vDSO can't serve it: gdb
    clears the library's vDSO entries at main and leaves; strace attaches while the
    program waits for the proxy's reply, and records the relay. With old_kernel, as on
    a kernel before 5.1, whose i386 calls have no clock_gettime64."""
    gdb = qtest.require_tool("gdb")
    in_r, in_w = os.pipe()
    out_r, out_w = os.pipe()
    attached, enlarged = threading.Event(), threading.Event()

    def script(conn, proxy):
        read_request(conn)
        if not attached.wait(qtest.TIMEOUT):
            raise AssertionError("strace never attached")
        conn.sendall(OK)
        # Bulk, until the pipe is enlarged: the relay reads the clock then.
        send_until(conn, enlarged.is_set)
        while conn.recv(MIB):
            pass

    entries = VDSO_CLOCK_ENTRIES[ARCH]
    clear = [arg for entry in entries for arg in ("-ex", "set {void*}&%s = 0" % entry)]
    log = os.path.join(directory, "gdb")
    prefix = os.path.join(directory, "trace")
    with FakeProxy(script) as proxy, open(log, "w") as said:
        # gdb's own output goes to the log; the program's standard input and output
        # are the pipes, passed on by the shell gdb starts it with.
        run = "run 127.0.0.1 %d dest 22 <&%d >&%d" % (proxy.port, in_r, out_w)
        cleared = subprocess.run([gdb, "-nx", "-batch", "-ex", "break main", "-ex", run] + clear
                                 + ["-ex", "info inferiors", "-ex", "detach", "--args", harness.exe()],
                                 pass_fds=(in_r, out_w), stdin=subprocess.DEVNULL, stdout=said,
                                 stderr=subprocess.STDOUT, env=qtest.scrubbed_env(),
                                 preexec_fn=without_clock_gettime64 if old_kernel else None,
                                 timeout=4 * qtest.TIMEOUT)
        os.close(in_r)
        os.close(out_w)
        with open(log) as f:
            text = f.read()
        found = re.search(r"process (\d+)", text)
        if cleared.returncode != 0 or not found or "No symbol" in text:
            os.close(in_w)
            os.close(out_r)
            raise AssertionError("gdb could not clear the vDSO entries: %s" % text)
        pid = int(found.group(1))
        strace = attach_strace(pid, prefix)
        try:
            fds = {0: 0, 1: 1, 2: 2, 3: qtest.proxy_connection_fd(pid)}
            attached.set()
            for _ in range(BULK_LIMIT // CHUNK):
                if pipe_size(out_r) >= BULK_PIPE:
                    break
                os.read(out_r, CHUNK)
            enlarged.set()
            os.close(in_w)
            in_w = None
            read_to_end(out_r)
            strace.wait(qtest.TIMEOUT)
        finally:
            if in_w is not None:
                os.close(in_w)
            os.close(out_r)
            if strace.poll() is None:
                strace.kill()
                strace.wait()
            strace.stderr.close()
        proxy.join()
    # Everything strace saw came after the tunnel's filter: the proxy had the request.
    processes = []
    for path in sorted(glob.glob(prefix + ".*")):
        p = Process(int(path.rsplit(".", 1)[1]), read_trace(path))
        p.is_main, p.filtered_from, p.fds = True, 0, fds
        processes.append(p)
    return processes


def clock_without_vdso_or_clock_gettime64(directory, start):
    return clock_without_vdso(directory, start, old_kernel=True)


WORLD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lookup_world.py")


def strace_wrapper(directory):
    """A script in directory that runs the executable under strace, for a program that
    starts it itself: (the script, the prefix of the traces it writes)."""
    prefix = os.path.join(directory, "trace")
    wrapper = os.path.join(directory, "traced")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\nexec %s %s -o %s -- %s "$@"\n' % (
            qtest.find_tool("strace"), " ".join(STRACE_OPTIONS), prefix, harness.exe()))
    os.chmod(wrapper, 0o755)
    return wrapper, prefix


def looked_up(source):
    """The proxy's name looked up by a source of the lookup world (lookup_world.py): in
    new mount and network namespaces with their own nsswitch.conf, hosts file and DNS
    server, the executable traced by a wrapper that starts it under strace."""
    def scenario(directory, start):
        unshare = qtest.require_tool("unshare")
        wrapper, prefix = strace_wrapper(directory)
        r = subprocess.run([unshare, "--mount", "--net", sys.executable, WORLD, wrapper, source],
                           capture_output=True, timeout=4 * qtest.TIMEOUT)
        lines = r.stdout.decode(errors="replace").splitlines()
        said = json.loads(lines[-1]) if r.returncode == 0 and lines else {}
        assert said.get("status") == 0, (r.returncode, said, r.stderr.decode(errors="replace")[-2000:])
        return read_traces(prefix)
    scenario.__name__ = "looked_up_by_" + source.replace("-", "_")
    return scenario


# How gdb names the calls and registers of each architecture, for the lookup's clock.
GDB_CLOCK = {"x86-64": ("prctl clock_gettime", "$orig_rax", "$rdi"),
             "i386": ("prctl clock_gettime64 clock_gettime", "$orig_eax", "$ebx")}
# SIGSYS goes on to the lookup's handler, which makes socketcall's direct calls on i386.
GDB_LOOKUP_COMMANDS = """set pagination off
handle SIGSYS nostop noprint pass
set follow-fork-mode child
set detach-on-fork on
set logging file {log}
set logging redirect on
set logging overwrite on
set logging enabled on
break main
run
{clear}
catch syscall {calls}
commands
  silent
  printf "CALL %d %d\\n", {number}, {first}
  continue
end
continue
"""


def lookup_clock_without_vdso(old_kernel=False):
    """The lookup's clock where the vDSO can't serve it: the lookup world's DNS source,
    the executable started by gdb, which clears the C library's vDSO entries at main,
    follows the lookup's process and records its filter and clock calls (strace can't
    trace a process gdb traces). With old_kernel, as on a kernel before 5.1."""
    def scenario(directory, start):
        gdb, unshare = qtest.require_tool("gdb"), qtest.require_tool("unshare")
        calls, number, first = GDB_CLOCK[ARCH]
        log, commands = os.path.join(directory, "gdb.log"), os.path.join(directory, "gdb.commands")
        clear = "\n".join("set {void*}&%s = 0" % e for e in VDSO_CLOCK_ENTRIES[ARCH])
        with open(commands, "w") as f:
            f.write(GDB_LOOKUP_COMMANDS.format(log=log, clear=clear, calls=calls, number=number,
                                               first=first))
        wrapper = os.path.join(directory, "under-gdb")
        with open(wrapper, "w") as f:
            f.write("#!%s\nimport os, sys\nsys.path.insert(0, %r)\nimport test_table_use\n"
                    "%sos.execv(%r, [%r, '-nx', '-batch', '-x', %r, '--args', %r] + sys.argv[1:])\n"
                    % (sys.executable, os.path.dirname(os.path.abspath(__file__)),
                       "test_table_use.without_clock_gettime64()\n" if old_kernel else "",
                       gdb, gdb, commands, harness.exe()))
        os.chmod(wrapper, 0o755)
        r = subprocess.run([unshare, "--mount", "--net", sys.executable, WORLD, wrapper, "dns"],
                           capture_output=True, timeout=4 * qtest.TIMEOUT)
        lines = r.stdout.decode(errors="replace").splitlines()
        said = json.loads(lines[-1]) if r.returncode == 0 and lines else {}
        assert said.get("status") == 0, (r.returncode, said, r.stderr.decode(errors="replace")[-2000:])
        with open(log) as f:
            text = f.read()
        child = text.split("[Switching to process", 1)
        assert len(child) == 2, "gdb did not follow the lookup: %s" % text[-2000:]
        # Each call shows twice, at its entry and its return.
        seen = [Call(n, "", [a], "0") for n, a in re.findall(r"^CALL (\d+) (-?\d+)$", child[1], re.M)][::2]
        lookup = Process(0, seen)
        lookup.is_main = False
        lookup.filtered_from = next((i + 1 for i, c in enumerate(seen)
                                     if c.number == PRCTL[ARCH] and c.scalar(0) == PR_SET_SECCOMP),
                                    len(seen))
        return [lookup]
    scenario.__name__ = "lookup_clock_without_vdso" + ("_or_clock_gettime64" if old_kernel else "")
    return scenario


PRCTL = {"x86-64": 157, "i386": 172}


def module_cache():
    """Where the modules the rig fetches are kept: the build directory."""
    return os.path.join(os.path.dirname(os.path.abspath(harness.exe())), "nss-modules")


def looked_up_by_module(source):
    """The proxy's name looked up with a module beyond files and dns first
    (tests/e2e/lookup_sources.py: fetched, never installed, laid over the library
    directory in namespaces of its own, its service's socket open and closing without
    an answer), the executable traced by a wrapper; the hosts file answers after it."""
    def scenario(directory, start):
        qtest.require_tool("unshare")
        qtest.require_tool("apt-get")
        wrapper, prefix = strace_wrapper(directory)
        try:
            modules = lookup_sources.fetch_modules(module_cache(), ARCH)
        except (OSError, subprocess.SubprocessError) as e:
            qtest.unavailable("the modules could not be fetched: %s" % e)
        seen, said = lookup_sources.run_row(wrapper, source, True, modules, ARCH, traced=False)
        assert seen and seen["tunnel"], (seen, said)
        return read_traces(prefix)
    scenario.__name__ = "looked_up_by_" + source
    return scenario


# The lookup world's sources: the hosts file, DNS over UDP and over TCP after a
# truncated answer, from IPv4's loopback address and IPv6's, the hosts file behind an
# nscd socket, which the lookup may not reach, and behind a module of the C library's;
# and a lookup stopped and continued while it waits.
LOOKUP_SCENARIOS = [looked_up(source) for source in
                    ("files", "dns", "dns-tcp", "dns6", "dns6-tcp", "nscd", "module", "stopped")]
# Modules beyond files and dns, where the rig fetches them (x86-64, i386): avahi's
# client (mdns4_minimal), systemd-resolved's (resolve), systemd's bounding-set probe.
MODULE_SCENARIOS = [looked_up_by_module(source) for source in ("mdns4_minimal", "resolve", "systemd")]

SCENARIOS = [pipes_both_ways, file_with_bulk, appended_file, socket_both_ways, refused_by_proxy,
             clock_without_vdso]
# Where the architecture has the old clock call beside clock_gettime64.
OLD_CLOCK_SCENARIOS = {"i386": [clock_without_vdso_or_clock_gettime64]}


class TableUse(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        qtest.emulator_limit("strace sees the emulator's calls, not the program's")
        qtest.require_tool("strace")
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root: the test looks at the pipes of a process "
                                    "that is not dumpable (pidfd_getfd)")
        global WIDE
        WIDE = not harness.is_32_bit()
        global ARCH
        cls.arch, cls.roles, rules = read_tables()
        ARCH = cls.arch
        probe = subprocess.run([qtest.find_tool("strace"), "-qq", "-o", os.devnull, "true"],
                               capture_output=True, timeout=qtest.TIMEOUT)
        if probe.returncode != 0:
            qtest.unavailable("strace cannot trace here: %s" % probe.stderr.decode(errors="replace"))
        allow_lists = sorted({r.table for r in rules if r.table in CHECKED_TABLES})
        cls.usage = {name: Usage([r for r in rules if r.table == name]) for name in allow_lists}
        scenarios = SCENARIOS + OLD_CLOCK_SCENARIOS.get(cls.arch, [])
        if "lookup_calls" in cls.usage:
            scenarios += LOOKUP_SCENARIOS + MODULE_SCENARIOS
            scenarios.append(lookup_clock_without_vdso())
            if cls.arch in OLD_CLOCK_SCENARIOS:
                scenarios.append(lookup_clock_without_vdso(old_kernel=True))
        for scenario in scenarios:
            directory = tempfile.mkdtemp(prefix="quorvel-table-use-")
            try:
                processes = run_scenario(scenario, directory)
            except BaseException as e:
                raise AssertionError("scenario %s: %s" % (scenario.__name__, e)) from e
            finally:
                shutil.rmtree(directory, ignore_errors=True)
            for name in cls.usage:
                which = CHECKED_TABLES[name]
                for p in processes:
                    if p.is_main == (which == "main"):
                        for call in p.filtered_calls():
                            cls.usage[name].record(call, p.fds)

    def test_every_rule_is_used(self):
        elsewhere = NOT_RECORDED_HERE.get(self.arch, {})
        for name, usage in self.usage.items():
            unused = [str(r) for i, r in enumerate(usage.rules)
                      if i not in usage.rules_used and str(r) not in elsewhere]
            self.assertEqual(unused, [], "rules of %s that no recorded call used" % name)
        # A line of the list that names no rule of a table checked here is stale.
        printed = {str(r) for usage in self.usage.values() for r in usage.rules}
        tables = "|".join(self.usage)
        stale = [r for r in elsewhere if re.match(tables, r) and r not in printed]
        self.assertEqual(stale, [], "rules in NOT_RECORDED_HERE that no table has")

    def listed(self, rule):
        return str(rule) in NOT_RECORDED_HERE.get(self.arch, {})

    def unused_bits(self, usage, kind, width, used, describe):
        """Each bit of a `kind` test's value (of `width` bits) that no recorded call
        used, as describe(rule, bit, test) says it, for the rules not listed."""
        return [describe(r, bit, t)
                for i, r in enumerate(usage.rules) if not self.listed(r)
                for j, t in enumerate(r.tests)
                if t.kind == kind for bit in range(width)
                if t.value & (1 << bit) and (i, j, bit) not in used]

    def test_every_descriptor_a_rule_names_is_used(self):
        for name, usage in self.usage.items():
            unused = self.unused_bits(
                usage, "descriptor", 8, usage.roles_used,
                lambda r, bit, t: "%s: %s of argument %d" % (r, self.roles[bit], t.index))
            self.assertEqual(unused, [], "descriptors in %s that no recorded call used" % name)

    def test_every_flag_bit_a_rule_allows_is_used(self):
        for name, usage in self.usage.items():
            unused = self.unused_bits(
                usage, "within", 64, usage.bits_used,
                lambda r, bit, t: "%s: bit %#x of argument %d" % (r, 1 << bit, t.index))
            self.assertEqual(unused, [], "flag bits in %s that no recorded call set" % name)

    def test_every_recorded_call_is_allowed_under_its_own_name(self):
        for name, usage in self.usage.items():
            self.assertEqual(usage.unallowed, [], "calls after %s's filter" % name)
            self.assertEqual(usage.misnamed, set(), "(the table's name, the kernel's)")


def main():
    global TABLES
    harness.take_executable_argument()
    if len(sys.argv) < 2:
        sys.exit("usage: %s EXECUTABLE TABLE_PRINTER [unittest args]" % sys.argv[0])
    TABLES = os.path.abspath(sys.argv.pop(1))
    qtest.main()


if __name__ == "__main__":
    main()
