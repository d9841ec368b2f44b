"""After the connect, every call on the proxy connection is proxy_connection's
(src/proxy_connection.cpp), and its socket calls are the direct ones of direct_calls.h.

Usage: python3 proxy_calls_test.py SRC_DIR

What goes around proxy_connection works until a path meets it: a plain read of the
proxy is not counted, and a reset then passes for an orderly end; a plain socket call
goes through socketcall on i386, which the sandbox's filter refuses (SIGSYS), and
fstat may become a call on a path, refused too. So, in every file of SRC_DIR (*.cpp,
*.h) that runs after the connect, that is every file but those of BEFORE_CONNECT:

1. no plain socket call or stat call (PLAIN_CALLS), but in direct_calls.cpp, which
   wraps them;
2. no direct socket call (DIRECT_SOCKET_CALLS) but in proxy_connection.cpp: the proxy
   connection is the one socket after the connect;
3. no call, but in proxy_connection.cpp, that takes the proxy's descriptor: outside
   proxy_connection the descriptor exists only as a poll entry's fd
   (proxy_connection::poll_entry), so a call whose arguments name a member fd
   (`entry.fd`, `x->fd`, `x.fd()`), a poll_entry, or a variable given one of these,
   is taken for one.

Then each fault of FAULTS is made in a copy of the sources: the check must fail on it.
"""

import glob
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from cxx_tokens import tokens  # noqa: E402

# The files whose calls all come before the connect (or make it): main reads the
# arguments and the credentials, connects, enters the sandbox and hands over to the
# tunnel.
BEFORE_CONNECT = {"main.cpp", "connect.cpp", "connect.h", "credentials.cpp", "credentials.h",
                  "base64.cpp", "base64.h", "request.cpp", "request.h", "port.cpp", "port.h",
                  "landlock.cpp", "landlock.h"}
PLAIN_CALLS = {"send", "sendto", "sendmsg", "recv", "recvfrom", "recvmsg", "setsockopt",
               "getsockopt", "shutdown", "socket", "connect", "accept", "accept4", "bind",
               "listen", "getsockname", "getpeername", "socketcall", "fstat", "fstat64",
               "stat", "lstat", "fstatat", "newfstatat", "statx"}
DIRECT_SOCKET_CALLS = {"direct_send", "direct_setsockopt", "direct_getsockopt",
                       "direct_shutdown"}
NOT_CALLS = {"if", "for", "while", "switch", "return", "sizeof", "alignof", "decltype",
             "static_assert", "noexcept", "defined", "catch"}
# A name before a call's name that makes it a declaration or definition.
DECLARING = {"int", "bool", "void", "long", "ssize_t", "auto", "char", "unsigned", "short"}


def closing(toks, i):
    """The index of the ")" matching the "(" at toks[i]."""
    depth = 0
    for j in range(i, len(toks)):
        if toks[j][1] == "(":
            depth += 1
        elif toks[j][1] == ")":
            depth -= 1
            if depth == 0:
                return j
    return len(toks)


def names_descriptor(toks, tainted):
    """True when the tokens name a member fd, a poll_entry or a tainted variable."""
    for k, (kind, text) in enumerate(toks):
        if kind != "ident":
            continue
        if text == "poll_entry" or text in tainted:
            return True
        if text == "fd" and k > 0 and toks[k - 1][1] in (".", "->"):
            return True
    return False


def tainted_names(toks):
    """Variables given a value that names the proxy's descriptor (`int p = entry.fd;`)."""
    tainted = set()
    for i, (kind, text) in enumerate(toks):
        if kind == "ident" and i + 1 < len(toks) and toks[i + 1][1] == "=" and (
                i + 2 >= len(toks) or toks[i + 2][1] != "="):
            end = next((j for j in range(i + 2, len(toks)) if toks[j][1] == ";"), len(toks))
            value = toks[i + 2:end]
            if names_descriptor(value, set()) and not any(t == "pollfd" for _, t in toks[i - 1:i]):
                tainted.add(text)
    return tainted


