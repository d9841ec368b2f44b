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

and prints medians: MB/s, the client's own CPU seconds (user+sys) per GiB, handshake
milliseconds, peak RSS (the largest seen), and system calls per MiB (strace -f -c on a
smaller transfer through pipes, all of the run counted, median of a few runs),
with the ratios quorvel/peer taken within each round. It writes bench.csv and
bench.svg into the output directory. These are figures, not tests: nothing here
passes or fails.
"""

import argparse
import os
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HOST = "127.0.0.1"
MIB = 1 << 20
GIB = 1 << 30
RUN_LIMIT = 120.0  # seconds one client run may take before it is ended

PEERS = {
    "ncat": lambda p, d: ["ncat", "--proxy", f"{HOST}:{p}", "--proxy-type", "http", HOST, str(d)],
    "socat": lambda p, d: ["socat", "-", f"PROXY:{HOST}:{HOST}:{d},proxyport={p}"],
    "nc.openbsd": lambda p, d: ["nc.openbsd", "-X", "connect", "-x", f"{HOST}:{p}", HOST, str(d)],
    "proxytunnel": lambda p, d: ["proxytunnel", "-p", f"{HOST}:{p}", "-d", f"{HOST}:{d}"],
    "connect-proxy": lambda p, d: ["connect-proxy", "-H", f"{HOST}:{p}", HOST, str(d)],
}


class Server:
    """A benchd process; it prints its port, and is ended by its PID."""

    def __init__(self, benchd, mode):
        self.proc = subprocess.Popen([benchd, mode], stdout=subprocess.PIPE)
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


class Bench:
    def __init__(self, args, proxy_port, dest_port, errlog):
        self.args = args
        self.proxy_port = proxy_port
        self.dest_port = dest_port
        self.errlog = errlog
        self.buf = bytearray(4 * MIB)
        self.data = memoryview(os.urandom(MIB))

    def argv(self, client):
        if client == "quorvel":
            return [self.args.quorvel, HOST, str(self.proxy_port), HOST, str(self.dest_port)]
        return PEERS[client](self.proxy_port, self.dest_port)

    def result(self, run, moved, size, end, usage):
        if moved != size or run.killed:
            os.write(self.errlog, f"incomplete run: {moved} of {size} bytes\n".encode())
            return None
        if usage.cpu is None:
            return None
        return {"mbps": size / 1e6 / (end - run.start), "cpu": usage.cpu / (size / GIB),
                "rss": usage.maxrss}

    def download(self, client, size, wrap=()):
        in_r, in_w = os.pipe()
        out_r, out_w = os.pipe()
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

    def file_download(self, client, size):
        in_r, in_w = os.pipe()
        out = tempfile.TemporaryFile(dir=self.args.scratch)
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

    def handshake(self, client):
        in_r, in_w = os.pipe()
        out_r, out_w = os.pipe()
        run = Run(self.argv(client), in_r, out_w, self.errlog)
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
    ("handshake.ms", "handshake ms", 2, False),
    ("rss", "peak RSS KiB", 0, False),
    ("sys.download", "syscalls/MiB down", 1, False),
    ("sys.upload", "syscalls/MiB up", 1, False),
]


def svg_chart(path, clients, figures):
    """One small bar chart per column, the clients side by side."""
    colors = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b"]
    panel_w, panel_h, bar_area = 220, 200, 140
    cols = 5
    rows = (len(COLUMNS) + cols - 1) // cols
    width, height = panel_w * cols, panel_h * rows + 40
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'font-family="sans-serif" font-size="10">',
           f'<rect width="{width}" height="{height}" fill="white"/>']
    for i, (key, heading, digits, _) in enumerate(COLUMNS):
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


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quorvel", required=True)
    ap.add_argument("--benchd", required=True)
    ap.add_argument("--out", required=True, help="directory for bench.csv and bench.svg")
    ap.add_argument("--scratch", default=None, help="directory for the file job's output")
    ap.add_argument("--size", type=int, default=1024, help="MiB per transfer")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--handshakes", type=int, default=31)
    ap.add_argument("--strace-size", type=int, default=64, help="MiB per traced transfer")
    ap.add_argument("--strace-runs", type=int, default=3, help="traced runs per job (median)")
    ap.add_argument("--peers", default=",".join(PEERS))
    ap.add_argument("--jobs", default="download,upload,file,handshake,strace",
                    help="which of download,upload,file,handshake,strace to run")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    args.scratch = args.scratch or args.out

    peers = []
    for p in args.peers.split(","):
        if p not in PEERS:
            sys.exit(f"unknown peer {p}")
        if shutil.which(PEERS[p](1, 1)[0]):
            peers.append(p)
        else:
            print(f"note: {p} is not installed; skipped")
    clients = ["quorvel"] + peers
    size = args.size * MIB

    errlog = os.open(os.path.join(args.out, "clients.log"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    servers = []
    try:
        proxy = Server(args.benchd, "proxy")
        servers.append(proxy)
        dest = Server(args.benchd, "dest")
        servers.append(dest)
        b = Bench(args, proxy.port, dest.port, errlog)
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

        wanted = args.jobs.split(",")
        jobs = [(j, fn) for j, fn in [("download", lambda c: b.download(c, size)),
                                      ("upload", lambda c: b.upload(c, size)),
                                      ("file", lambda c: b.file_download(c, size))]
                if j in wanted]
        if "handshake" not in wanted:
            args.handshakes = 0
        print(f"{os.cpu_count()} cores; {args.size} MiB per transfer, {args.rounds} rounds; "
              f"proxy on {HOST}:{proxy.port}", flush=True)
        for rnd in range(args.rounds):
            for job, fn in jobs:
                for p in peers:
                    q = fn("quorvel")
                    r = fn(p)
                    record("quorvel", job, q)
                    record(p, job, r)
                    if q and r:
                        for k in q:
                            if k != "rss":
                                ratios[p].setdefault(f"{job}.{k}", []).append(q[k] / r[k])
            print(f"round {rnd + 1} of {args.rounds} done", flush=True)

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
    finally:
        for server in servers:
            server.stop()
        os.close(errlog)

    figures = {}
    for c in clients:
        figures[c] = {k: median(v) for k, v in samples[c].items()}
        figures[c]["rss"] = max(rss[c]) if rss[c] else None
        figures[c].update(traced.get(c, {}))
    ratio_rows = {}
    for p in peers:
        row = {k: median(v) for k, v in ratios[p].items()}
        for k in ("rss", "sys.download", "sys.upload"):
            q, r = figures["quorvel"].get(k), figures[p].get(k)
            row[k] = q / r if q is not None and r else None
        ratio_rows[p] = row

    width = max(len(c) for c in clients + [f"quorvel/{p}" for p in peers]) + 2
    heads = [h for _, h, _, _ in COLUMNS]
    print()
    print("client".ljust(width) + "".join(h.rjust(max(len(h), 8) + 2) for h in heads))
    for c in clients:
        print(c.ljust(width) + "".join(fmt(figures[c].get(k), d).rjust(max(len(h), 8) + 2)
                                       for k, h, d, _ in COLUMNS))
    for p in peers:
        print(f"quorvel/{p}".ljust(width) +
              "".join(fmt(ratio_rows[p].get(k), 2).rjust(max(len(h), 8) + 2)
                      for k, h, _, _ in COLUMNS))

    if peers:
        print("\nquorvel against the best peer for each figure:")
        for k, h, d, higher in COLUMNS:
            vals = [(figures[p].get(k), p) for p in peers if figures[p].get(k) is not None]
            q = figures["quorvel"].get(k)
            if not vals or q is None:
                continue
            best, who = max(vals) if higher else min(vals)
            print(f"  {h:20} quorvel {fmt(q, d):>10}  best peer {fmt(best, d):>10} ({who})"
                  f"  ratio {q / best:.2f}")

    with open(os.path.join(args.out, "bench.csv"), "w") as f:
        f.write("client," + ",".join(k for k, _, _, _ in COLUMNS) + "\n")
        for c in clients:
            f.write(c + "," + ",".join(fmt(figures[c].get(k), 4) for k, _, _, _ in COLUMNS) + "\n")
        for p in peers:
            f.write(f"quorvel/{p}," +
                    ",".join(fmt(ratio_rows[p].get(k), 4) for k, _, _, _ in COLUMNS) + "\n")
    svg_chart(os.path.join(args.out, "bench.svg"), clients, figures)
    print(f"\nwrote {args.out}/bench.csv and {args.out}/bench.svg")


if __name__ == "__main__":
    main()
