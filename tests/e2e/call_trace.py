"""Traces of system calls as strace records them (strace -ff -n -X raw), read back: each
process's calls with their numbers and raw arguments, the point from which its last
seccomp filter was in place, and the descriptors the filters' roles name (the proxy
connection, the staging pipe, a lookup's answer channel), followed through the trace.
For tests/e2e/test_table_use.py.
"""

import glob
import re

STRACE_OPTIONS = ["-ff", "-qq", "-n", "-X", "raw", "-s", "8"]
CALL_LINE = re.compile(r"^\[\s*(\d+)\]\s+(\w+)\((.*)\)\s+=\s+(.*)$")
OCTAL = re.compile(r"^-?0[0-7]+$")
PR_SET_SECCOMP, SECCOMP_SET_MODE_FILTER = 0x16, 1


class Call:
    def __init__(self, number, name, args, result):
        self.number, self.name, self.args, self.result = int(number), name, args, result

    def scalar(self, i):
        """Argument i as a number, or None when strace shows it as something else."""
        if i >= len(self.args):
            return None
        value = 0
        for text in self.args[i].split("|"):  # flags, as -X raw shows them: 0x2|0x80800
            text = text.strip()
            try:
                value |= 0 if text == "NULL" else int(text, 8) if OCTAL.match(text) else int(text, 0)
            except ValueError:
                return None
        return value

    def succeeded(self):
        return self.result.split()[0] == "0"

    def scalar_result(self):
        try:
            return int(self.result.split()[0], 0)
        except ValueError:
            return None


def split_arguments(text):
    """strace's argument list split at its top-level commas."""
    args, depth, quoted, start, i = [], 0, False, 0, 0
    while i < len(text):
        c = text[i]
        if quoted:
            if c == "\\":
                i += 1
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
        elif c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            args.append(text[start:i])
            start = i + 1
        i += 1
    if text[start:].strip():
        args.append(text[start:])
    return args


def read_trace(path):
    """The calls the trace holds, but those the filter refused (a SIGSYS from seccomp
    follows them): a handler of the program's may make another call in their place."""
    calls = []
    with open(path, errors="replace") as f:
        for line in f:
            m = CALL_LINE.match(line.rstrip("\n"))
            if m:
                calls.append(Call(m.group(1), m.group(2), split_arguments(m.group(3)), m.group(4)))
            elif "--- SIGSYS {" in line and "si_code=0x1," in line and calls:
                calls.pop()  # SYS_SECCOMP: refused, never ran
    return calls


def installs_filter(call):
    return call.succeeded() and (
        (call.name == "prctl" and call.scalar(0) == PR_SET_SECCOMP) or
        (call.name == "seccomp" and call.scalar(0) == SECCOMP_SET_MODE_FILTER))


ANSWER_PIPE = 6  # the role bit of the lookup's answer channel


def pipe_ends(call):
    ends = re.match(r"\[(\d+), (\d+)\]", call.args[0].strip())
    return int(ends.group(1)), int(ends.group(2))


class Process:
    """One traced process: its calls, and the descriptors the roles name. The main
    process is the one that started with execve; the others are its lookups."""

    def __init__(self, pid, calls):
        self.pid, self.calls = pid, calls
        self.is_main = bool(calls) and calls[0].name.startswith("execve")
        installs = [i for i, c in enumerate(calls) if installs_filter(c)]
        self.filtered_from = installs[-1] + 1 if installs else len(calls)
        before = calls[:self.filtered_from]
        self.fds = {0: 0, 1: 1, 2: 2}
        connects = [i for i, c in enumerate(before) if c.name == "connect"]
        if connects:
            self.fds[3] = before[connects[-1]].scalar(0)
        # The staging pipe is made after the connect; a pipe before it is a lookup's.
        after_connect = before[connects[-1]:] if connects else []
        pipes = [c for c in after_connect if c.name in ("pipe2", "pipe") and c.succeeded()]
        if pipes:
            self.fds[4], self.fds[5] = pipe_ends(pipes[-1])

    def children(self):
        """{child's pid: the write end of the last pipe made before it}: the answer
        channel each lookup was started with."""
        out, ends = {}, None
        for c in self.calls:
            if c.name in ("pipe2", "pipe") and c.succeeded():
                ends = pipe_ends(c)
            elif c.name in ("clone", "clone3", "fork", "vfork") and ends:
                child = c.scalar_result()
                if child:
                    out[child] = ends[1]
        return out

    def filtered_calls(self):
        return self.calls[self.filtered_from:]


def read_traces(prefix):
    processes = [Process(int(p.rsplit(".", 1)[1]), read_trace(p))
                 for p in sorted(glob.glob(prefix + ".*"))]
    answers = {}
    for p in processes:
        answers.update(p.children())
    for p in processes:
        if not p.is_main and p.pid in answers:
            p.fds = {0: 0, 1: 1, 2: 2, ANSWER_PIPE: moved(answers[p.pid], p.calls[:p.filtered_from])}
    return processes


def moved(fd, calls):
    """Where descriptor fd ends up after calls that give it another number (dup2)."""
    for c in calls:
        if c.name in ("dup2", "dup3") and c.scalar(0) == fd and c.scalar_result() is not None:
            fd = c.scalar_result()
    return fd
