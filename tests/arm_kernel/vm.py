#!/usr/bin/env python3
"""A cross-built executable in a real kernel of its architecture, where qemu-user
can't show it (no seccomp filter, a short TCP_INFO, qemu's own memory in /proc):
boots Debian's own kernel for ARCH in qemu-system with an initramfs of busybox and
the build's static programs (tests/arm_kernel/init.sh runs them), and checks the
result lines that come back over the serial console.

    python3 tests/arm_kernel/vm.py ARCH BUILD_DIR     (ARCH: a key of ARCHES below)

The kernel and busybox come from Debian's packages for ARCH, fetched with
`apt-get download` (never installed) and extracted into BUILD_DIR/arm-kernel-cache/.
The console of the last run, each line with the second it came at, stays in
BUILD_DIR/arm-kernel-console.log. Exit status 0: every check passed; 1: a check failed or the VM did not finish (its
console is shown); 77: something it needs is missing (1 instead under CI=true).
"""

import os
import pathlib
import re
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import qtest  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
# A VM that has not finished by then hangs: it is killed and the run fails. Both VMs
# finish in seconds when the machine is idle; emulation slows down many times over on
# a busy one.
VM_BOUND = 1800
CHECKS = ("sandbox_table", "unit_tests", "tunnel_root", "tunnel_unprivileged", "reset_mid_relay",
          "port_width", "load_address")

# Per architecture: the kernel's metapackage, qemu-system (and its Debian package), the
# machine, the console, where the kernel image lies in its package (and the device
# tree, where the machine needs one), what the kernel's command line needs besides, the
# width of long and whether the executable loads at a random address (a static PIE).
ARCHES = {
    # Debian's cloud kernel boots fastest; pauth-impdef keeps emulated pointer
    # authentication cheap.
    "arm64": {"kernel": "linux-image-cloud-arm64", "qemu": "qemu-system-aarch64",
              "qemu_package": "qemu-system-arm",
              "machine": ["-M", "virt", "-cpu", "max,pauth-impdef=on"], "console": "ttyAMA0",
              "image": "boot/vmlinuz-*", "long_bits": 64, "random_load": 1},
    # highmem=off: all of -M virt's RAM and devices below 4 GiB (for a CPU with LPAE,
    # as max is, qemu puts some above).
    "armhf": {"kernel": "linux-image-armmp-lpae", "qemu": "qemu-system-arm",
              "qemu_package": "qemu-system-arm",
              "machine": ["-M", "virt,highmem=off", "-cpu", "max"], "console": "ttyAMA0",
              "image": "boot/vmlinuz-*", "long_bits": 32, "random_load": 0},
    # The hypervisor console of a POWER guest; the kernel is an uncompressed ELF file.
    "ppc64el": {"kernel": "linux-image-powerpc64le", "qemu": "qemu-system-ppc64",
                "qemu_package": "qemu-system-ppc",
                "machine": ["-M", "pseries", "-vga", "none"], "console": "hvc0",
                "image": "boot/vmlinux-*", "long_bits": 64, "random_load": 0},
    # Big-endian; the console is the service processor's line mode.
    "s390x": {"kernel": "linux-image-s390x", "qemu": "qemu-system-s390x",
              "qemu_package": "qemu-system-misc",
              "machine": ["-M", "s390-ccw-virtio"], "console": "ttysclp0",
              "image": "boot/vmlinuz-*", "long_bits": 64, "random_load": 1},
    # An ARMv6 board (the Raspberry Pi Zero's ARM1176) with Debian's own Raspberry Pi
    # kernel for armel; without the initcall_blacklist the kernel oopses in
    # bcm2835_power_probe. ARMv5 has no Debian kernel for a machine qemu has here: the
    # armel executable runs on arm926 under qemu-user only.
    "armel": {"kernel": "linux-image-rpi", "qemu": "qemu-system-arm",
              "qemu_package": "qemu-system-arm",
              "machine": ["-M", "raspi0"], "console": "ttyAMA0",
              "image": "boot/vmlinuz-*", "dtb": "usr/lib/linux-image-*/bcm2835-rpi-zero.dtb",
              "append": "initcall_blacklist=bcm2835_power_driver_init",
              "long_bits": 32, "random_load": 0},
}


class Missing(Exception):
    """Something the run needs is not there: a skip, or a failure under CI."""


def output(argv):
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
    if r.returncode != 0:
        raise Missing("%s failed: %s" % (" ".join(argv), r.stderr.strip()))
    return r.stdout


def packages(meta, arch):
    """(name, version) of the kernel image that the metapackage depends on now (its
    name changes with updates) and of busybox-static, for arch. One apt-cache call:
    each reads all the package lists anew, seconds each."""
    text = output(["apt-cache", "show", "--no-all-versions", "%s:%s" % (meta, arch),
                   "busybox-static:" + arch])
    fields = {}
    for record in text.split("\n\n"):
        found = dict(re.findall(r"^(Package|Version|Depends): (.*)$", record, re.M))
        if "Package" in found:
            fields[found["Package"]] = found
    image = re.match(r"(linux-image-\S+) \(= (\S+)\)", fields.get(meta, {}).get("Depends", ""))
    if not image or "busybox-static" not in fields:
        raise Missing("apt-cache shows no %s or busybox-static for %s" % (meta, arch))
    return image.groups(), ("busybox-static", fields["busybox-static"]["Version"])


