"""What every test suite here needs: a scrubbed environment, reading to the end and
writing all, free loopback ports with a retry, running a program with a time-out,
tools that may be missing, and counting a waiting program's wake-ups.

Tools a test needs (tinyproxy, squid, sshd, git, rsync, strace, valgrind, ...):

    path = qtest.require_tool("tinyproxy")

returns the tool's path, or ends the test (or the module or class, when called from
setUpModule or setUpClass) as skipped with the reason "tinyproxy not installed".
Under CI (CI=true in the environment) a missing tool is a failure instead: CI must
run everything. qtest.unavailable(reason) does the same for other missing means.

Programs: qtest.run(argv, ...) runs one to its end, with a time-out, in the scrubbed
environment (this process's, without QUORVEL_AUTH: a test never passes on a credential
of whoever runs it) plus the variables the test gives; qtest.popen and qtest.started
start one in that same environment. The suites run quorvel and its clients (ssh,
git, ...) through these.

A test script ends with qtest.main() (or a main() of its own that calls it): when
every test it holds was skipped, the script exits with SKIP_STATUS (77), which ctest
shows as skipped (the tests are registered with SKIP_RETURN_CODE 77). QTEST_SKIP in
the environment names tests to skip (ids as unittest gives them without the module,
"Class.test_name", separated by white space); a name that matches no test is an
error. scripts/memcheck_runner.py skips the tests that can't hold under memcheck so.

Wake-ups: a program that waits must sleep in poll, not spin. count_calls(pid)
attaches strace to a running process for an idle period and counts its wait and
transfer calls; a sleeping program makes a call or two, a spinning one thousands,
however busy the machine is. QTEST_SHOW_CALLS=1 prints the counts each test saw.
"""

import contextlib
import ctypes
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TIMEOUT = 30.0
SKIP_STATUS = 77

# --- tools --------------------------------------------------------------------

# Servers live in the system directories, which a user's PATH may lack.
SYSTEM_DIRS = ("/usr/local/sbin", "/usr/sbin", "/sbin")


def find_tool(name):
    """The path of the program `name`, or None."""
    return shutil.which(name) or shutil.which(name, path=os.pathsep.join(SYSTEM_DIRS))


def under_ci():
    return os.environ.get("CI") == "true"


def unavailable(reason):
    """Skips the current test (module, class) for reason; under CI, fails instead."""
    if under_ci():
        raise AssertionError(reason + " (a failure under CI=true)")
    raise unittest.SkipTest(reason)


# quorvel makes itself not dumpable: for any user but root the kernel refuses a look
# into its process (its /proc/PID files, its descriptors, a tracer).
_NOT_DUMPABLE = "needs root: quorvel is not dumpable, so only root can "


def require_root(what):
    """Skips the current test (a failure under CI) unless it runs as root; for a test
    that looks into quorvel's process from a thread of its own, where a skip would not
    stop the test at once."""
    if os.geteuid() != 0:
        unavailable(_NOT_DUMPABLE + what)


@contextlib.contextmanager
def root_only(what):
    """Around a look into quorvel's process: for any user but root, the kernel's
    refusal skips the test with the reason (a failure under CI); as root a refusal
    stays an error."""
    try:
        yield
    except PermissionError:
        if os.geteuid() == 0:
            raise
        unavailable(_NOT_DUMPABLE + what)


def require_tool(name):
    """The path of the program `name`; skips with "NAME not installed" when it is
    missing, or fails under CI."""
    path = find_tool(name)
    if path is None:
        unavailable("%s not installed" % name)
    return path


# --- an unprivileged user ----------------------------------------------------------

UNPRIVILEGED_USER = "quorvel-test"


def _user_exists(name):
    return subprocess.run(["id", name], capture_output=True).returncode == 0


def unprivileged_user():
    """The name of the unprivileged user the tests run programs as where the kernel
    treats such a user differently from root (CI runs as root; users are not), created
    when missing. Only root can use it."""
    if not _user_exists(UNPRIVILEGED_USER):
        made = subprocess.run(["useradd", "--system", "--no-create-home", "--shell",
                               "/usr/sbin/nologin", UNPRIVILEGED_USER], capture_output=True)
        # Another test may have made it meanwhile.
        if made.returncode != 0 and not _user_exists(UNPRIVILEGED_USER):
            raise AssertionError("useradd failed: %s" % made.stderr.decode(errors="replace"))
    return UNPRIVILEGED_USER


def as_user(name):
    """The subprocess arguments that run a program as user name, in that user's own
    group and no other."""
    return {"user": name, "group": name, "extra_groups": []}


