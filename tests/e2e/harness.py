"""Test harness: a scripted fake proxy on 127.0.0.1 and a runner for the executable,
on top of the suites' shared helpers (tests/lib/qtest.py).

Every wait here has a time-out, every loop is bounded, and only processes started
here are ever signalled.
"""

import os
import shutil
import socket
import struct
import subprocess
import contextlib
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import qtest  # noqa: E402
from qtest import free_port  # noqa: E402,F401  (the suites take it from here too)
from tinyproxy import Tinyproxy  # noqa: E402,F401  (test_real_proxy takes it from here)

# The executable under test: the test script's first argument (take_executable_argument),
# the one way in for every suite, the memcheck wrapper's too.
EXE = None
TIMEOUT = qtest.TIMEOUT


def exe():
    return EXE


class Closing:
    """Context-manager support for things that have a close()."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class FakeProxy(Closing):
    """Listens on 127.0.0.1; each accepted connection is handed to script(conn, proxy).

    The script runs in its own thread. What it records goes into proxy.requests
    (the bytes received up to the end of the request) and proxy.errors.
    """

    def __init__(self, script, connections=1, port=0):
        self.script = script
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            self.listener.bind(("127.0.0.1", port))
        except OSError:
            self.listener.close()
            raise
        self.listener.listen(16)
        self.listener.settimeout(TIMEOUT)
        self.port = self.listener.getsockname()[1]
        self.requests = []
        self.errors = []
        self.skipped = []
        self.accepted = 0
        self._threads = []
        self._acceptor = threading.Thread(target=self._accept, args=(connections,), daemon=True)
        self._acceptor.start()

    def _accept(self, connections):
        for _ in range(connections):
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.accepted += 1
            conn.settimeout(TIMEOUT)
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            t.start()
            self._threads.append(t)

    def _serve(self, conn):
        try:
            self.script(conn, self)
        except unittest.SkipTest as e:  # a skip in the script skips the test
            self.skipped.append(e)
        except Exception as e:  # recorded and raised by the test through join()
            self.errors.append(repr(e))
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def join(self, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        self._acceptor.join(max(0.0, deadline - time.monotonic()))
        for t in self._threads:
            t.join(max(0.0, deadline - time.monotonic()))
        if self.errors:
            raise AssertionError("fake proxy: " + "; ".join(self.errors))
        if self.skipped:
            raise self.skipped[0]

    def close(self):
        self.listener.close()


def read_request(conn, proxy=None, limit=65536):
    """Reads up to and including the request's closing empty line."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
        if len(data) > limit:
            raise AssertionError("request without an end")
    if proxy is not None:
        proxy.requests.append(data)
    return data


def read_all(conn, limit=1 << 31):
    """Reads until the peer ends its side."""
    return qtest.read_to_end(conn.recv, limit)


def send_pieces(conn, pieces, delay=0.0):
    """Sends each piece with its own send call, pausing between them."""
    for piece in pieces:
        conn.sendall(piece)
        if delay:
            time.sleep(delay)


def reset(conn):
    """Closes with a TCP reset instead of an orderly end."""
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def script_reply(*pieces, delay=0.0, then=None):
    """A script that reads the request, sends the reply in pieces, then runs then(conn)."""

    def script(conn, proxy):
        read_request(conn, proxy)
        send_pieces(conn, pieces, delay)
        if then is not None:
            then(conn)

    return script


def echo(conn):
    """Sends back everything until the client ends its side, then ends too."""
    while True:
        chunk = conn.recv(1 << 16)
        if not chunk:
            return
        conn.sendall(chunk)


# Mappings larger than this are address space reserved by a sanitizer or valgrind
# (shadow memory, mostly never touched), not the program's data: not read.
READ_LIMIT = 1 << 30

def memory_holding(pid, texts):
    """(mapping, text) for each of texts found in a readable mapping of process pid."""
    found = []
    with open("/proc/%d/maps" % pid) as maps, open("/proc/%d/mem" % pid, "rb", 0) as mem:
        for line in maps:
            fields = line.split()
            start, end = (int(a, 16) for a in fields[0].split("-"))
            name = fields[5] if len(fields) > 5 else "anonymous"
            if "r" not in fields[1] or name in ("[vvar]", "[vsyscall]") or end - start > READ_LIMIT:
                continue
            mem.seek(start)
            try:
                data = mem.read(end - start)
            except OSError:  # a mapping whose pages can't be read (a device's, say)
                continue
            found += [(name, t) for t in texts if t in data]
    return found


def run(args, stdin=b"", env=None, timeout=TIMEOUT, **kwargs):
    """qtest.run of the executable under test with args."""
    return qtest.run([exe()] + list(args), stdin=stdin, env=env, timeout=timeout, **kwargs)


FILES_ONLY_NSSWITCH = "hosts: files\n"


