"""Runs tunnels as the unprivileged user it was started as, so that their pipes are
that user's, as ssh's pipes are when quorvel is its ProxyCommand. Prints one JSON
object with what it saw. Used by test_pipe_capacity.py; every wait is bounded.

usage: pipe_budget_driver.py EXECUTABLE PROXYPORT quiet N
       pipe_budget_driver.py EXECUTABLE PROXYPORT refused BYTES
"""

import json
import os
import random
import sys
import threading

# pipe_tunnel is in ../lib in the tree, and beside this script in the copy the test makes.
sys.path.insert(1, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from pipe_tunnel import Tunnel, pipe_size, set_pipe_size  # noqa: E402

TIMEOUT = 60


def new_pipe_size():
    r, w = os.pipe()
    try:
        return pipe_size(w)
    finally:
        os.close(r)
        os.close(w)


def tunnel(exe, port):
    # A cross build's executable runs through the qemu-user that its ctest names.
    emulator = [os.environ["QUORVEL_EMULATOR"]] if os.environ.get("QUORVEL_EMULATOR") else []
    return Tunnel(emulator + [exe, "127.0.0.1", port, "dest.example", "22"])


def quiet(exe, port, count):
    """count tunnels open at once, each with a little interactive traffic."""
    tunnels = []
    result = {"error": "no echo"}
    try:
        for _ in range(count):
            t = tunnel(exe, port)
            tunnels.append(t)
            os.write(t.in_w, b"ping\n")
            if t.read_exactly(5, TIMEOUT) != b"ping\n":
                break
        else:
            result = {"new_pipe": new_pipe_size(),
                      "tunnel_pipes": sorted({s for t in tunnels for s in t.pipe_sizes()})}
    finally:
        result["statuses"] = sorted({t.end(TIMEOUT)[0] for t in tunnels})
    return result


def refused(exe, port, size):
    """One tunnel moving size bytes each way after the user's budget is used up."""
    held = []
    soft = int(open("/proc/sys/fs/pipe-user-pages-soft").read())
    for _ in range(soft // 256 + 8):
        r, w = os.pipe()
        held += [r, w]
        try:
            set_pipe_size(w, 1 << 20)
        except OSError:
            break
    else:
        return {"error": "budget not used up"}
    t = tunnel(exe, port)
    found = list(t.pipe_sizes())
    data = random.Random(5).randbytes(size)
    writer = threading.Thread(target=lambda: os.write(t.in_w, data), daemon=True)
    writer.start()
    echoed = t.read_exactly(size, TIMEOUT)
    writer.join(TIMEOUT)
    during = list(t.pipe_sizes())
    status, rest = t.end(TIMEOUT)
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