def download(package, into):
    argv = ["apt-get", "-o", "DPkg::Lock::Timeout=600", "download", package]
    r = subprocess.run(argv, cwd=into, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if r.returncode != 0:  # lists older than the registry's pool: refresh them once
        subprocess.run(["apt-get", "-o", "DPkg::Lock::Timeout=600", "update", "-qq"],
                       stdin=subprocess.DEVNULL, capture_output=True)
        r = subprocess.run(argv, cwd=into, stdin=subprocess.DEVNULL, capture_output=True,
                           text=True)
    debs = list(pathlib.Path(into).glob("*.deb"))
    if r.returncode != 0 or len(debs) != 1:
        raise Missing("apt-get download %s failed: %s" % (package, r.stderr.strip()))
    return debs[0]


def fetched(package, arch, members, cache):
    """The directory holding members (tar patterns) of the package (name, version) of
    arch, fetched and extracted into cache unless an earlier run left them there."""
    name, version = package
    dest = cache / ("%s_%s_%s" % (name, version.replace(":", "%3a"), arch))
    if dest.is_dir():
        return dest
    cache.mkdir(parents=True, exist_ok=True)
    work = pathlib.Path(tempfile.mkdtemp(dir=cache, prefix=".fetch-"))
    try:
        deb = download("%s:%s=%s" % (name, arch, version), work)
        extracted = work / "x"
        extracted.mkdir()
        tar = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", str(deb)], stdout=subprocess.PIPE)
        unpacked = subprocess.run(["tar", "-x", "-C", str(extracted), "--wildcards"] + members,
                                  stdin=tar.stdout)
        tar.stdout.close()
        if tar.wait() != 0 or unpacked.returncode != 0:
            raise Missing("can't extract %s from %s" % (" ".join(members), deb.name))
        try:
            extracted.rename(dest)  # whole or not at all, even beside a parallel run
        except OSError:
            if not dest.is_dir():
                raise
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return dest


def newc_entry(ino, name, mode, data):
    name_bytes = name.encode() + b"\0"
    fields = (ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name_bytes), 0)
    entry = b"070701" + b"".join(b"%08X" % f for f in fields) + name_bytes
    entry += b"\0" * (-len(entry) % 4) + data
    return entry + b"\0" * (-len(entry) % 4)


def initramfs(files, path):
    """An uncompressed newc archive: the directories, then files as (name, mode, bytes)."""
    entries = [(d, 0o40755, b"") for d in (".", "bin", "proc", "dev", "tmp", "etc", "t")]
    entries += files + [("TRAILER!!!", 0, b"")]
    with open(path, "wb") as f:
        for ino, (name, mode, data) in enumerate(entries, 1):
            f.write(newc_entry(ino, name, mode, data))


def built_programs(build):
    """The build's programs the VM runs, by their names there."""
    programs = {"quorvel": build / "quorvel",
                "sandbox_test": build / "tests/unit/sandbox_test",
                "unit_tests": build / "tests/unit/unit_tests",
                "kernel_check": build / "tests/arm_kernel/kernel_check"}
    missing = [str(p) for p in programs.values() if not p.is_file()]
    if missing:
        raise Missing("not built: " + ", ".join(missing))
    cost = build / "bench/sandbox_cost"
    if cost.is_file():  # a figure only: optional
        programs["sandbox_cost"] = cost
    return programs


def vm_files(programs, busybox):
    files = [("init", 0o100755, (HERE / "init.sh").read_bytes()),
             ("bin/busybox", 0o100755, (busybox / "bin/busybox").read_bytes()),
             ("etc/passwd", 0o100644, b"root:x:0:0::/:/bin/sh\nnobody:x:65534:65534::/:/bin/sh\n"),
             # What name lookup reads, as on a machine: the Landlock tests look for them.
             ("etc/hosts", 0o100644, b"127.0.0.1 localhost\n"),
             ("etc/host.conf", 0o100644, b"multi on\n"),
             ("etc/nsswitch.conf", 0o100644, b"hosts: files dns\n"),
             ("etc/resolv.conf", 0o100644, b"nameserver 127.0.0.1\n")]
    files += [("t/" + name, 0o100755, p.read_bytes()) for name, p in programs.items()]
    return files


