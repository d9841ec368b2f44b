"""Start-up of a tunnel, executables side by side in interleaved rounds: a whole run
to a refused connection (a port nothing listens on), and a handshake (connect, the
request, a 200 reply, one byte to an echoing fake proxy and back, the end of standard
input), each with the proxy given by name (localhost: the lookup's process) and as a
dotted address (no lookup). Prints the median and the spread of each, in
microseconds, and each executable's median minus the first one's. A program that
prints figures, never a test.

Usage: python3 bench/startup.py [--rounds N] EXECUTABLE...
"""

import argparse
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

HOST_FORMS = {"name": "localhost", "dotted": "127.0.0.1"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class EchoProxy:
    """Answers each CONNECT with 200 and echoes, on 127.0.0.1, a thread a connection."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            conn, _ = self.listener.accept()
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    @staticmethod
    def serve(conn):
        with conn:
            conn.settimeout(10)
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                request += chunk
            conn.sendall(b"HTTP/1.0 200 OK\r\n\r\n")
            while True:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                conn.sendall(chunk)


def refused_run(exe, host, port):
    start = time.perf_counter_ns()
    r = subprocess.run([exe, host, str(port), "d", "22"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=10)
    took = time.perf_counter_ns() - start
    if r.returncode != 255 or b"refused" not in r.stderr:
        raise SystemExit("%s: unexpected %d %r" % (exe, r.returncode, r.stderr))
    return took / 1000.0


def handshake_run(exe, host, port):
    start = time.perf_counter_ns()
    p = subprocess.Popen([exe, host, str(port), "d", "22"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    p.stdin.write(b"E")
    p.stdin.flush()
    answer = p.stdout.read(1)
    p.stdin.close()
    p.wait(10)
    took = time.perf_counter_ns() - start
    p.stdout.close()
    if answer != b"E":
        raise SystemExit("%s: no echo" % exe)
    return took / 1000.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=201)
    ap.add_argument("executables", nargs="+")
    args = ap.parse_args()
    proxy = EchoProxy()
    closed = free_port()
    cases = [(kind, form) for kind in ("refused", "handshake") for form in HOST_FORMS]
    times = {(exe, c): [] for exe in args.executables for c in cases}
    for _ in range(args.rounds):
        for kind, form in cases:
            for exe in args.executables:
                run = refused_run if kind == "refused" else handshake_run
                port = closed if kind == "refused" else proxy.port
                times[(exe, (kind, form))].append(run(exe, HOST_FORMS[form], port))
    print("us per run, %d interleaved rounds; median [p10, p90], then the median minus "
          "the first executable's" % args.rounds)
    for case in cases:
        first = None
        for exe in args.executables:
            t = sorted(times[(exe, case)])
            median = statistics.median(t)
            first = median if first is None else first
            print("%-9s %-6s %-40s %8.0f [%6.0f, %6.0f] %+7.0f" % (
                case[0], case[1], exe[-40:], median, t[len(t) // 10], t[len(t) * 9 // 10],
                median - first))
    return 0


if __name__ == "__main__":
    sys.exit(main())