def user_python():
    """A Python interpreter another user can run: the system's, where there is one
    (this one may live in a home directory that user can't enter)."""
    return "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


# --- environment, reading and writing ---------------------------------------------

SECRET_VARIABLES = ("QUORVEL_AUTH",)


def scrubbed_env(extra=None):
    """This process's environment less the credentials variable, with the variables
    of `extra` set (a value of None removes the variable)."""
    env = {k: v for k, v in os.environ.items() if k not in SECRET_VARIABLES}
    for name, value in (extra or {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def read_to_end(read, limit=1 << 31, size=1 << 16):
    """Calls read(size) until it returns nothing (the end); returns all it read.
    More than `limit` bytes is an error. The reader's own time-out bounds the time."""
    parts = []
    total = 0
    while True:
        chunk = read(size)
        if not chunk:
            return b"".join(parts)
        parts.append(chunk)
        total += len(chunk)
        if total > limit:
            raise AssertionError("more than %d bytes" % limit)


def write_all(fd, data):
    """Writes all of data to fd (os.write may take less)."""
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def fd_writer(fd):
    """A function that writes all of each piece to fd."""
    return lambda piece: write_all(fd, piece)


# --- ports and servers --------------------------------------------------------------

def free_port():
    """A loopback port on which nothing listens now (bound, then released); another
    program may take it before it is used: start servers with on_free_port."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def die_with_parent():
    """For preexec_fn: a server must not outlive a test driver that was killed (a CTest
    time-out, say)."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def on_free_port(start, tries=5):
    """start(port) on a fresh free port; again on another one when it raises
    RuntimeError (the port was taken in the meantime, say). Returns what start
    returned."""
    for attempt in range(tries):
        try:
            return start(free_port())
        except RuntimeError:
            if attempt == tries - 1:
                raise
    return None


def wait_until(condition, what, timeout=TIMEOUT, interval=0.01):
    """Waits, bounded, until condition() is true; fails naming `what` otherwise."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


class Handover:
    """A value that one thread hands to another, which waits for it (bounded)."""

    def __init__(self):
        self._given = threading.Event()
        self._value = None

    def give(self, value):
        self._value = value
        self._given.set()

    def take(self, timeout=TIMEOUT):
        if not self._given.wait(timeout):
            raise AssertionError("nothing handed over in %.0f s" % timeout)
        return self._value


# --- executables of another machine ------------------------------------------------

# A cross build's tests (ctest in build-arm64/, build-armhf/) name qemu-user here; the
# executables of the build are then started through it, copies of them too, with no
# binfmt entry needed. Other programs (proxies, tools) run as they are.
EMULATOR = os.environ.get("QUORVEL_EMULATOR") or None


def elf_byte_order(header):
    """struct's byte-order mark for the fields of an ELF file whose first bytes are
    header: its EI_DATA says (2: big-endian, as s390x; else little-endian)."""
    return ">" if header[5] == 2 else "<"


def elf_machine(path):
    """The ELF e_machine of the file at path, or None when it is no ELF file."""
    try:
        with open(path, "rb") as f:
            header = f.read(20)
    except OSError:
        return None
    if len(header) < 20 or header[:4] != b"\x7fELF":
        return None
    return struct.unpack_from(elf_byte_order(header) + "H", header, 18)[0]


def emulated(argv):
    """argv as it runs here: behind EMULATOR when argv[0] is an executable of another
    machine than this Python's."""
    argv = [str(a) for a in argv]
    if EMULATOR and argv:
        path = shutil.which(argv[0]) or argv[0]
        machine = elf_machine(path)
        if machine is not None and machine != elf_machine(sys.executable):
            return [EMULATOR] + argv
    return argv


def emulator_limit(reason):
    """Skips the current test when it runs under qemu-user, whose emulation can't show
    what the test checks (reason says what, and why); under CI too: it is a limit of
    the means, not a missing tool."""
    if EMULATOR:
        raise unittest.SkipTest("under qemu-user: " + reason)


def run(argv, stdin=b"", env=None, timeout=TIMEOUT, **kwargs):
    """Runs argv to its end in the scrubbed environment with env's variables (see
    scrubbed_env), bounded by timeout; returns the CompletedProcess. stdin is the
    bytes to give (all of them, then the end), or a descriptor, file or
    subprocess.DEVNULL; standard output and error are captured as bytes unless stdout=
    or stderr= say otherwise. Other keywords go to subprocess.run (cwd=, ...)."""
    if isinstance(stdin, (bytes, bytearray, memoryview)):
        kwargs["input"] = stdin
    else:
        kwargs["stdin"] = stdin
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    return subprocess.run(emulated(argv), env=scrubbed_env(env), timeout=timeout, **kwargs)


def popen(argv, env=None, **kwargs):
    """subprocess.Popen of argv in the scrubbed environment with env's variables."""
    return subprocess.Popen(emulated(argv), env=scrubbed_env(env), **kwargs)


# --- a waiting program's wake-ups ----------------------------------------------------

# A program asleep in poll makes a call or two in an idle period of a second (strace's
# attaching restarts the wait); one that spins makes thousands, on a busy machine too.
# Between the two, room for a short tail of real work: after the sides look full the
# kernel may still free a little buffer space (TCP collapsing a receive queue), which
# the program then fills. sink_full() waits for the acknowledgements, which otherwise
# made such a tail of 24 to 70 calls.
IDLE_CALL_LIMIT = 100
IDLE_PERIOD = 1.0
TRACED_CALLS = "poll,ppoll,select,pselect6,_newselect,read,write,splice"
_PR_SET_PTRACER = 0x59616D61
_PR_SET_PTRACER_ANY = ctypes.c_ulong(-1)
_SYS_PIDFD_GETFD = 438  # x86-64
_libc = ctypes.CDLL(None, use_errno=True)


def allow_tracing():
    """For preexec_fn: lets a tracer that is no ancestor (count_calls' strace) attach
    where the system restricts ptrace to ancestors. Without that restriction the call
    fails harmlessly."""
    _libc.prctl(_PR_SET_PTRACER, _PR_SET_PTRACER_ANY, 0, 0, 0)


def asleep(pid):
    """True when process pid sleeps in the kernel, waiting for something (in poll, or
    in a write to a blocking descriptor, say), rather than running."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "S"
    except OSError:
        return False


def end_process(proc, timeout=10.0):
    """Ends proc, a subprocess.Popen of the test's own, if it still runs: SIGTERM, then
    SIGKILL once timeout seconds have passed without its end."""
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout)


def stopped(pid):
    """True when process pid is stopped (by a signal, or for its tracer)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("T", "t")
    except OSError:
        return False


def in_poll(pid):
    """True when process pid sleeps in poll or select (rather than in a read or write
    to a blocking descriptor)."""
    try:
        with open("/proc/%d/wchan" % pid) as f:
            wchan = f.read()
    except OSError:
        return False
    return asleep(pid) and ("poll" in wchan or "select" in wchan)


def descriptor_of(pid, fd):
    """A duplicate of process pid's descriptor fd (pidfd_getfd), to be closed."""
    pidfd = os.pidfd_open(pid)
    try:
        with root_only("take a copy of its descriptors"):
            new = _libc.syscall(_SYS_PIDFD_GETFD, pidfd, fd, 0)
            if new < 0:
                err = ctypes.get_errno()
                raise OSError(err, "pidfd_getfd: " + os.strerror(err))
        return new
    finally:
        os.close(pidfd)


def _tcp_unacknowledged(fd):
    """The bytes sent on TCP socket fd that the peer has not acknowledged yet (the
    tcp_info's unacked count), or None when fd is no TCP socket."""
    dup = os.dup(fd)
    try:
        s = socket.socket(fileno=dup)
    except OSError:  # no socket
        os.close(dup)
        return None
    with s:
        if s.family not in (socket.AF_INET, socket.AF_INET6) or s.type != socket.SOCK_STREAM:
            return None
        info = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104)
        return struct.unpack_from("I", info, 24)[0]  # after 8 bytes and rto, ato, mss x2


def sink_full(pid, fd):
    """True when process pid's descriptor fd takes no more data: poll says it is not
    writable and, on a TCP connection, all that was sent is acknowledged (so no late
    acknowledgement frees space): a program waiting to write there sleeps on."""
    dup = descriptor_of(pid, fd)
    try:
        if select.select([], [dup], [], 0)[1]:
            return False
        return _tcp_unacknowledged(dup) in (None, 0)
    finally:
        os.close(dup)


def socket_descriptors(pid):
    """The descriptor numbers of process pid's sockets."""
    fds = []
    with root_only("read its /proc/PID/fd"):
        names = os.listdir("/proc/%d/fd" % pid)
    for name in names:
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, name)).startswith("socket:"):
                fds.append(int(name))
        except OSError:
            pass
    return sorted(fds)


