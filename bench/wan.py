#!/usr/bin/env python3
"""quorvel and another executable over a path with a long round trip, in rounds that
take turns: run by bench/wan.sh inside the client's network namespace, with benchd's
proxy and destination in the server's namespace behind the delayed link.

For each executable: download MB/s; the receive window's growth on its connection to
the proxy (rcv_space from ss, sampled every 50 ms: at 0.5, 1 and 2 s and its largest);
a keystroke's round trip (one byte written, its echo back; median and largest); and a
one-byte request written as soon as a burst is in, answered with one byte. Figures,
not tests: nothing here passes or fails.
"""

import argparse
import os
import re
import signal
import statistics
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402
from bench import MIB, Run, drain, read_count, receive  # noqa: E402

LIMIT = 60.0
SAMPLE_S = 0.05
MARKS_S = (0.5, 1.0, 2.0)


class Servers:
    """benchd's proxy (on the server's address) and destination (on its loopback) in the
    server's namespace; each is ended by its PID."""

    def __init__(self, args):
        ns = ["ip", "netns", "exec", args.server_ns]
        self.procs = [subprocess.Popen(ns + ["env", f"BENCHD_ADDRESS={args.server}",
                                             args.benchd, "proxy"], stdout=subprocess.PIPE),
                      subprocess.Popen(ns + [args.benchd, "dest"], stdout=subprocess.PIPE)]
        self.proxy_port, self.dest_port = (int(p.stdout.readline()) for p in self.procs)

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                os.kill(p.pid, signal.SIGTERM)
                p.wait(10)


def window_samples(server, port, stop, out):
    """(seconds, rcv_space) of the connection to server:port until stop is set."""
    start = time.monotonic()
    while not stop.wait(SAMPLE_S):
        line = subprocess.run(["ss", "-tniH", "dst", f"{server}:{port}"], capture_output=True,
                              text=True).stdout
        found = re.search(r"rcv_space:(\d+)", line)
        if found:
            out.append((time.monotonic() - start, int(found.group(1))))


def start_tunnel(args, servers, exe, errlog):
    """exe tunnelling to the rig's destination through its proxy, on two pipes: the run,
    the end that writes to its standard input, the end that reads its standard output."""
    in_r, in_w = os.pipe()
    out_r, out_w = os.pipe()
    argv = [exe, args.server, str(servers.proxy_port), "127.0.0.1", str(servers.dest_port)]
    run = Run(argv, in_r, out_w, errlog)
    os.close(in_r)
    os.close(out_w)
    return run, in_w, out_r


def download(args, servers, exe, errlog):
    run, in_w, out_r = start_tunnel(args, servers, exe, errlog)
    size = args.size * MIB
    stop, samples = threading.Event(), []
    sampler = threading.Thread(target=window_samples,
                               args=(args.server, servers.proxy_port, stop, samples))
    sampler.start()
    os.write(in_w, b"D" + struct.pack("<Q", size))
    moved = read_count(out_r, size, bytearray(4 * MIB))
    seconds = time.perf_counter() - run.start
    stop.set()
    sampler.join(LIMIT)
    os.close(in_w)
    drain(out_r, bytearray(MIB))
    os.close(out_r)
    run.wait_within(LIMIT)
    if moved != size:
        return None
    r = {"mbps": size / 1e6 / seconds,
         "window_max": max((w for _, w in samples), default=None)}
    for at in MARKS_S:
        r[f"window_{at}"] = next((w for t, w in samples if t >= at), None)
    return r


def exchanges(args, servers, exe, errlog, mode, total, exchange, count):
    run, in_w, out_r = start_tunnel(args, servers, exe, errlog)
    times = []
    try:
        os.write(in_w, mode if total is None else mode + struct.pack("<Q", total))
        for _ in range(count):
            ms = exchange(in_w, out_r)
            if ms is None:
                return None
            times.append(ms)
    finally:
        os.close(in_w)
        receive(out_r, 1 << 30, LIMIT, keep=False)
        os.close(out_r)
        run.wait_within(LIMIT)
    return times[1:]  # the first one also waits for the tunnel to settle


def keystrokes(args, servers, exe, errlog):
    def one(in_w, out_r):
        start = time.perf_counter()
        os.write(in_w, b"k")
        if receive(out_r, 1, LIMIT, keep=False) != 1:
            return None
        return (time.perf_counter() - start) * 1000.0

    def after_burst(in_w, out_r):
        os.write(in_w, b"b")
        if receive(out_r, args.burst * MIB, LIMIT, keep=False) != args.burst * MIB:
            return None
        start = time.perf_counter()
        os.write(in_w, b"p")
        if receive(out_r, 1, LIMIT, keep=False) != 1:
            return None
        return (time.perf_counter() - start) * 1000.0

    echo = exchanges(args, servers, exe, errlog, b"C", None, one, args.keys + 1)
    burst = exchanges(args, servers, exe, errlog, b"T", args.burst * MIB, after_burst,
                      args.bursts + 1)
    if not echo or not burst:
        return None
    return {"key_p50": statistics.median(echo), "key_max": max(echo),
            "burst_p50": statistics.median(burst), "burst_max": max(burst)}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--benchd", required=True)
    ap.add_argument("--server", required=True, help="the proxy's address")
    ap.add_argument("--server-ns", required=True, help="the namespace the servers run in")
    ap.add_argument("--out", required=True, help="directory for clients.log")
    ap.add_argument("--size", type=int, default=64, help="MiB per download")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--keys", type=int, default=10, help="keystrokes per round")
    ap.add_argument("--burst", type=int, default=4, help="MiB per burst")
    ap.add_argument("--bursts", type=int, default=3, help="bursts per round")
    ap.add_argument("clients", nargs="+", help="NAME=EXECUTABLE")
    args = ap.parse_args()
    clients = [c.split("=", 1) for c in args.clients]
    errlog = os.open(os.path.join(args.out, "wan-clients.log"),
                     os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    servers = Servers(args)
    figures = {name: {} for name, _ in clients}
    try:
        download(args, servers, clients[0][1], errlog)  # the path's first run is slower
        for rnd in range(args.rounds):
            for name, exe in clients:
                for r in (download(args, servers, exe, errlog),
                          keystrokes(args, servers, exe, errlog)):
                    if r is None:
                        print(f"note: {name}: a run failed (see wan-clients.log)")
                        continue
                    for k, v in r.items():
                        figures[name].setdefault(k, []).append(v)
            print(f"round {rnd + 1} of {args.rounds}: " + "; ".join(
                f"{name} {figures[name]['mbps'][-1]:.1f} MB/s" for name, _ in clients
                if figures[name].get("mbps")), flush=True)
    finally:
        servers.stop()
        os.close(errlog)
    keys = ["mbps"] + [f"window_{at}" for at in MARKS_S] + [
        "window_max", "key_p50", "key_max", "burst_p50", "burst_max"]
    headings = ["MB/s"] + [f"rcv_space {at}s" for at in MARKS_S] + [
        "rcv_space max", "key ms p50", "key ms max", "after burst p50", "after burst max"]
    print("\nmedians of the rounds (largest: of all)")
    print("client".ljust(10) + "".join(h.rjust(16) for h in headings))
    for name, _ in clients:
        row = []
        for k in keys:
            v = [x for x in figures[name].get(k, []) if x is not None]
            value = (max(v) if k.endswith("max") else statistics.median(v)) if v else None
            row.append("-" if value is None else f"{value:.1f}" if value < 1e4 else f"{value:.0f}")
        print(name.ljust(10) + "".join(x.rjust(16) for x in row))


if __name__ == "__main__":
    main()