def calls(toks):
    """(index, name, member) of each call in toks: member when it is called on an object."""
    for i, (kind, text) in enumerate(toks):
        if kind != "ident" or text in NOT_CALLS or i + 1 >= len(toks) or toks[i + 1][1] != "(":
            continue
        before = toks[i - 1][1] if i > 0 else ""
        if before in DECLARING or (i > 1 and toks[i - 2][1] in DECLARING and before == "::"):
            continue
        yield i, text, before in (".", "->")


def problems_in(name, text):
    toks = list(tokens(text))
    tainted = tainted_names(toks)
    found = []
    for i, call, member in calls(toks):
        if member:
            continue
        if call in PLAIN_CALLS and name != "direct_calls.cpp":
            found.append("%s: %s() after the connect: use its direct_calls.h wrapper, "
                         "through proxy_connection" % (name, call))
        if call in DIRECT_SOCKET_CALLS and name not in ("proxy_connection.cpp", "direct_calls.cpp"):
            found.append("%s: %s() outside proxy_connection.cpp" % (name, call))
        if name != "proxy_connection.cpp" and call != "poll_entry":
            if names_descriptor(toks[i + 2:closing(toks, i + 1)], tainted):
                found.append("%s: %s() takes the proxy's descriptor: call proxy_connection"
                             % (name, call))
    return found


def check(src_dir):
    """The problems found in src_dir, and the number of files read."""
    found, count = [], 0
    for path in sorted(glob.glob(os.path.join(src_dir, "*.cpp")) +
                       glob.glob(os.path.join(src_dir, "*.h"))):
        name = os.path.basename(path)
        if name in BEFORE_CONNECT:
            continue
        count += 1
        with open(path) as f:
            found += problems_in(name, f.read())
    return found, count


# (file, text to replace, replacement): faults that the check must find.
FAULTS = [
    ("tunnel.cpp", "connection.read(reply_.space()", "::read(p.fd, reply_.space()"),
    ("relay.cpp", "if (!connection.prepare_for_relay())",
     "const int on = 1;\n    if (::setsockopt(3, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0)"),
    ("relay.cpp", "if (!connection.shut_down_sending())",
     "if (direct_shutdown(set[0].fd, SHUT_WR) < 0)"),
    ("pump.cpp", "const ssize_t n = splice_between(from, to, size, splice_now_flags);",
     "const int fd = from.poll_entry(POLLIN).fd;\n"
     "    const ssize_t n = ::splice(fd, nullptr, 1, nullptr, size, splice_now_flags);"),
    ("relay.cpp", "pipe_capacity::of(standard_fd)",
     "(::fstat(standard_fd, nullptr), pipe_capacity::of(standard_fd))"),
]


def faults_missed(src_dir):
    """The faults of FAULTS that the check does not find, or that no longer apply."""
    missed = []
    for name, old, new in FAULTS:
        with tempfile.TemporaryDirectory(prefix="quorvel-source-") as copy:
            for path in glob.glob(os.path.join(src_dir, "*")):
                shutil.copy(path, copy)
            target = os.path.join(copy, name)
            with open(target) as f:
                text = f.read()
            if old not in text:
                missed.append("%s: no longer holds %r to make a fault of" % (name, old))
                continue
            with open(target, "w") as f:
                f.write(text.replace(old, new, 1))
            if not check(copy)[0]:
                missed.append("%s: fault not found: %r" % (name, new))
    return missed


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    found, count = check(sys.argv[1])
    found += faults_missed(sys.argv[1])
    for problem in found:
        print(problem)
    print("%d files after the connect checked, %d faults made and found" %
          (count, len(FAULTS)))
    sys.exit(1 if found or count == 0 else 0)


if __name__ == "__main__":
    main()
