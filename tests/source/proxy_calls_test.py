"""After the connect, the relay's calls on descriptors are made by a few units only, and
its socket calls by proxy_connection alone, through the direct calls: read off the
undefined symbols of each object of the program's library (nm), so that no way of
writing the call (a structured binding, a macro, a function pointer) gets past it.

Usage: python3 proxy_calls_test.py NM LIBRARY...   (libquorvel_core*.a)

What goes around proxy_connection works until a path meets it: a plain read of the
proxy is not counted, and a reset then passes for an orderly end; a plain socket call
goes through socketcall on i386, which the sandbox's filter refuses (SIGSYS), and
fstat may become a call on a path, refused too. The proxy's descriptor never leaves
proxy_connection but into a poll_set (proxy_connection.h), so no other unit can name
it; and in every object but those of BEFORE_CONNECT:

1. a C library call that takes a descriptor (DESCRIPTOR_CALLS) only where ALLOWED says;
2. a direct socket call (direct_calls.h) only in proxy_connection.
"""

import subprocess
import sys

# Objects whose calls all come before the connect, make it, or enter the filters (the
# name lookup's process ends before the connect).
BEFORE_CONNECT = {"base64", "connect", "credentials", "filter_program", "landlock", "lookup",
                  "lookup_child", "personality", "port", "process_privacy", "request",
                  "sandbox", "sandbox_table"}
# The C library's calls that move bytes on a descriptor, change a socket or a
# descriptor, or look at one, by the name of the call (see called()).
DESCRIPTOR_CALLS = {
    "read", "readv", "pread", "preadv", "preadv2", "write", "writev", "pwrite", "pwritev",
    "pwritev2", "splice", "tee", "vmsplice", "sendfile", "copy_file_range", "fdopen",
    "send", "sendto", "sendmsg", "sendmmsg", "recv", "recvfrom", "recvmsg", "recvmmsg",
    "setsockopt", "getsockopt", "shutdown", "socket", "socketpair", "socketcall", "connect",
    "accept", "accept4", "bind", "listen", "getsockname", "getpeername", "ioctl", "fcntl",
    "dup", "dup2", "dup3", "fstat", "fxstat", "stat", "lstat", "fstatat", "newfstatat",
    "statx", "syscall"}
DIRECT_SOCKET_CALLS = {"direct_send", "direct_setsockopt", "direct_getsockopt",
                       "direct_shutdown"}
ALLOWED = {
    "proxy_connection": {"read", "splice", "fcntl"} | DIRECT_SOCKET_CALLS,
    "endpoint": {"read", "splice"},  # on standard input and output, and the staging pipe
    "io": {"read", "write"},         # helpers for any descriptor but the proxy's
    "message": {"write"},            # standard error
    "pipe_capacity": {"fcntl"},      # pipe sizes
    "direct_calls": {"send", "sendto", "setsockopt", "getsockopt", "shutdown", "fstat",
                     "syscall"},     # the wrappers themselves
}


def called(symbol):
    """The call an undefined symbol names: read for read, __read_chk (FORTIFY),
    fcntl for fcntl64; a C++ function by its name, without its parameters."""
    name = symbol.split("(")[0]
    while name.startswith("_"):
        name = name[1:]
    for suffix in ("_chk", "64"):
        if name.endswith(suffix):
            name = name[:-len(suffix)]
    return name


def undefined_symbols(nm, library):
    """{object name without .cpp.o: {call, ...}} of the library's members."""
    out = subprocess.run([nm, "--undefined-only", "--demangle", library], check=True,
                         capture_output=True, text=True, timeout=60).stdout
    objects, current = {}, None
    for line in out.splitlines():
        if line.endswith(".o:"):
            current = objects.setdefault(line[:-1].split(".")[0], set())
        elif line.strip().startswith("U ") and current is not None:
            current.add(called(line.split(None, 1)[1]))
    return objects


def problems_in(objects):
    found = []
    for name, calls in sorted(objects.items()):
        if name in BEFORE_CONNECT:
            continue
        allowed = ALLOWED.get(name, set())
        for call in sorted(calls & (DESCRIPTOR_CALLS | DIRECT_SOCKET_CALLS) - allowed):
            found.append("%s.o: %s() after the connect: the relay's calls on descriptors are "
                         "endpoint's, io's and proxy_connection's (its socket calls the "
                         "direct ones); a unit that runs before the connect goes in "
                         "BEFORE_CONNECT" % (name, call))
    # nm read nothing useful (link-time optimisation's objects, say): nothing was checked.
    if "read" not in objects.get("proxy_connection", set()):
        found.append("no read() seen in proxy_connection.o: the objects were not read")
    return found


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    nm, failed = sys.argv[1], False
    for library in sys.argv[2:]:
        objects = undefined_symbols(nm, library)
        for problem in problems_in(objects):
            print("%s: %s" % (library, problem))
            failed = True
        print("%s: %d objects after the connect checked" %
              (library, len(set(objects) - BEFORE_CONNECT)))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