class Console:
    """qemu's serial console, read line by line within a deadline; every line kept with
    the seconds since the start at which it came."""

    def __init__(self, proc):
        self.proc = proc
        self.lines = []
        self.started = time.monotonic()
        self.partial = b""
        self.selector = selectors.DefaultSelector()
        self.selector.register(proc.stdout, selectors.EVENT_READ)

    def read_until(self, done, deadline):
        """Reads until done(line) holds for a line or the console ends; the line or None."""
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not self.selector.select(left):
                return None
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:  # the end: a last line without its line feed counts too
                chunk, self.partial = self.partial + b"\n", b""
                if chunk == b"\n":
                    return None
            self.partial += chunk
            *whole, self.partial = self.partial.split(b"\n")
            for raw in whole:
                line = raw.decode("utf-8", "replace").rstrip("\r")
                self.lines.append((time.monotonic() - self.started, line))
                if done(line):
                    return line


def result(line):
    """The result line in a console line, from its "QVM " on ("" if none): a kernel's
    message may have come first on the same line (POWER's hypervisor console)."""
    at = line.find("QVM ")
    return line[at:] if at >= 0 else ""


def boot(arch, kernel, dtb, initrd):
    vm = ARCHES[arch]
    argv = [vm["qemu"], *vm["machine"], "-m", "512", "-nographic", "-no-reboot",
            "-nic", "none", "-kernel", str(kernel), "-initrd", str(initrd),
            *(["-dtb", str(dtb)] if dtb else []),
            "-append", "console=%s panic=-1 quiet loglevel=3 %s qvm_long_bits=%d "
            "qvm_random_load=%d" % (vm["console"], vm.get("append", ""), vm["long_bits"],
                                    vm["random_load"])]
    started = time.monotonic()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    console = Console(proc)
    deadline = started + VM_BOUND
    times = {}
    try:
        if console.read_until(lambda l: result(l).startswith("QVM kernel:"), deadline):
            times["boot"] = time.monotonic() - started
            if console.read_until(lambda l: result(l) == "QVM done", deadline):
                times["done"] = time.monotonic() - started
        proc.wait(max(1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        pass
    finally:
        if proc.poll() is None:  # hung: ended by its PID
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
            times["killed"] = time.monotonic() - started
        proc.stdout.close()
    return console.lines, times


def verdict(arch, lines, times):
    """Prints the result lines (with the seconds since qemu's start at which each came)
    and the failures, with the whole console when there are any."""
    results = {}
    for at, line in lines:
        line = result(line)
        found = re.match(r"QVM (ok|FAIL) (\w+)", line)
        if found:
            results[found.group(2)] = found.group(1)
        if line.startswith(("QVM ok", "QVM FAIL", "QVM figure", "QVM kernel")):
            print("%s: %s (%.1f s)" % (arch, line[4:], at))
    failed = [c for c in CHECKS if results.get(c) != "ok"]
    if "killed" in times:
        failed.append("the VM hung: killed after %.0f s" % times["killed"])
    elif "done" not in times:
        failed.append("the VM ended before its last line")
    else:
        print("%s: kernel up and first line out %.1f s after qemu's start, all done at %.1f s"
              % (arch, times["boot"], times["done"]))
    if failed:
        print("%s: FAILED: %s\n--- console ---\n%s\n--- end ---"
              % (arch, ", ".join(failed), "\n".join("%6.1f %s" % l for l in lines)))
        return 1
    print("%s: all checks passed" % arch)
    return 0


def run(arch, build):
    vm = ARCHES[arch]
    if not shutil.which(vm["qemu"]):
        raise Missing("%s not installed (Debian package %s)" % (vm["qemu"], vm["qemu_package"]))
    if arch not in output(["dpkg", "--print-foreign-architectures"]).split():
        raise Missing("dpkg has no foreign architecture %s: apt can't fetch its packages" % arch)
    programs = built_programs(build)  # before any download
    cache = build / "arm-kernel-cache"
    image, busybox_package = packages(vm["kernel"], arch)
    members = [vm["image"]] + ([vm["dtb"]] if "dtb" in vm else [])
    kernel_dir = fetched(image, arch, ["./" + m for m in members], cache)
    busybox = fetched(busybox_package, arch, ["./bin/busybox"], cache)
    kernel = next(kernel_dir.glob(vm["image"]))
    dtb = next(kernel_dir.glob(vm["dtb"])) if "dtb" in vm else None
    with tempfile.TemporaryDirectory(dir=build, prefix="arm-kernel-run.") as work:
        initrd = pathlib.Path(work) / "initrd"
        initramfs(vm_files(programs, busybox), initrd)
        lines, times = boot(arch, kernel, dtb, initrd)
    # The whole console, each line with its second, kept for a look afterwards.
    (build / "arm-kernel-console.log").write_text("".join("%6.1f %s\n" % l for l in lines))
    return verdict(arch, lines, times)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ARCHES:
        print("usage: vm.py %s BUILD_DIR" % "|".join(ARCHES), file=sys.stderr)
        return 2
    try:
        return run(sys.argv[1], pathlib.Path(sys.argv[2]).resolve())
    except Missing as why:
        if qtest.under_ci():
            print("%s: FAILED: %s (a failure under CI=true)" % (sys.argv[1], why))
            return 1
        print("%s: skipped: %s" % (sys.argv[1], why))
        return 77


if __name__ == "__main__":
    sys.exit(main())
