#!/usr/bin/env python3
"""Measures quorvel and other tunnel clients side by side through one local proxy.

Everything runs on 127.0.0.1: benchd's CONNECT proxy and its destination (see
benchd.cpp). Every client gets the same jobs, in interleaved rounds (quorvel, peer,
quorvel, peer, ...):

  download  the destination sends SIZE bytes; stdin is an idle pipe, stdout a pipe
            read by this script (as ssh hands a ProxyCommand its pipes)
  upload    this script writes SIZE bytes into stdin; the destination answers one byte
  file      as download, but stdout is a regular file
  handshake a whole run that sends one byte to an echo and reads it back
  interactive
            one tunnel with many small exchanges: a 100-byte request written in two
            writes 2 ms apart, answered with one byte once it is whole (milliseconds
            from the second write to the answer); as the floor, the same request in
            one write, echoed at once; and a one-byte request written as soon as an
            8 MiB burst is in, answered with one byte (after burst)
  many      quorvel only: many quiet tunnels of one unprivileged user (see many.py),
            their share of that user's pipe budget, RSS and idle CPU, and the same
            after bursts through a few of them

and prints medians: MB/s, the client's own CPU seconds (user+sys) per GiB, handshake
milliseconds, peak RSS (the largest seen), and system calls per MiB (strace -f -c on a
smaller transfer through pipes, all of the run counted, median of a few runs),
with the ratios quorvel/peer taken within each round. It writes bench.csv and
bench.svg into the output directory. These are figures, not tests: nothing here
passes or fails.
"""

