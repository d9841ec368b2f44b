"""The architectures' filter tables agree call for call. Each architecture's tables
are printed by tests/unit/filter_tables.cpp as that architecture's compiler builds
them: the x86 ones from this build, every cross-built one (scripts/build_dirs.sh,
cross_builds) compiled here with its cross compiler and run under the qemu-user its
toolchain file names. Every table must hold, on every architecture, the same rules as
on x86-64 under the same tests, save what ALIASES, MISSING_ARGUMENTS, VALUES and EXTRA below
write down: a rule on one architecture only, or with another value, is a failure.

The cross-built executables can't be traced as the kernel sees them (qemu-user has no
seccomp, and strace would see the emulator), so this is what holds their tables to the
traced x86 ones (tests/e2e/test_table_use.py).

Usage: tables_agree.py SOURCE_DIR WORK_DIR X86_64_PRINTER [I386_PRINTER] [unittest args]
"""

import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import qtest  # noqa: E402

SOURCE = WORK = None
PRINTERS = []
REFERENCE = "x86-64"

# Each architecture's own names for calls of the x86-64 tables. ppoll waits as poll
# does and stands for it: arm64 has ppoll only, the others ppoll beside poll (for
# systemd's modules of the lookup), and a table's ppoll and poll compare as one call.
ALIASES = {
    "x86-64": {"ppoll": "poll"},
    "i386": {"fcntl64": "fcntl", "_llseek": "lseek", "mmap2": "mmap", "ugetrlimit": "prlimit64",
             "statx": "newfstatat", "ppoll": "poll"},
    "arm64": {"ppoll": "poll"},
    "armhf": {"fcntl64": "fcntl", "send": "sendto", "_llseek": "lseek",
              "fstatat64": "newfstatat", "mmap2": "mmap", "ppoll": "poll"},
    "armel": {"fcntl64": "fcntl", "send": "sendto", "_llseek": "lseek",
              "fstatat64": "newfstatat", "mmap2": "mmap", "ppoll": "poll"},
    "ppc64el": {"send": "sendto", "_llseek": "lseek", "ppoll": "poll"},
    "s390x": {"ppoll": "poll"},
}
# Arguments of the x86-64 call that the alias lacks, whose tests it can't have: send has
# no address (sendto's arguments 4 and 5).
# ugetrlimit(resource, limit) has no process and no new limit: prlimit64's tests, on
# arguments 0 to 2, are not its own (its resource is prlimit64's argument 1).
MISSING_ARGUMENTS = {"send": (4, 5), "ugetrlimit": (0, 1, 2)}
# s390x's mmap takes its arguments in memory: its rule can have no tests of them.
OWN_MISSING_ARGUMENTS = {"s390x": {"mmap": (2, 3)}}
# Constants whose value is the architecture's own: (call, argument, its value) to
# x86-64's value. SO_RCVLOWAT is 16 on ppc64el, 18 on x86-64; FIONREAD 0x4004667f there;
# the lookup's open flags take O_LARGEFILE on i386 and armhf, which their C library adds;
# the key a module's malloc draws from getrandom is a pointer's size.
VALUES = {
    "i386": {("openat", 2, 0x88000): 0x80000, ("getrandom", 1, 0x4): 0x8},
    "armhf": {("openat", 2, 0xa0000): 0x80000, ("getrandom", 1, 0x4): 0x8},
    "armel": {("openat", 2, 0xa0000): 0x80000, ("getrandom", 1, 0x4): 0x8},
    "ppc64el": {("setsockopt", 2, 0x10): 0x12, ("ioctl", 1, 0x4004667f): 0x541b},
}
# Calls an architecture has besides: the 32-bit ones' clock with 64-bit time, beside
# the old call that their kernels before 5.1 have only, and statx, which their C
# library's fstat makes; i386's and s390x's return from the lookup's stand-in for
# socketcall.
# Calls of x86-64's that an architecture lacks: i386's C library loads a module without
# pread64 (its statx stands for newfstatat, ALIASES).
LACKS = {"i386": {"pread64"}}
EXTRA = {
    "i386": {"clock_gettime64", "rt_sigreturn"},
    "armhf": {"clock_gettime64", "statx"},
    "armel": {"clock_gettime64", "statx"},
    "s390x": {"rt_sigreturn"},
}


def parse(text):
    """(architecture, {table: {(name, tests, arguments it lacks)}}, its own names) from
    a printer's output, the names x86-64's (ALIASES)."""
    arch, tables, own_names = None, {}, set()
    for line in text.splitlines():
        words = line.split()
        if words[0] == "arch":
            arch = words[1]
            if words[2:] == ["none"]:
                return arch, None, own_names
        elif words[0] == "rule":
            table, verdict, _, name = words[1:5]
            own_names.add(name)
            if name in EXTRA.get(arch, ()):
                continue
            missing = (MISSING_ARGUMENTS.get(name, ()) or
                       OWN_MISSING_ARGUMENTS.get(arch, {}).get(name, ()))
            name = ALIASES.get(arch, {}).get(name, name)
            tests = tuple(x86_64_value(arch, name, t) for t in words[5:])
            tables.setdefault((table, verdict), set()).add((name, tests, missing))
    return arch, tables, own_names


