"""tinyproxy in the foreground on 127.0.0.1, from one configuration: the real proxy
of the e2e suite (harness.Tinyproxy) and of the field tests (Field.start_tinyproxy).

    with Tinyproxy("BasicAuth a b") as proxy:   # more settings, a temporary directory
        ... proxy.port ...
    Tinyproxy(directory=d)                      # in the caller's directory d

It runs on a port picked here (again on another one when that was taken), is ready
once it accepts and its own log says it listens (so that another program that took the
port meanwhile is not taken for it), ends with the process that started it, and is
stopped by its PID. Every wait has a time-out.
"""

import os
import shutil
import socket
import subprocess
import tempfile
import time

import qtest

START_TIMEOUT = 30.0
STOP_TIMEOUT = 10.0
READY_LINE = b"Accepting connections"

# Loopback only. An idle connection is kept for 300 s: more than any pause of the
# field tests' clients (ssh, rsync, git) between their bursts.
SETTINGS = ("Listen 127.0.0.1", "Allow 127.0.0.1", "Timeout 300", "MaxClients 64",
            "LogLevel Info")


def _accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1.0).close()
        return True
    except OSError:
        return False


class Tinyproxy:
    name = "tinyproxy"

    def __init__(self, extra_config="", directory=None):
        program = qtest.require_tool("tinyproxy")
        self._own_dir = directory is None
        self.dir = tempfile.mkdtemp(prefix="quorvel-tinyproxy-") if self._own_dir else directory
        self.log_path = os.path.join(self.dir, "tinyproxy.log")
        self.proc = None
        try:
            self.port = qtest.on_free_port(lambda port: self._start(program, port, extra_config))
        except BaseException:
            self.close()
            raise

    def _start(self, program, port, extra_config):
        config = os.path.join(self.dir, "tinyproxy.conf")
        with open(config, "w") as f:
            f.write("\n".join(("Port %d" % port,) + SETTINGS + (extra_config, "")))
        os.chmod(config, 0o600)  # it may hold BasicAuth credentials
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([program, "-d", "-c", config], stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=subprocess.STDOUT,
                                         preexec_fn=qtest.die_with_parent)
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:  # a port taken: RuntimeError is retried
                raise RuntimeError("tinyproxy exited with %s at start-up:\n%s"
                                   % (self.proc.returncode, self.log()))
            with open(self.log_path, "rb") as f:
                if READY_LINE in f.read() and _accepts(port):
                    return port
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("tinyproxy not ready after %.0f s:\n%s" % (START_TIMEOUT, self.log()))

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read()[-4000:].decode("utf-8", "replace")
        except OSError as e:
            return "(no log %s: %s)" % (self.log_path, e)

    def stop(self):
        qtest.end_process(self.proc, STOP_TIMEOUT)

    def close(self):
        self.stop()
        if self._own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
