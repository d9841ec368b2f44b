#!/usr/bin/env python3
"""Runs the end-to-end and fault tests under a wrapper that puts valgrind memcheck in
the executable's place, several at once; a few tests that can't hold under memcheck
are skipped by name.

Usage:
  memcheck_runner.py EXE WRAPPER JOBS LABEL
      every end-to-end and fault test registered in build/ for EXE, with WRAPPER in
      its place; the status is 1 when any failed or none was found.
  memcheck_runner.py --script SCRIPT WRAPPER TEST_ID...
      the tests of one test script against WRAPPER but the named ones (ids as
      unittest gives them, without the module's name); each must name a test.
"""

import importlib
import json
import os
import subprocess
import sys
import unittest
from concurrent.futures import ThreadPoolExecutor

# Skipped under memcheck, by name (test ids as unittest gives them):
#   fault Faults.test_standard_descriptor_closed_at_start: valgrind opens its own
#     files on a closed 0, 1 or 2, so the program can't find one closed.
#   pipe_capacity TestUnprivilegedPipeBudget.*: run a copy of the executable as an
#     unprivileged user, who can't reach the memcheck wrapper in the build tree. The
#     other pipe-capacity tests move bursts through changing pipes under memcheck.
#   sandbox Sandbox.*: the sandbox is left out under valgrind, whose own calls it
#     would refuse; every other test runs the program without it here.
SKIP = {"sandbox": [
            "Sandbox.test_a_call_injected_into_a_live_tunnel_never_runs",
            "Sandbox.test_in_place_before_the_request_and_during_the_tunnel"],
        "pipe_capacity": [
            "TestUnprivilegedPipeBudget.test_many_quiet_tunnels_leave_new_pipes_at_the_default_size",
            "TestUnprivilegedPipeBudget.test_refused_enlargement_keeps_the_tunnel_working"],
        "fault": ["Faults.test_standard_descriptor_closed_at_start"]}
TEST_TIMEOUT = 900  # seconds for one test script under memcheck


def flat(suite):
    for t in suite:
        yield from (flat(t) if isinstance(t, unittest.TestSuite) else [t])


def run_script_without(script, wrapper, skip):
    """Runs the script's tests but the skipped ones; returns the exit status."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(script)))
    module = importlib.import_module(os.path.splitext(os.path.basename(script))[0])
    module.harness.EXE = wrapper
    tests = list(flat(unittest.defaultTestLoader.loadTestsFromModule(module)))
    kept = [t for t in tests if t.id().split(".", 1)[1] not in skip]
    if len(tests) - len(kept) != len(skip):
        return "skipped tests not found: %r" % sorted(skip)
    for name in sorted(skip):
        print("skipped under memcheck: " + name)
    result = unittest.TextTestRunner(verbosity=2).run(unittest.TestSuite(kept))
    return 0 if result.wasSuccessful() else 1


def registered_tests(exe, wrapper, label):
    """(name, command, directory) of each end-to-end and fault test for exe."""
    listing = json.loads(subprocess.run(["ctest", "--test-dir", "build", "--show-only=json-v1"],
                                        check=True, capture_output=True).stdout)
    tests = []
    for t in listing["tests"]:
        cmd = t.get("command", [])
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        # The soak is left out: it measures throughput, nothing memcheck adds to.
        if exe not in cmd or t["name"].startswith("soak:"):
            continue
        if not any("/tests/%s/" % d in " ".join(cmd) for d in ("e2e", "fault")):
            continue
        cmd = [wrapper if a == exe else a for a in cmd]
        skip = SKIP.get(t["name"].split(":")[0])
        if skip:
            if len(cmd) != 3:
                sys.exit("%s: skips need the plain `python3 script EXE` form" % t["name"])
            cmd = [cmd[0], os.path.abspath(__file__), "--script", cmd[1], cmd[2]] + skip
            for name in skip:
                print("valgrind %s: %s: skipping %s" % (label, t["name"], name))
        tests.append((t["name"], cmd, props.get("WORKING_DIRECTORY")))
    return tests


def run(test):
    name, cmd, cwd = test
    try:
        p = subprocess.run(cmd, cwd=cwd, capture_output=True, timeout=TEST_TIMEOUT)
        return name, p.returncode, p.stdout + p.stderr
    except subprocess.TimeoutExpired as e:
        return name, "timeout", (e.stdout or b"") + (e.stderr or b"")


def run_all(exe, wrapper, jobs, label):
    tests = registered_tests(exe, wrapper, label)
    bad = 0
    with ThreadPoolExecutor(jobs) as pool:
        for name, status, out in pool.map(run, tests):
            print("valgrind %s: %-32s %s" % (label, name,
                                             "ok" if status == 0 else "FAILED (%s)" % status))
            if status != 0:
                bad += 1
                sys.stdout.write(out.decode(errors="replace")[-6000:])
    print("valgrind %s: %d tests, %d failed" % (label, len(tests), bad))
    return 1 if bad or not tests else 0


def main(argv):
    if len(argv) >= 3 and argv[0] == "--script":
        return run_script_without(argv[1], argv[2], set(argv[3:]))
    if len(argv) == 4:
        return run_all(argv[0], argv[1], int(argv[2]), argv[3])
    return __doc__


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
