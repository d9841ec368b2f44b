#!/usr/bin/env python3
"""Many tunnels at once, measured from inside: run as the user whose pipe budget counts.

bench.py starts this script as an unprivileged user (see its "many" job), so that the
pipes made here, the tunnels' standard pipes among them, are charged to that user, as
ssh's pipes are charged to whoever runs ssh. It opens TUNNELS tunnels through the proxy
to benchd's echo, exchanges a few small messages in each, and then measures, with
nothing moving:

  the size of a new pipe of this user (the smallest of a few made at once; 8 KiB once
  the user's pipe budget is spent), the capacity held by all the tunnels' standard
  pipes (F_GETPIPE_SZ on the ends kept here; the pages they take of the budget), the RSS of each tunnel client, and the CPU time (user + system) that all of
  them take over QUIET seconds.

Then it sends BURST MiB through each of the last BURSTS tunnels (echoed back, so both
standard pipes carry it), waits SETTLE seconds and measures again, with the sizes of
those tunnels' standard pipes. It prints one JSON object on standard output. Every wait
is bounded; it ends only the processes it started, by their PID.
"""

import argparse
import json
import os
import statistics
import struct
import sys
import threading
import time

# pipe_tunnel is in tests/lib in the tree, and beside this script in the copy bench.py
# makes for the unprivileged user.
sys.path.insert(1, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lib"))
from pipe_tunnel import Tunnel, pipe_size, receive  # noqa: E402

MIB = 1 << 20
REQUEST = 100           # bytes of one small message
GREETINGS = 3           # small exchanges in each tunnel before the quiet time
EXCHANGE_LIMIT = 10.0   # seconds one small exchange may take
BURST_LIMIT = 120.0     # seconds a burst may take
EXIT_LIMIT = 10.0       # seconds the tunnels get to end once their input is closed
ECHO_FOREVER = (1 << 64) - 1
NEW_PIPES = 16          # pipes made at once to see what size a new pipe of the user gets
PAGE = os.sysconf("SC_PAGE_SIZE")
TICK = os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime, stime
    except (OSError, IndexError, ValueError):
        return None


def exchange(t, message):
    """One small message, echoed; returns its round trip in ms, or None."""
    start = time.perf_counter()
    os.write(t.in_w, message)
    if receive(t.out_r, len(message), EXCHANGE_LIMIT, keep=False) != len(message):
        return None
    return (time.perf_counter() - start) * 1000.0


def new_pipe_size():
    """The smallest of NEW_PIPES pipes made at once, as a shell pipeline or a build makes
    them: one new pipe alone can still fit just under the budget when it is all but spent."""
    ends = []
    try:
        for _ in range(NEW_PIPES):
            ends.extend(os.pipe())
        return min(pipe_size(w) for w in ends[1::2])
    finally:
        for fd in ends:
            os.close(fd)


def measure(tunnels, quiet):
    """The figures of one moment, with nothing moving through the tunnels."""
    live = [t for t in tunnels if t.alive()]
    before = {t.pid: cpu_ticks(t.pid) for t in live}
    time.sleep(quiet)
    ticks = [cpu_ticks(t.pid) - before[t.pid] for t in live
             if cpu_ticks(t.pid) is not None and before[t.pid] is not None]
    sizes = [s for t in tunnels for s in t.pipe_sizes()]
    rss = [r for r in (rss_kib(t.pid) for t in live) if r is not None]
    return {
        "alive": len(live),
        "new_pipe_kib": new_pipe_size() / 1024,
        "held_mib": sum(sizes) / MIB,
        # The pages these pipes take of the user's budget: all of it when the user
        # has no other pipes (the benchmark's own user), a lower bound otherwise.
        "pages": sum(sizes) // PAGE,
        "pipes_enlarged": sum(1 for s in sizes if s > 64 * 1024),
        "pipes_shrunk": sum(1 for s in sizes if s < 64 * 1024),
        "rss_kib": statistics.median(rss) if rss else None,
        "cpu_ms": 1000.0 * sum(ticks) / TICK,
        "quiet_s": quiet,
    }


def burst(t, size, chunk, result):
    """Sends size bytes into the tunnel and reads them back from the echo."""
    def feed():
        try:
            left = size
            while left > 0:
                left -= os.write(t.in_w, chunk[:min(left, len(chunk))])
        except OSError:
            pass

    start = time.perf_counter()
    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    got = receive(t.out_r, size, BURST_LIMIT, keep=False)
    seconds = time.perf_counter() - start
    feeder.join(1.0)
    result["mbps"] = size / 1e6 / seconds if got == size else None
    result["end_sizes_kib"] = [s / 1024 for s in t.pipe_sizes()]


def end_all(tunnels):
    """Closes every tunnel's input, then lets each end (Tunnel.end: killed by its PID
    when it does not within the time left)."""
    for t in tunnels:
        t.close_input()
    deadline = time.monotonic() + EXIT_LIMIT
    for t in tunnels:
        t.end(max(0.0, deadline - time.monotonic()))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--argv", required=True, help="the client's command line, as JSON")
    ap.add_argument("--tunnels", type=int, required=True)
    ap.add_argument("--bursts", type=int, default=4)
    ap.add_argument("--burst", type=int, default=64, help="MiB through each bursting tunnel")
    ap.add_argument("--quiet", type=float, default=10.0)
    ap.add_argument("--settle", type=float, default=3.0)
    args = ap.parse_args()
    argv = json.loads(args.argv)

    out = {"uid": os.getuid(), "new_pipe_kib_before": new_pipe_size() / 1024}
    tunnels = []
    try:
        for _ in range(args.tunnels):
            t = Tunnel(argv, stderr=None)
            tunnels.append(t)
            os.write(t.in_w, b"C" + struct.pack("<Q", ECHO_FOREVER))
        message = os.urandom(REQUEST)
        rtts = []
        for t in tunnels:
            for _ in range(GREETINGS):
                rtts.append(exchange(t, message))
        answered = [r for r in rtts if r is not None]
        out["open"] = sum(1 for t in tunnels if t.alive())
        out["exchanges_failed"] = len(rtts) - len(answered)
        out["echo_ms"] = statistics.median(answered) if answered else None
        out["quiet"] = measure(tunnels, args.quiet)

        bursting = tunnels[-args.bursts:] if args.bursts > 0 else []
        chunk = memoryview(os.urandom(MIB))
        results = [{} for _ in bursting]
        workers = [threading.Thread(target=burst, args=(t, args.burst * MIB, chunk, r), daemon=True)
                   for t, r in zip(bursting, results)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(BURST_LIMIT + 5)
        time.sleep(args.settle)
        out["bursts"] = [{"mbps": r.get("mbps"), "end_sizes_kib": r.get("end_sizes_kib"),
                          "settled_sizes_kib": [s / 1024 for s in t.pipe_sizes()]}
                         for t, r in zip(bursting, results)]
        out["new_pipe_kib_settled"] = new_pipe_size() / 1024
        out["after"] = measure(tunnels, args.quiet)
    finally:
        end_all(tunnels)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
