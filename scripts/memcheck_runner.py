#!/usr/bin/env python3
"""Runs the end-to-end and fault tests under a wrapper that puts valgrind memcheck in
the executable's place, several at once; a few tests that can't hold under memcheck
are skipped by name.

Usage:
  memcheck_runner.py EXE WRAPPER JOBS LABEL
      every end-to-end and fault test registered for EXE in its build (the
      directory EXE is in), with WRAPPER in
      its place; the status is 1 when any failed or none was found.

Each test script is run as ctest would run it, with WRAPPER as its executable
argument (the one way a suite is given its executable) and the tests to skip named in
QTEST_SKIP, which tests/lib/qtest.py's main() reads (a name that matches no test
fails the script).
"""

import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

# Skipped under memcheck, by name (test ids as unittest gives them):
#   fault Faults.test_standard_descriptor_closed_at_start: valgrind opens its own
#     files on a closed 0, 1 or 2, so the program can't find one closed.
#   auth Credentials.test_no_copy_of_quorvel_auth_is_left_in_memory_once_sent:
#     valgrind keeps the environment it was started with on its own stack, out of
#     the program's reach; the program wipes only its copy of it.
#   pipe_capacity TestUnprivilegedPipeBudget.*: run a copy of the executable as an
#     unprivileged user, who can't reach the memcheck wrapper in the build tree. The
#     other pipe-capacity tests move bursts through changing pipes under memcheck.
SKIP = {"pipe_capacity": [
            "TestUnprivilegedPipeBudget.test_many_quiet_tunnels_leave_new_pipes_at_the_default_size",
            "TestUnprivilegedPipeBudget.test_refused_enlargement_keeps_the_tunnel_working"],
        "fault": ["Faults.test_standard_descriptor_closed_at_start"],
        "auth": ["Credentials.test_no_copy_of_quorvel_auth_is_left_in_memory_once_sent"]}
# Left out whole: sandbox, landlock, lookup, lookup_modules and table_use, since the
# program enters no filter and no Landlock under valgrind (whose own calls and files they
# would refuse; table_use records the calls made under the filters, lookup_modules the
# modules' calls allowed by the lookup's), and process_privacy, which runs
# a copy of the executable as an unprivileged user and under setarch; every other test
# runs the program without them here.
LEFT_OUT = {"sandbox", "landlock", "lookup", "lookup_modules", "table_use", "process_privacy"}
TEST_TIMEOUT = 900  # seconds for one test script under memcheck


def registered_tests(exe, wrapper, label):
    """(name, command, directory, skipped tests) of each end-to-end and fault test
    for exe."""
    build = os.path.dirname(exe)
    listing = json.loads(subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                                        check=True, capture_output=True).stdout)
    tests = []
    for t in listing["tests"]:
        cmd = t.get("command", [])
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        # The soak is left out: it measures throughput, nothing memcheck adds to.
        if exe not in cmd or t["name"].startswith("soak:"):
            continue
        if t["name"].split(":")[0] in LEFT_OUT:
            print("valgrind %s: %s: left out" % (label, t["name"]))
            continue
        if not any("/tests/%s/" % d in " ".join(cmd) for d in ("e2e", "fault")):
            continue
        cmd = [wrapper if a == exe else a for a in cmd]
        skip = SKIP.get(t["name"].split(":")[0], [])
        for name in skip:
            print("valgrind %s: %s: skipping %s" % (label, t["name"], name))
        tests.append((t["name"], cmd, props.get("WORKING_DIRECTORY"), skip))
    return tests


def run(test):
    name, cmd, cwd, skip = test
    env = dict(os.environ, QTEST_SKIP=" ".join(skip))
    try:
        p = subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, timeout=TEST_TIMEOUT)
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
    if len(argv) == 4:
        return run_all(argv[0], argv[1], int(argv[2]), argv[3])
    return __doc__


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