def run_with_files_only_resolver(args, **kwargs):
    """run(args), in a mount namespace whose nsswitch.conf looks names up in the hosts
    file only, so that a name lookup never leaves the machine. None when that can't
    be had (not root, or no unshare)."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return None
    with tempfile.TemporaryDirectory(prefix="quorvel-nsswitch-") as d:
        path = os.path.join(d, "nsswitch.conf")
        with open(path, "w") as f:
            f.write(FILES_ONLY_NSSWITCH)
        script = 'mount --bind "$0" /etc/nsswitch.conf && exec "$@"'
        return qtest.run(["unshare", "--mount", "sh", "-c", script, path]
                         + qtest.emulated([exe()] + list(args)),
                         **kwargs)


@contextlib.contextmanager
def started(args, **popen_args):
    """Starts the executable with args; on leaving, ends it by its PID if still running."""
    with qtest.started([exe()] + list(args), **popen_args) as p:
        yield p


def proxy_run(script, args_after_port=("dest.example", "22"), stdin=b"", **kwargs):
    """Runs the executable against a fake proxy; returns (result, proxy)."""
    with FakeProxy(script) as proxy:
        result = run(["127.0.0.1", proxy.port, *args_after_port], stdin=stdin, **kwargs)
        proxy.join()
    return result, proxy


class EchoServer(Closing):
    """A destination on 127.0.0.1 that prefixes and echoes what it gets, per line."""

    def __init__(self, prefix=b"echo: "):
        self.prefix = prefix
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.listener.settimeout(TIMEOUT)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    def _echo(self, conn):
        with conn:
            conn.settimeout(TIMEOUT)
            try:
                for line in conn.makefile("rb"):
                    conn.sendall(self.prefix + line)
            except OSError:
                pass

    def close(self):
        self.listener.close()


def converse(args, lines, env=None, timeout=TIMEOUT):
    """Runs the executable, sends lines one at a time, waiting for each answer line,
    then ends standard input. Returns (status, stdout, stderr)."""
    p = qtest.popen([exe()] + list(args), env=env, stdin=subprocess.PIPE,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    timer = threading.Timer(timeout, p.kill)
    timer.start()
    try:
        out = b""
        for line in lines:
            p.stdin.write(line)
            p.stdin.flush()
            answer = p.stdout.readline()
            out += answer
            if not answer:
                break
        p.stdin.close()
        out += p.stdout.read()
        err = p.stderr.read()
        return p.wait(), out, err
    except BrokenPipeError:
        p.stdin = None
        return p.wait(), out + p.stdout.read(), p.stderr.read()
    finally:
        timer.cancel()
        for stream in (p.stdin, p.stdout, p.stderr):
            if stream:
                stream.close()
        if p.poll() is None:
            p.kill()
            p.wait()


def copy_for_user(prefix):
    """A new directory anyone may enter, with a copy of the executable in it, where an
    unprivileged user can run it: (directory, executable). The caller removes it."""
    directory = tempfile.mkdtemp(prefix=prefix)
    try:
        os.chmod(directory, 0o755)
        return directory, shutil.copy(exe(), directory)
    except BaseException:
        shutil.rmtree(directory, ignore_errors=True)  # no caller to remove it
        raise


def is_i386():
    """True for the 32-bit x86 executable (ELF machine EM_386)."""
    return qtest.elf_machine(exe()) == 3  # EM_386


def is_32_bit():
    """True for a 32-bit executable (i386, armhf), whose long is 32 bits wide."""
    with open(exe(), "rb") as f:
        header = f.read(5)
    return header[4] == 1  # ELFCLASS32


def is_static_executable():
    """True for an ELF executable without a program interpreter (a static build); false
    for a dynamic one (the sanitizer build) and for a wrapper script (memcheck's)."""
    with open(exe(), "rb") as f:
        elf = f.read(1 << 16)
    if elf[:4] != b"\x7fELF":
        return False
    wide = elf[4] == 2
    order = qtest.elf_byte_order(elf)
    # e_phoff, then e_shoff, e_flags and e_ehsize, then e_phentsize and e_phnum.
    phoff, phentsize, phnum = (struct.unpack_from(order + "Q14xHH", elf, 32) if wide
                               else struct.unpack_from(order + "I10xHH", elf, 28))
    PT_INTERP = 3
    return all(struct.unpack_from(order + "I", elf, phoff + i * phentsize)[0] != PT_INTERP
               for i in range(phnum))


def take_executable_argument():
    """Takes the executable under test from the command line: the first argument."""
    global EXE
    if len(sys.argv) < 2:
        sys.exit("usage: %s EXECUTABLE [unittest args]" % sys.argv[0])
    EXE = os.path.abspath(sys.argv.pop(1))
    return EXE


def main():
    take_executable_argument()
    qtest.main()
