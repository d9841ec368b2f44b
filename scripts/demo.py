"""Demonstration: a request to a local web server, tunnelled through tinyproxy."""

import http.server
import os
import socketserver
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import Tinyproxy  # noqa: E402


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def main():
    executables = sys.argv[1:]
    with tempfile.TemporaryDirectory(prefix="quorvel-demo-") as site:
        with open(os.path.join(site, "hello.txt"), "w") as f:
            f.write("Hello from the far side of the tunnel.\n")
        show(executables, site)


def show(executables, site):
    """Serves the directory site and fetches a file from it through each executable."""
    handler = lambda *a, **k: QuietHandler(*a, directory=site, **k)  # noqa: E731
    with socketserver.TCPServer(("127.0.0.1", 0), handler) as web, Tinyproxy() as proxy:
        threading.Thread(target=web.serve_forever, daemon=True).start()
        web_port = web.server_address[1]
        request = b"GET /hello.txt HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"
        for exe in executables:
            cmd = [exe, "127.0.0.1", str(proxy.port), "127.0.0.1", str(web_port)]
            print("$ " + " ".join(cmd) + "   # tinyproxy on 127.0.0.1:%d" % proxy.port)
            print("> " + request.decode().replace("\r\n", "\n> ").rstrip("> "))
            p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            p.stdin.write(request)
            p.stdin.flush()
            # Keep standard input open until the server has answered and closed.
            out = p.stdout.read()
            p.stdin.close()
            status = p.wait(30)
            print(out.decode(errors="replace").replace("\r\n", "\n"))
            print("(exit status %d, %d bytes through the tunnel)\n" % (status, len(out)))
            if status != 0 or b"far side" not in out:
                sys.exit("demonstration failed")
        web.shutdown()


if __name__ == "__main__":
    main()
