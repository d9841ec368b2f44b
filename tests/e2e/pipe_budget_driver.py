"""Runs tunnels as the unprivileged user it was started as, so that their pipes are
that user's, as ssh's pipes are when quorvel is its ProxyCommand. Prints one JSON
object with what it saw. Used by test_pipe_capacity.py; every wait is bounded.

usage: pipe_budget_driver.py EXECUTABLE PROXYPORT quiet N
       pipe_budget_driver.py EXECUTABLE PROXYPORT refused BYTES
"""

import fcntl
import json
import os
import random
import subprocess
import sys
import threading

F_SETPIPE_SZ = 1031
F_GETPIPE_SZ = 1032
TIMEOUT = 60


def new_pipe_size():
    r, w = os.pipe()
    try:
        return fcntl.fcntl(w, F_GETPIPE_SZ)
    finally:
        os.close(r)
        os.close(w)


class Tunnel:
    def __init__(self, exe, port):
        in_r, self.w = os.pipe()
        self.r, out_w = os.pipe()
        self.proc = subprocess.Popen([exe, "127.0.0.1", str(port), "dest.example", "22"],
                                     stdin=in_r, stdout=out_w, stderr=subprocess.DEVNULL)
        os.close(in_r)
        os.close(out_w)

    def sizes(self):
        return [fcntl.fcntl(self.w, F_GETPIPE_SZ), fcntl.fcntl(self.r, F_GETPIPE_SZ)]

    def read_exactly(self, n):
        parts, got = [], 0
        while got < n:
            chunk = os.read(self.r, min(n - got, 1 << 20))
            if not chunk:
                break
            parts.append(chunk)
            got += len(chunk)
        return b"".join(parts)

    def end(self):
        os.close(self.w)
        rest = self.read_exactly(1 << 20)
        os.close(self.r)
        try:
            return self.proc.wait(TIMEOUT), rest
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait(), rest


def quiet(exe, port, count):
    """count tunnels open at once, each with a little interactive traffic."""
    tunnels = []
    result = {"error": "no echo"}
    try:
        for _ in range(count):
            t = Tunnel(exe, port)
            tunnels.append(t)
            os.write(t.w, b"ping\n")
            if t.read_exactly(5) != b"ping\n":
                break
        else:
            result = {"new_pipe": new_pipe_size(),
                      "tunnel_pipes": sorted({s for t in tunnels for s in t.sizes()})}
    finally:
        result["statuses"] = sorted({t.end()[0] for t in tunnels})
    return result


def refused(exe, port, size):
    """One tunnel moving size bytes each way after the user's budget is used up."""
    held = []
    soft = int(open("/proc/sys/fs/pipe-user-pages-soft").read())
    for _ in range(soft // 256 + 8):
        r, w = os.pipe()
        held += [r, w]
        try:
            fcntl.fcntl(w, F_SETPIPE_SZ, 1 << 20)
        except OSError:
            break
    else:
        return {"error": "budget not used up"}
    t = Tunnel(exe, port)
    found = t.sizes()
    data = random.Random(5).randbytes(size)
    writer = threading.Thread(target=lambda: os.write(t.w, data), daemon=True)
    writer.start()
    echoed = t.read_exactly(size)
    writer.join(TIMEOUT)
    during = t.sizes()
    status, rest = t.end()
    for fd in held:
        os.close(fd)
    return {"found": found, "after_burst": during, "echo_exact": echoed == data,
            "rest": len(rest), "status": status}


def main():
    exe, port, mode, arg = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    result = quiet(exe, port, arg) if mode == "quiet" else refused(exe, port, arg)
    print(json.dumps(result))


if __name__ == "__main__":
    main()