import argparse
import json
import os
import pwd
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(1, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lib"))
from pipe_tunnel import receive  # noqa: E402

HOST = "127.0.0.1"
MIB = 1 << 20
GIB = 1 << 30
RUN_LIMIT = 120.0  # seconds one client run may take before it is ended
REQUEST = 100      # bytes of one interactive request
BURST = 8 * MIB    # bytes of a burst before a small exchange
SPLIT_GAP = 0.002  # seconds between the two writes of a split request
WARMUP = 5         # exchanges in a tunnel before the ones that count
EXCHANGE_LIMIT = 10.0  # seconds one small exchange may take
END_LIMIT = 10.0   # seconds a client gets to end once its far side is done
MANY_LIMIT = 240.0     # seconds the whole many job may take
OLD_PAGES_PER_TUNNEL = 2 * 256  # both standard pipes enlarged to 1 MiB
JOBS = ("download", "upload", "file", "handshake", "strace", "interactive", "many")

# What the reference client does not do: it moves bytes between pipes and the socket
# only, and is measured for speed and start-up.
REFERENCE_SKIPS = ("file", "interactive")
PEERS = {
    "ncat": lambda p, d: ["ncat", "--proxy", f"{HOST}:{p}", "--proxy-type", "http", HOST, str(d)],
    "socat": lambda p, d: ["socat", "-", f"PROXY:{HOST}:{HOST}:{d},proxyport={p}"],
    "nc.openbsd": lambda p, d: ["nc.openbsd", "-X", "connect", "-x", f"{HOST}:{p}", HOST, str(d)],
    "connect-proxy": lambda p, d: ["connect-proxy", "-H", f"{HOST}:{p}", HOST, str(d)],
}
# Given by their paths (--reference, --previous): bench/reference_client.cpp, and the
# previous release's quorvel, which bench/run.sh builds.
OWN_PEERS = ("reference", "previous")
# The ratios printed for every round, with their spread at the end.
ROUND_KEYS = ("download.mbps", "upload.mbps", "download.pcpu", "download.csw")


class Server:
    """A benchd process; it prints its port, and is ended by its PID."""

    def __init__(self, benchd, mode, *options):
        self.proc = subprocess.Popen([benchd, mode, *options], stdout=subprocess.PIPE)
        self.port = int(self.proc.stdout.readline())

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait(5)


class Usage:
    def __init__(self, line):
        fields = line.split()
        self.cpu = float(fields[0]) + float(fields[1]) if fields else None
        self.maxrss = int(fields[2]) if fields else None
        self.switches = int(fields[4]) if len(fields) > 4 else None


def server_cpu_seconds(port, request=b"CPU\r\n\r\n"):
    """The CPU seconds benchd's proxy on port has spent on the tunnels ended so far, once
    none is left (with request b"Q", the destination's on its sessions)."""
    with socket.create_connection((HOST, port), timeout=15) as s:
        s.sendall(request)
        answer = b""
        while len(answer) < 64:
            chunk = s.recv(64)
            if not chunk:
                break
            answer += chunk
    return int(answer) / 1e9


class Run:
    """One client process with the given descriptors as its stdin and stdout.

    With a launcher (benchd run), the client's own CPU time and peak RSS are known
    after wait(); without, only its times are.
    """

    def __init__(self, argv, stdin_fd, stdout_fd, errlog, launcher=None):
        actions = [(os.POSIX_SPAWN_DUP2, stdin_fd, 0), (os.POSIX_SPAWN_DUP2, stdout_fd, 1),
                   (os.POSIX_SPAWN_DUP2, errlog, 2)]
        self.result_r = None
        if launcher:
            self.result_r, result_w = os.pipe()
            actions.append((os.POSIX_SPAWN_DUP2, result_w, 3))
            argv = [launcher, "run"] + argv
        path = shutil.which(argv[0])
        self.start = time.perf_counter()
        # The client gets SIGPIPE's default disposition, which this interpreter ignores.
        self.pid = os.posix_spawn(path, argv, os.environ, file_actions=actions,
                                  setsigdef=[signal.SIGPIPE])
        if launcher:
            os.close(result_w)
        self.killed = False
        self.watchdog = threading.Timer(RUN_LIMIT, self.kill)
        self.watchdog.start()

    def kill(self):
        self.killed = True
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def exited(self):
        return bool(os.waitid(os.P_PID, self.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT))

    def wait_within(self, limit):
        """Waits up to limit seconds for the exit, then ends the client by its PID."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline and not self.exited():
            time.sleep(0.01)
        if not self.exited():
            self.kill()
        return self.wait()

    def wait(self):
        """Waits for the exit (the watchdog bounds it); returns Usage."""
        os.wait4(self.pid, 0)
        self.end = time.perf_counter()
        self.watchdog.cancel()
        line = ""
        if self.result_r is not None:
            line = os.read(self.result_r, 200).decode()
            os.close(self.result_r)
        return Usage(line)


def read_count(fd, count, buf):
    got = 0
    while got < count:
        n = os.readv(fd, [buf])
        if n == 0:
            break
        got += n
    return got


def drain(fd, buf):
    while os.readv(fd, [buf]):
        pass


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] if ordered else None


class Bench:
    def __init__(self, args, proxy, dest_port, errlog):
        self.args = args
        self.proxy_port = proxy.port
        self.dest_port = dest_port
        self.errlog = errlog
        self.buf = bytearray(4 * MIB)
        self.data = memoryview(os.urandom(MIB))

    def argv(self, client, proxy_host=HOST):
        if client == "quorvel":
            return [self.args.quorvel, proxy_host, str(self.proxy_port), HOST, str(self.dest_port)]
        return PEERS[client](self.proxy_port, self.dest_port)

    def result(self, run, moved, size, end, usage):
        if moved != size or run.killed:
            os.write(self.errlog, f"incomplete run: {moved} of {size} bytes\n".encode())
            return None
        if usage.cpu is None:
            return None
        r = {"mbps": size / 1e6 / (end - run.start), "cpu": usage.cpu / (size / GIB),
             "rss": usage.maxrss}
        # What the proxy's relay spent on this run (it serves nothing else meanwhile).
        r["pcpu"] = (server_cpu_seconds(self.proxy_port) - self.proxy_cpu_before) / (size / GIB)
        # The destination's share of one CPU while the bytes went: near 1, its one sending
        # thread was the slow part of the run, whatever the client did.
        dest_cpu = server_cpu_seconds(self.dest_port, b"Q") - self.dest_cpu_before
        r["dcpu"] = dest_cpu / (size / GIB)
        r["dbusy"] = dest_cpu / (end - run.start)
        if usage.switches is not None:
            r["csw"] = usage.switches / (size / MIB)
        return r

    def download(self, client, size, wrap=()):
        in_r, in_w = os.pipe()
        out_r, out_w = os.pipe()
        self.proxy_cpu_before = server_cpu_seconds(self.proxy_port)
        self.dest_cpu_before = server_cpu_seconds(self.dest_port, b"Q")
        run = Run(list(wrap) + self.argv(client), in_r, out_w, self.errlog, self.args.benchd)
        os.close(in_r)
        os.close(out_w)
        os.write(in_w, b"D" + struct.pack("<Q", size))
        moved = read_count(out_r, size, self.buf)
        end = time.perf_counter()
        os.close(in_w)
        drain(out_r, self.buf)
        os.close(out_r)
        return self.result(run, moved, size, end, run.wait())

    def ceiling(self, size):
        """The download with no client: this script takes the tunnel from the proxy itself
        and reads the socket as it reads a client's pipe. MB/s, or None."""
        start = time.perf_counter()
        with socket.create_connection((HOST, self.proxy_port)) as s:
            s.sendall(b"CONNECT %s:%d HTTP/1.0\r\n\r\n" % (HOST.encode(), self.dest_port))
            header = b""
            while b"\r\n\r\n" not in header and len(header) < 4096:
                chunk = s.recv(1)  # not a byte past the header
                if not chunk:
                    return None
                header += chunk
            s.sendall(b"D" + struct.pack("<Q", size))
            moved = read_count(s.fileno(), size, self.buf)
            end = time.perf_counter()
        return size / 1e6 / (end - start) if moved == size else None

    def file_download(self, client, size):
        in_r, in_w = os.pipe()
        out = tempfile.TemporaryFile(dir=self.args.scratch)
        self.proxy_cpu_before = server_cpu_seconds(self.proxy_port)
        self.dest_cpu_before = server_cpu_seconds(self.dest_port, b"Q")
        run = Run(self.argv(client), in_r, out.fileno(), self.errlog, self.args.benchd)
        os.close(in_r)
        os.write(in_w, b"D" + struct.pack("<Q", size))
        deadline = time.monotonic() + RUN_LIMIT
        moved = 0
        while time.monotonic() < deadline:
            moved = os.fstat(out.fileno()).st_size
            if moved >= size or os.waitid(os.P_PID, run.pid,
                                          os.WEXITED | os.WNOHANG | os.WNOWAIT):
                moved = os.fstat(out.fileno()).st_size
                break
            time.sleep(0.0005)
        end = time.perf_counter()
        os.close(in_w)
        usage = run.wait()
        out.close()
        return self.result(run, moved, size, end, usage)

    def upload(self, client, size, wrap=()):
        in_r, in_w = os.pipe()
        out_r, out_w = os.pipe()
        self.proxy_cpu_before = server_cpu_seconds(self.proxy_port)
        self.dest_cpu_before = server_cpu_seconds(self.dest_port, b"Q")
        run = Run(list(wrap) + self.argv(client), in_r, out_w, self.errlog, self.args.benchd)
        os.close(in_r)
        os.close(out_w)

        def feed():
            try:
                os.write(in_w, b"U" + struct.pack("<Q", size))
                left = size
                while left > 0:
                    left -= os.write(in_w, self.data[:min(left, MIB)])
            except OSError:
                pass

        # Standard input stays open until the answer, as ssh keeps its pipe open.
        feeder = threading.Thread(target=feed, daemon=True)
        feeder.start()
        answer = os.read(out_r, 1)
        end = time.perf_counter()
        feeder.join(RUN_LIMIT)
        os.close(in_w)
        drain(out_r, self.buf)
        os.close(out_r)
        usage = run.wait()
        return self.result(run, size if answer == b"K" else 0, size, end, usage)

    def handshake(self, client, proxy_host=HOST):
        in_r, in_w = os.pipe()
        out_r, out_w = os.pipe()
        run = Run(self.argv(client, proxy_host), in_r, out_w, self.errlog)
        os.close(in_r)
        os.close(out_w)
        os.write(in_w, b"E")
        answer = os.read(out_r, 1)
        os.close(in_w)
        drain(out_r, self.buf)
        os.close(out_r)
        run.wait()
        if answer != b"E" or run.killed:
            return None
        return {"ms": (run.end - run.start) * 1000.0}

    def small_exchanges(self, client, mode, total, exchange):
        """One tunnel to the destination in mode; exchange() run WARMUP + count times.
        Returns the milliseconds of the counted ones (None when the tunnel failed)."""
        in_r, in_w = os.pipe()
        out_r, out_w = os.pipe()
        run = Run(self.argv(client), in_r, out_w, self.errlog)
        os.close(in_r)
        os.close(out_w)
        times = []
        try:
            os.write(in_w, mode + struct.pack("<Q", total))
            for i in range(WARMUP + self.args.exchanges):
                ms = exchange(in_w, out_r)
                if ms is None:
                    os.write(self.errlog, f"{client}: no answer within {EXCHANGE_LIMIT} s\n"
                             .encode())
                    times = None
                    break
                if i >= WARMUP:
                    times.append(ms)
        except OSError as e:
            os.write(self.errlog, f"{client}: {e}\n".encode())
            times = None
        finally:
            # The destination ends the connection after the last exchange; a client
            # that does not end then is ended by its PID.
            os.close(in_w)
            receive(out_r, 1 << 30, END_LIMIT, keep=False)
            os.close(out_r)
            run.wait_within(END_LIMIT)
        return times

    def interactive(self, client):
        """Split requests answered when whole, and one-write requests echoed."""
        request = os.urandom(REQUEST)
        half = REQUEST // 2

        def split(in_w, out_r):
            os.write(in_w, request[:half])
            time.sleep(SPLIT_GAP)
            start = time.perf_counter()
            os.write(in_w, request[half:])
            if receive(out_r, 1, EXCHANGE_LIMIT, keep=False) != 1:
                return None
            return (time.perf_counter() - start) * 1000.0

        def one_write(in_w, out_r):
            start = time.perf_counter()
            os.write(in_w, request)
            if receive(out_r, REQUEST, EXCHANGE_LIMIT, keep=False) != REQUEST:
                return None
            return (time.perf_counter() - start) * 1000.0

        def after_burst(in_w, out_r):
            os.write(in_w, b"b")
            if receive(out_r, BURST, EXCHANGE_LIMIT, keep=False) != BURST:
                return None
            start = time.perf_counter()  # at once: while a low-water mark may be up
            os.write(in_w, b"p")
            if receive(out_r, 1, EXCHANGE_LIMIT, keep=False) != 1:
                return None
            return (time.perf_counter() - start) * 1000.0

        count = WARMUP + self.args.exchanges
        split_ms = self.small_exchanges(client, b"I", count, split)
        echo_ms = self.small_exchanges(client, b"C", count * REQUEST, one_write)
        tail_ms = self.small_exchanges(client, b"T", BURST, after_burst)
        if not split_ms or not echo_ms or not tail_ms:
            return None
        return {"p50": statistics.median(split_ms), "p90": percentile(split_ms, 0.9),
                "echo.p50": statistics.median(echo_ms), "echo.p90": percentile(echo_ms, 0.9),
                "burst.p50": statistics.median(tail_ms), "burst.p90": percentile(tail_ms, 0.9),
                "burst.max": max(tail_ms)}

    def syscalls(self, client, job, size):
        """System calls per MiB of one traced run (all of the run, start-up included)."""
        with tempfile.NamedTemporaryFile(dir=self.args.out, suffix=".strace") as trace:
            wrap = ("strace", "-f", "-c", "-o", trace.name, "--")
            r = job(client, size, wrap)
            total = None
            for line in open(trace.name):
                fields = line.split()
                if fields and fields[-1] == "total":
                    total = int(fields[3])
        if r is None or total is None:
            return None
        return total / (size / MIB)


def bench_user(name):
    """The unprivileged user of the many job, created when missing; None when it cannot be."""
    try:
        return pwd.getpwnam(name)
    except KeyError:
        pass
    made = subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                           name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if made.returncode != 0:
        print(f"note: could not create the user {name}; the many job is skipped")
        return None
    return pwd.getpwnam(name)


def many_count(args):
    """The pipe budget (pages) and the number of tunnels: half again as many as would
    spend that budget if each took 1 MiB for both of its standard pipes."""
    with open("/proc/sys/fs/pipe-user-pages-soft") as f:
        soft = int(f.read())
    if args.many_tunnels:
        return soft, args.many_tunnels
    if soft == 0:
        return soft, min(args.many_max, 100)
    return soft, min(args.many_max, -(-3 * soft // (2 * OLD_PAGES_PER_TUNNEL)))


def run_many(args, dest_port, errlog):
    """The many job (see many.py) as an unprivileged user: the one given when run as
    root, else whoever runs this. Returns its figures, or None."""
    soft, count = many_count(args)
    here = os.path.dirname(os.path.abspath(__file__))
    script, quorvel, python = os.path.join(here, "many.py"), os.path.abspath(args.quorvel), \
        sys.executable
    as_user = {}
    scratch = None
    proxy = Server(args.benchd, "proxy", "0")  # its pipes must not spend the user's budget
    try:
        if os.geteuid() == 0:
            entry = bench_user(args.many_user)
            if entry is None:
                return None
            # Copies that the user can reach, wherever this tree and interpreter are.
            scratch = tempfile.mkdtemp(prefix="quorvel-bench-")
            os.chmod(scratch, 0o755)
            lib = os.path.join(here, "..", "tests", "lib", "pipe_tunnel.py")
            for name, source in (("many.py", script), ("pipe_tunnel.py", lib), ("quorvel", quorvel)):
                shutil.copyfile(source, os.path.join(scratch, name))
                os.chmod(os.path.join(scratch, name), 0o755)
            script, quorvel = os.path.join(scratch, "many.py"), os.path.join(scratch, "quorvel")
            python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else python
            as_user = {"user": entry.pw_uid, "group": entry.pw_gid, "extra_groups": []}
            who = args.many_user
        else:
            who = pwd.getpwuid(os.getuid()).pw_name
        argv = [quorvel, HOST, str(proxy.port), HOST, str(dest_port)]
        cmd = [python, script, "--argv", json.dumps(argv), "--tunnels", str(count),
               "--bursts", str(args.bursts), "--burst", str(args.burst_size),
               "--quiet", str(args.quiet_seconds), "--settle", str(args.settle_seconds)]
        child = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=errlog,
                                 cwd=scratch or here, **as_user)
        try:
            text, _ = child.communicate(timeout=MANY_LIMIT)
        except subprocess.TimeoutExpired:
            os.kill(child.pid, signal.SIGKILL)
            child.wait()
            print(f"note: the many job took more than {MANY_LIMIT:.0f} s and was ended")
            return None
        if child.returncode != 0:
            print("note: the many job failed (see clients.log)")
            return None
        result = json.loads(text)
        result.update(user=who, soft=soft, tunnels=count)
        return result
    finally:
        proxy.stop()
        if scratch:
            shutil.rmtree(scratch)


def many_figures(r):
    """The many job's figures under their CSV keys."""
    bursts = r["bursts"]
    mbps = [b["mbps"] for b in bursts if b["mbps"] is not None]
    end = [s for b in bursts for s in (b["end_sizes_kib"] or [])]
    settled = [s for b in bursts for s in b["settled_sizes_kib"]]
    return {
        "many.tunnels": r["quiet"]["alive"],
        "many.newpipe_kib": r["quiet"]["new_pipe_kib"],
        "many.held_mib": r["quiet"]["held_mib"],
        "many.pages": r["quiet"]["pages"],
        "many.rss_kib": r["quiet"]["rss_kib"],
        "many.cpu_ms": r["quiet"]["cpu_ms"],
        "burst.mbps": median(mbps),
        "burst.end_kib": max(end) if end else None,
        "burst.settled_kib": max(settled) if settled else None,
        "burst.newpipe_kib": r["new_pipe_kib_settled"],
        "burst.held_mib": r["after"]["held_mib"],
        "burst.pages": r["after"]["pages"],
        "burst.cpu_ms": r["after"]["cpu_ms"],
    }


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(value, digits=0):
    return "-" if value is None else f"{value:.{digits}f}"


COLUMNS = [  # key, heading, digits, better when higher
    ("download.mbps", "down MB/s", 0, True),
    ("upload.mbps", "up MB/s", 0, True),
    ("file.mbps", "file MB/s", 0, True),
    ("download.cpu", "down CPU s/GiB", 3, False),
    ("upload.cpu", "up CPU s/GiB", 3, False),
    ("file.cpu", "file CPU s/GiB", 3, False),
    ("download.pcpu", "down proxy CPU s/GiB", 3, False),
    ("upload.pcpu", "up proxy CPU s/GiB", 3, False),
    ("download.csw", "down switches/MiB", 2, False),
    ("upload.csw", "up switches/MiB", 2, False),
    ("handshake.ms", "handshake ms", 2, False),
    ("rss", "peak RSS KiB", 0, False),
    ("sys.download", "syscalls/MiB down", 1, False),
    ("sys.upload", "syscalls/MiB up", 1, False),
]
INTERACTIVE_COLUMNS = [
    ("interactive.p50", "split ms p50", 2, False),
    ("interactive.p90", "split ms p90", 2, False),
    ("interactive.echo.p50", "one-write ms p50", 3, False),
    ("interactive.echo.p90", "one-write ms p90", 3, False),
    ("interactive.burst.p50", "after burst ms p50", 3, False),
    ("interactive.burst.p90", "after burst ms p90", 3, False),
    ("interactive.burst.max", "after burst ms max", 3, False),
]
MANY_COLUMNS = [  # quorvel only
    ("many.tunnels", "quiet tunnels", 0, True),
    ("many.newpipe_kib", "new pipe KiB", 0, True),
    ("many.held_mib", "std pipes MiB", 1, False),
    ("many.pages", "budget pages", 0, False),
    ("many.rss_kib", "RSS KiB/tunnel", 0, False),
    ("many.cpu_ms", "CPU ms quiet", 0, False),
    ("burst.mbps", "burst MB/s", 0, True),
    ("burst.end_kib", "burst pipes KiB", 0, False),
    ("burst.settled_kib", "settled pipes KiB", 0, False),
    ("burst.newpipe_kib", "settled new pipe KiB", 0, True),
    ("burst.held_mib", "settled std pipes MiB", 1, False),
    ("burst.pages", "settled budget pages", 0, False),
    ("burst.cpu_ms", "CPU ms settled", 0, False),
]
# How busy the destination's sender was: not the client's own figure, so never compared
# with a best peer.
DEST_COLUMNS = [
    ("download.dbusy", "down dest busy", 2, False),
    ("upload.dbusy", "up dest busy", 2, False),
    ("download.dcpu", "down dest CPU s/GiB", 3, False),
    ("upload.dcpu", "up dest CPU s/GiB", 3, False),
]
ALL_COLUMNS = COLUMNS + DEST_COLUMNS + INTERACTIVE_COLUMNS + MANY_COLUMNS


def svg_chart(path, clients, figures):
    """One small bar chart per figure, the clients side by side."""
    colors = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b"]
    panel_w, panel_h, bar_area = 220, 200, 140
    cols = 5
    shown = [c for c in ALL_COLUMNS if any(figures[n].get(c[0]) is not None for n in clients)]
    rows = max(1, (len(shown) + cols - 1) // cols)
    width, height = panel_w * cols, panel_h * rows + 40
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'font-family="sans-serif" font-size="10">',
           f'<rect width="{width}" height="{height}" fill="white"/>']
    for i, (key, heading, digits, _) in enumerate(shown):
        x0, y0 = (i % cols) * panel_w, (i // cols) * panel_h
        values = [figures[c].get(key) for c in clients]
        top = 1.15 * (max([v for v in values if v is not None] or [1]) or 1)  # room for labels
        out.append(f'<text x="{x0 + 10}" y="{y0 + 15}" font-size="12">{heading}</text>')
        bar_w = (panel_w - 30) / len(clients)
        for j, v in enumerate(values):
            if v is None:
                continue
            h = bar_area * v / top
            x, y = x0 + 15 + j * bar_w, y0 + 25 + bar_area - h
            out.append(f'<rect x="{x:.1f}" y="{y:.1f}" width="{bar_w - 4:.1f}" height="{h:.1f}" '
                       f'fill="{colors[j % len(colors)]}"/>')
            out.append(f'<text x="{x:.1f}" y="{y - 2:.1f}" font-size="8">{fmt(v, digits)}</text>')
    for j, c in enumerate(clients):
        x = 10 + j * 150
        out.append(f'<rect x="{x}" y="{height - 25}" width="10" height="10" '
                   f'fill="{colors[j % len(colors)]}"/>')
        out.append(f'<text x="{x + 14}" y="{height - 16}" font-size="11">{c}</text>')
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def print_table(columns, rows):
    """rows: (name, figures, digits or None for each column's own); nothing when empty."""
    if not any(f.get(k) is not None for _, f, _ in rows for k, _, _, _ in columns):
        return
    width = max(len(name) for name, _, _ in rows) + 2
    print()
    print("client".ljust(width) + "".join(h.rjust(max(len(h), 8) + 2) for _, h, _, _ in columns))
    for name, f, digits in rows:
        print(name.ljust(width) +
              "".join(fmt(f.get(k), d if digits is None else digits).rjust(max(len(h), 8) + 2)
                      for k, h, d, _ in columns))


def print_many(r):
    """The many job's figures, one line per moment."""
    q, a = r["quiet"], r["after"]
    print(f"\nmany at once: {r['tunnels']} tunnels of user {r['user']} (uid {r['uid']}), "
          f"pipe-user-pages-soft {r['soft']} pages; 1 MiB for both pipes of each would take "
          f"{r['tunnels'] * OLD_PAGES_PER_TUNNEL} pages; a new pipe (the smallest of "
          f"16 made at once) before: {fmt(r['new_pipe_kib_before'])} KiB")
    print(f"  {r['open']} open after {r.get('exchanges_failed', 0)} failed small exchanges; "
          f"echo of 100 bytes with all open: {fmt(r['echo_ms'], 3)} ms median")
    heads = ["moment", "alive", "new pipe KiB", "std pipes MiB (all)", "budget pages",
             "> 64 KiB", "< 64 KiB", "RSS KiB/tunnel", f"CPU ms over {q['quiet_s']:g} s (all)"]
    rows = [("quiet", q), (f"after bursts (+{r['settle']:g} s)", a)]
    print("  " + "".join(h.rjust(max(len(h), 8) + 2) if i else h.ljust(26)
                         for i, h in enumerate(heads)))
    for name, m in rows:
        cells = [m["alive"], fmt(m["new_pipe_kib"]), fmt(m["held_mib"], 1),
                 f"{m['pages']}/{r['soft']}", m["pipes_enlarged"],
                 m["pipes_shrunk"], fmt(m["rss_kib"]), fmt(m["cpu_ms"])]
        print("  " + name.ljust(26) + "".join(str(c).rjust(max(len(h), 8) + 2)
                                              for c, h in zip(cells, heads[1:])))
    for i, b in enumerate(r["bursts"]):
        print(f"  burst {i + 1}: {fmt(b['mbps'])} MB/s each way; stdin/stdout pipes KiB at its "
              f"end {b['end_sizes_kib']}, {r['settle']:g} s after {b['settled_sizes_kib']}")
    print(f"  a new pipe {r['settle']:g} s after the bursts: "
          f"{fmt(r['new_pipe_kib_settled'])} KiB")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quorvel", required=True, help="the quorvel executable to measure")
    ap.add_argument("--benchd", required=True)
    ap.add_argument("--out", required=True, help="directory for bench.csv and bench.svg")
    ap.add_argument("--scratch", default=None, help="directory for the file job's output")
    ap.add_argument("--reference", default=None, help="the reference client (reference_client)")
    ap.add_argument("--previous", default=None, help="the previous release's quorvel")
    ap.add_argument("--startup", default=None, help="the start-up timer (bench/startup.cpp)")
    ap.add_argument("--quick", action="store_true",
                    help="64 MiB transfers, small traced ones, no many job, the two own "
                         "peers only: about a minute")
    ap.add_argument("--size", type=int, default=1024, help="MiB per transfer")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--handshakes", type=int, default=31)
    ap.add_argument("--strace-size", type=int, default=64, help="MiB per traced transfer")
    ap.add_argument("--strace-runs", type=int, default=3, help="traced runs per job (median)")
    ap.add_argument("--peers", default=",".join(OWN_PEERS + tuple(PEERS)))
    ap.add_argument("--jobs", default=None, help="which of " + ",".join(JOBS) + " to run")
    ap.add_argument("--exchanges", type=int, default=100,
                    help="counted exchanges per tunnel in the interactive job")
    ap.add_argument("--many-user", default="quorvel-bench",
                    help="the unprivileged user of the many job when run as root")
    ap.add_argument("--many-tunnels", type=int, default=0,
                    help="tunnels in the many job (default: from pipe-user-pages-soft)")
    ap.add_argument("--many-max", type=int, default=300, help="at most this many tunnels")
    ap.add_argument("--bursts", type=int, default=4, help="tunnels of the many job that burst")
    ap.add_argument("--burst-size", type=int, default=64, help="MiB per burst")
    ap.add_argument("--quiet-seconds", type=float, default=10.0)
    ap.add_argument("--settle-seconds", type=float, default=3.0)
    args = ap.parse_args()
    if args.quick:
        given = set(a.split("=")[0] for a in sys.argv[1:])
        for option, value in (("--size", 64), ("--strace-size", 8), ("--strace-runs", 1),
                              ("--handshakes", 21), ("--exchanges", 50),
                              ("--peers", ",".join(OWN_PEERS)),
                              ("--jobs", ",".join(j for j in JOBS if j != "many"))):
            if option not in given:
                setattr(args, option[2:].replace("-", "_"), value)
    args.jobs = args.jobs or ",".join(JOBS)
    PEERS["reference"] = lambda p, d: [args.reference, HOST, str(p), HOST, str(d)]
    PEERS["previous"] = lambda p, d: [args.previous, HOST, str(p), HOST, str(d)]
    os.makedirs(args.out, exist_ok=True)
    args.scratch = args.scratch or args.out
    wanted = args.jobs.split(",")
    for j in wanted:
        if j not in JOBS:
            sys.exit(f"unknown job {j}")

    peers = []
    for p in args.peers.split(",") if args.peers else []:
        if p not in PEERS:
            sys.exit(f"unknown peer {p}")
        command = PEERS[p](1, 1)[0]
        if command and shutil.which(command):
            peers.append(p)
        else:
            print(f"note: {p} is not installed; skipped")
    clients = ["quorvel"] + peers
    size = args.size * MIB

    errlog = os.open(os.path.join(args.out, "clients.log"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    servers = []
    many = None
    try:
        proxy = Server(args.benchd, "proxy")
        servers.append(proxy)
        dest = Server(args.benchd, "dest")
        servers.append(dest)
        b = Bench(args, proxy, dest.port, errlog)
        samples = {c: {} for c in clients}     # key -> list of values
        ratios = {p: {} for p in peers}        # key -> list of quorvel/peer within a round
        rss = {c: [] for c in clients}

        def record(client, job, r):
            if r is None:
                print(f"note: {client} {job}: run failed (see clients.log)")
                return
            for k, v in r.items():
                if k == "rss":
                    rss[client].append(v)
                else:
                    samples[client].setdefault(f"{job}.{k}", []).append(v)

        jobs = [(j, fn) for j, fn in [("download", lambda c: b.download(c, size)),
                                      ("upload", lambda c: b.upload(c, size)),
                                      ("file", lambda c: b.file_download(c, size))]
                if j in wanted]
        if "handshake" not in wanted:
            args.handshakes = 0
        print(f"{os.cpu_count()} cores; {args.size} MiB per transfer, {args.rounds} rounds; "
              f"proxy on {HOST}:{proxy.port}", flush=True)
        ceilings = []  # download MB/s with no client, once a round
        for rnd in range(args.rounds if jobs else 0):
            if "download" in wanted:
                ceilings.append(b.ceiling(size))
            this_round = {p: {} for p in peers}
            busy = {}  # client -> the destination's share of a CPU in its download
            for job, fn in jobs:
                if not peers:
                    record("quorvel", job, fn("quorvel"))
                for p in peers:
                    if p == "reference" and job in REFERENCE_SKIPS:
                        continue
                    q = fn("quorvel")
                    r = fn(p)
                    record("quorvel", job, q)
                    record(p, job, r)
                    if job == "download":
                        busy.setdefault("quorvel", []).append(q and q.get("dbusy"))
                        busy[p] = [r and r.get("dbusy")]
                    if q and r:
                        for k in q:
                            if k != "rss" and k in r and r[k]:
                                ratios[p].setdefault(f"{job}.{k}", []).append(q[k] / r[k])
                                this_round[p][f"{job}.{k}"] = q[k] / r[k]
            print(f"round {rnd + 1} of {args.rounds} done, quorvel/peer: " + "; ".join(
                f"{p} " + " ".join(f"{k} {this_round[p][k]:.2f}" for k in ROUND_KEYS
                                   if k in this_round[p])
                for p in peers if p in OWN_PEERS), flush=True)
            if busy:
                print("  destination busy in the download: " + ", ".join(
                    f"{c} " + " ".join(fmt(v, 2) for v in vs) for c, vs in busy.items()),
                    flush=True)

        for _ in range(args.handshakes):
            for p in peers:
                q = b.handshake("quorvel")
                r = b.handshake(p)
                record("quorvel", "handshake", q)
                record(p, "handshake", r)
                if q and r:
                    ratios[p].setdefault("handshake.ms", []).append(q["ms"] / r["ms"])
        if not peers:
            for _ in range(args.handshakes):
                record("quorvel", "handshake", b.handshake("quorvel"))
        # Start-up against the reference client, which is static and does the least a
        # client can (bench/startup.cpp: timed in C, from just before the spawn).
        startup = None
        if args.handshakes and args.startup and "reference" in peers:
            startup = subprocess.run([args.startup, str(max(args.handshakes, 101)),
                                      str(proxy.port), str(dest.port), args.reference,
                                      args.quorvel], stdout=subprocess.PIPE,
                                     stderr=errlog, text=True, timeout=RUN_LIMIT).stdout
        if args.handshakes:
            print("handshakes done", flush=True)

        traced = {}
        if "strace" not in wanted:
            pass
        elif shutil.which("strace"):
            for c in clients:
                traced[c] = {
                    f"sys.{name}": median([b.syscalls(c, job, args.strace_size * MIB)
                                           for _ in range(args.strace_runs)])
                    for name, job in (("download", b.download), ("upload", b.upload))
                }
        else:
            print("note: strace is not installed; no system call counts")

        if "interactive" in wanted:
            for c in clients:
                if c != "reference":
                    record(c, "interactive", b.interactive(c))
            print("interactive done", flush=True)
        if "many" in wanted:
            many = run_many(args, dest.port, errlog)
            print("many done", flush=True)
    finally:
        for server in servers:
            server.stop()
        os.close(errlog)

    figures = {}
    for c in clients:
        figures[c] = {k: median(v) for k, v in samples[c].items()}
        figures[c]["rss"] = max(rss[c]) if rss[c] else None
        figures[c].update(traced.get(c, {}))
    if many:
        many["settle"] = args.settle_seconds
        figures["quorvel"].update(many_figures(many))
    ratio_rows = {}
    for p in peers:
        row = {k: median(v) for k, v in ratios[p].items()}
        for k in ["rss", "sys.download", "sys.upload"] + [c[0] for c in INTERACTIVE_COLUMNS]:
            q, r = figures["quorvel"].get(k), figures[p].get(k)
            row[k] = q / r if q is not None and r else None
        ratio_rows[p] = row

    for columns in (COLUMNS, DEST_COLUMNS, INTERACTIVE_COLUMNS):
        print_table(columns, [(c, figures[c], None) for c in clients] +
                    [(f"quorvel/{p}", ratio_rows[p], 2) for p in peers])
    spread = [(p, k, sorted(ratios[p][k])) for p in peers for k in ROUND_KEYS if ratios[p].get(k)]
    if spread:
        print("\nquorvel/peer within each round: median (lowest-highest) of the rounds")
        for p, k, v in spread:
            print(f"  {p:12} {k:15} {median(v):.2f} ({v[0]:.2f}-{v[-1]:.2f}), {len(v)} rounds")
    if many:
        print_many(many)
    if startup:
        print("\n" + startup, end="")
    ceilings = [c for c in ceilings if c is not None]
    if ceilings and figures["quorvel"].get("download.mbps"):
        ceiling = median(ceilings)
        print(f"\ndownload with no client (the ceiling): {ceiling:.0f} MB/s; quorvel's "
              f"{figures['quorvel']['download.mbps']:.0f} MB/s is "
              f"{figures['quorvel']['download.mbps'] / ceiling:.2f} of it")

    if peers:
        lines = []
        for k, h, d, higher in COLUMNS + INTERACTIVE_COLUMNS:
            vals = [(figures[p].get(k), p) for p in peers if figures[p].get(k) is not None]
            q = figures["quorvel"].get(k)
            if not vals or q is None:
                continue
            best, who = max(vals) if higher else min(vals)
            lines.append(f"  {h:20} quorvel {fmt(q, d):>10}  best peer {fmt(best, d):>10} ({who})"
                         f"  ratio {q / best:.2f}")
        if lines:
            print("\nquorvel against the best peer for each figure:")
            print("\n".join(lines))

    with open(os.path.join(args.out, "bench.csv"), "w") as f:
        f.write("client," + ",".join(k for k, _, _, _ in ALL_COLUMNS) + "\n")
        for c in clients:
            f.write(c + "," + ",".join(fmt(figures[c].get(k), 4) for k, _, _, _ in ALL_COLUMNS)
                    + "\n")
        for p in peers:
            f.write(f"quorvel/{p}," +
                    ",".join(fmt(ratio_rows[p].get(k), 4) for k, _, _, _ in ALL_COLUMNS) + "\n")
    svg_chart(os.path.join(args.out, "bench.svg"), clients, figures)
    print(f"\nwrote {args.out}/bench.csv and {args.out}/bench.svg")


if __name__ == "__main__":
    main()