def proxy_connection_fd(pid):
    """quorvel's descriptor of its proxy connection: its one socket above the standard
    descriptors (valgrind's own, when it runs under memcheck, are above 1023)."""
    fds = [fd for fd in socket_descriptors(pid) if 2 < fd < 1024]
    if len(fds) != 1:
        raise AssertionError("proxy connection not found among sockets %r" % fds)
    return fds[0]


_SUMMARY_LINE = re.compile(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$")


class CallCounter:
    """strace attached to process pid, counting TRACED_CALLS until close() (or the
    process's end). Use as a context manager; `calls` then maps names to counts."""

    def __init__(self, pid):
        strace = require_tool("strace")
        self.calls = {}
        self._dir = tempfile.mkdtemp(prefix="quorvel-strace-")
        self._summary = os.path.join(self._dir, "summary")
        self._proc = subprocess.Popen(
            [strace, "-f", "-c", "-e", "trace=" + TRACED_CALLS, "-o", self._summary,
             "-p", str(pid)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE)
        try:
            self._wait_attached()
        except BaseException:
            self.close()
            raise

    def _wait_attached(self):
        said = b""
        deadline = time.monotonic() + TIMEOUT
        while b"attached" not in said:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self._proc.stderr], [], [], left)[0]:
                raise AssertionError("strace did not attach: %r" % said)
            chunk = os.read(self._proc.stderr.fileno(), 4096)
            if not chunk:
                self._proc.wait(TIMEOUT)
                said = said.decode(errors="replace").strip()
                if os.geteuid() != 0:
                    unavailable(_NOT_DUMPABLE + "trace it (%s)" % said)
                unavailable("strace cannot attach: %s" % said)
            said += chunk

    def close(self):
        if self._proc.poll() is None:
            self._proc.send_signal(signal.SIGINT)  # detaches and writes the summary
        try:
            self._proc.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()
        self._proc.stderr.close()
        try:
            with open(self._summary) as f:
                for line in f:
                    m = _SUMMARY_LINE.match(line)
                    if m and m.group(2) != "total":
                        self.calls[m.group(2)] = self.calls.get(m.group(2), 0) + int(m.group(1))
        except FileNotFoundError:
            pass
        shutil.rmtree(self._dir, ignore_errors=True)

    def total(self):
        return sum(self.calls.values())

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def count_idle_calls(pid, period=IDLE_PERIOD):
    """Attaches to process pid for an idle period and returns its calls ({name: count}).
    The caller first waits for the event that makes it idle (asleep() and what it
    waits for)."""
    with CallCounter(pid) as counter:
        time.sleep(period)  # the period only sets how long a spinning program is watched
    return counter.calls