def x86_64_value(arch, name, test):
    """The test with x86-64's value for a constant that is the architecture's own."""
    if test.startswith("fails:"):
        return test  # the error a rule's call fails with, not a test
    kind, index, width, value = test.split(":")
    own = VALUES.get(arch, {}).get((name, int(index), int(value, 16)))
    return test if own is None else "%s:%s:%s:%#x" % (kind, index, width, own)


def comparable(rules, missing_here):
    """The rules with the tests of arguments that a call lacks (on either side) dropped."""
    out = set()
    for name, tests, missing in rules:
        gone = set(missing) | set(missing_here.get(name, ()))
        kept = tuple(t for t in tests if t.startswith("fails:") or int(t.split(":")[1]) not in gone)
        out.add((name, kept))
    return out


def cross_builds():
    """(Debian architecture, toolchain file, triplet) of every cross build."""
    script = 'source "$1/scripts/build_dirs.sh" && cross_builds'
    out = subprocess.run(["bash", "-c", script, "bash", SOURCE], capture_output=True,
                         check=True, text=True, timeout=qtest.TIMEOUT).stdout
    return [line.split()[:3] for line in out.splitlines() if line.strip()]


def emulator_of(toolchain):
    with open(os.path.join(SOURCE, "cmake", toolchain)) as f:
        m = re.search(r"set\(QUORVEL_CROSS_EMULATOR\s+(\S+)\)", f.read())
    return m.group(1) if m else None


def cross_printer_output(arch, toolchain, triplet):
    compiler = qtest.require_tool(triplet + "-g++")
    emulator = qtest.require_tool(emulator_of(toolchain) or "qemu-user for " + arch)
    exe = os.path.join(WORK, "filter_tables-" + arch)
    sources = [os.path.join(SOURCE, "src", "sandbox_table.cpp"),
               os.path.join(SOURCE, "tests", "unit", "filter_tables.cpp")]
    subprocess.run([compiler, "-std=c++17", "-O1", "-static", "-no-pie",
                    "-I" + os.path.join(SOURCE, "src"), *sources, "-o", exe],
                   check=True, capture_output=True, timeout=120)
    return subprocess.run([emulator, exe], check=True, capture_output=True, text=True,
                          timeout=qtest.TIMEOUT).stdout


class TablesAgree(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tables, cls.names = {}, {}
        for printer in PRINTERS:
            out = subprocess.run([printer], check=True, capture_output=True, text=True,
                                 timeout=qtest.TIMEOUT).stdout
            arch, cls.tables[arch], cls.names[arch] = parse(out)
        os.makedirs(WORK, exist_ok=True)
        cls.missing = []
        for arch, toolchain, triplet in cross_builds():
            try:
                name, tables, names = parse(cross_printer_output(arch, toolchain, triplet))
            except unittest.SkipTest as e:
                cls.missing.append("%s: %s" % (arch, e))
                continue
            if tables is not None:
                cls.tables[name], cls.names[name] = tables, names

    def test_every_architecture_has_the_calls_of_x86_64(self):
        reference = self.tables[REFERENCE]
        for arch, tables in self.tables.items():
            self.assertEqual(set(tables), set(reference), "the tables of %s" % arch)
            for key, rules in reference.items():
                with self.subTest(arch=arch, table=key[0]):
                    here = comparable(tables[key], {})
                    there = {(n, t) for n, t in comparable(rules, {n: m for n, _, m in tables[key]})
                             if n not in LACKS.get(arch, ())}
                    self.assertEqual(
                        (sorted(here - there), sorted(there - here)), ([], []),
                        "%s of %s: (the rules it has beyond x86-64's, those of x86-64 it lacks)"
                        % (key[0], arch))
        if self.missing:
            qtest.unavailable("not compared: " + "; ".join(self.missing))

    def test_the_written_names_are_each_architectures_own(self):
        # A name of the list that no table of its architecture has is a stale line.
        for arch, names in self.names.items():
            written = set(ALIASES.get(arch, {})) | EXTRA.get(arch, set())
            self.assertEqual(sorted(written - names), [], "names written for %s" % arch)


def main():
    global SOURCE, WORK, PRINTERS
    if len(sys.argv) < 4:
        sys.exit(__doc__.rsplit("Usage: ", 1)[1])
    SOURCE, WORK = sys.argv[1], sys.argv[2]
    sys.argv[3:] = [a for a in sys.argv[3:] if a]  # a build without i386 passes an empty one
    PRINTERS = []
    while len(sys.argv) > 3 and os.path.isfile(sys.argv[3]):
        PRINTERS.append(sys.argv.pop(3))
    del sys.argv[1:3]
    shutil.rmtree(WORK, ignore_errors=True)
    qtest.main()


if __name__ == "__main__":
    main()
