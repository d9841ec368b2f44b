"""Soak: 1 GiB each way at once through the fake proxy, in random chunk sizes with
random pauses, SHA-256 compared at both ends. Prints the time it took.

Usage: python3 soak.py EXECUTABLE [MiB each way, default 1024]
"""

import hashlib
import os
import random
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
import qtest  # noqa: E402
from harness import FakeProxy, read_request  # noqa: E402

OK = b"HTTP/1.0 200 Connection established\r\n\r\n"
SIZE = 1 << 30
POOL = os.urandom(8 << 20)
LARGEST = 256 << 10
WAIT = 300.0


class Stream:
    """Sends or receives one direction, hashing every byte it moves."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.sha = hashlib.sha256()
        self.count = 0
        self.error = None

    def pause(self):
        # About one pause in 400 chunks, 1 to 5 ms: some 2 s in all per direction.
        if self.rng.randrange(400) == 0:
            time.sleep(self.rng.uniform(0.001, 0.005))

    def send(self, write, size):
        pool = memoryview(POOL)
        try:
            while self.count < size:
                n = min(self.rng.randint(1, LARGEST), size - self.count)
                at = self.rng.randrange(len(POOL) - n + 1)
                piece = pool[at:at + n]
                write(piece)
                self.sha.update(piece)
                self.count += n
                self.pause()
        except Exception as e:  # reported by the test
            self.error = e

    def receive(self, read_into, limit):
        buf = bytearray(LARGEST)
        view = memoryview(buf)
        try:
            while self.count <= limit:
                n = read_into(view[:self.rng.randint(1, LARGEST)])
                if n == 0:
                    return
                self.sha.update(view[:n])
                self.count += n
                self.pause()
        except Exception as e:
            self.error = e

    def run(self, *args):
        t = threading.Thread(target=getattr(self, args[0]), args=args[1:], daemon=True)
        t.start()
        return t


class Soak(unittest.TestCase):
    def test_both_ways_at_once(self):
        streams = {name: Stream(seed) for seed, name in
                   enumerate(["proxy sends", "proxy receives", "stdin", "stdout"])}

        def script(conn, proxy):
            read_request(conn, proxy)
            conn.sendall(OK)
            conn.settimeout(WAIT)
            sender = streams["proxy sends"].run("send", conn.sendall, SIZE)
            streams["proxy receives"].receive(conn.recv_into, SIZE)
            sender.join(WAIT)

        started = time.monotonic()
        with FakeProxy(script) as proxy:
            child_in, our_out = os.pipe()
            our_in, child_out = os.pipe()
            proc = qtest.popen(
                [harness.exe(), "127.0.0.1", proxy.port, "dest.example", "22"],
                stdin=child_in, stdout=child_out, stderr=harness.subprocess.PIPE)
            os.close(child_in)
            os.close(child_out)

            def feed():
                streams["stdin"].send(qtest.fd_writer(our_out), SIZE)
                os.close(our_out)

            feeder = threading.Thread(target=feed, daemon=True)
            feeder.start()
            reader = streams["stdout"].run("receive", lambda v: os.readv(our_in, [v]), SIZE)
            try:
                _, err = proc.communicate(timeout=WAIT)
            finally:
                if proc.poll() is None:
                    proc.kill()
            feeder.join(WAIT)
            reader.join(WAIT)
            os.close(our_in)
            proxy.join(WAIT)
        elapsed = time.monotonic() - started
        print("\nsoak: %d MiB each way in %.1f s" % (SIZE >> 20, elapsed), file=sys.stderr)
        for name, s in streams.items():
            self.assertIsNone(s.error, name)
        self.assertEqual((proc.returncode, err), (0, b""))
        for sent, got in [("stdin", "proxy receives"), ("proxy sends", "stdout")]:
            self.assertEqual(streams[sent].count, SIZE)
            self.assertEqual(streams[got].count, SIZE, got)
            self.assertEqual(streams[sent].sha.hexdigest(), streams[got].sha.hexdigest(),
                             "%s and %s differ" % (sent, got))


if __name__ == "__main__":
    if len(sys.argv) > 2:
        SIZE = int(sys.argv.pop(2)) << 20
    harness.main()