class IdleAssertions:
    """A TestCase mix-in: assertIdle(calls, what)."""

    def assertIdle(self, calls, what="while waiting"):
        if os.environ.get("QTEST_SHOW_CALLS"):
            print("idle calls %s: %r" % (what, calls), file=sys.stderr)
        self.assertLessEqual(sum(calls.values()), IDLE_CALL_LIMIT,
                             "busy %s: %r in %.1f s" % (what, calls, IDLE_PERIOD))


# --- running a script ---------------------------------------------------------------

class _Result(unittest.TextTestResult):
    passed = 0

    def addSuccess(self, test):
        super().addSuccess(test)
        self.passed += 1


def _skip_named_tests(module, names):
    """Marks the tests named in QTEST_SKIP as skipped; exits when one is not found."""
    for name in names:
        class_name, _, method = name.partition(".")
        cls = getattr(module, class_name, None)
        if not (isinstance(cls, type) and issubclass(cls, unittest.TestCase)
                and method.startswith("test") and callable(getattr(cls, method, None))):
            sys.exit("QTEST_SKIP names no test of this script: %s" % name)
        setattr(cls, method, unittest.skip("named in QTEST_SKIP")(getattr(cls, method)))


def main():
    """unittest's main for the test module; exits SKIP_STATUS when nothing ran but
    skips, 1 on a failure, 0 otherwise."""
    _skip_named_tests(sys.modules["__main__"], os.environ.get("QTEST_SKIP", "").split())
    runner = unittest.TextTestRunner(verbosity=2, resultclass=_Result)
    result = unittest.main(module="__main__", testRunner=runner, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped and result.passed == 0:
        print("every test skipped: " + "; ".join(sorted({r for _, r in result.skipped})))
        sys.exit(SKIP_STATUS)
    sys.exit(0)


@contextlib.contextmanager
def started(argv, env=None, **popen_args):
    """Starts argv as popen does; on leaving, ends it by its PID if still running."""
    p = popen(argv, env=env, **popen_args)
    try:
        yield p
    finally:
        if p.poll() is None:
            p.kill()
        p.wait(TIMEOUT)
        for stream in (p.stdin, p.stdout, p.stderr):
            if stream:
                stream.close()
