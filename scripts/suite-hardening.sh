#!/usr/bin/env bash
# Hardening checks, each in a build directory of its own:
#   1. ASan + UBSan build (dynamic, x86-64): unit and end-to-end tests under ctest;
#   2. valgrind memcheck of the end-to-end and fault tests, zero errors: on the static
#      x86-64 executable, and on a dynamic one, where memcheck also sees the heap and
#      uses exact string functions (it can't put them in place in a static one);
#   3. every fuzz target for a bounded time (FUZZ_SECONDS, default 60), in parallel.
# Any finding fails the suite. Run after scripts/build.sh (scripts/test.sh does so).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}
failed=()

step() { echo "== hardening: $*"; }
elapsed() { echo "== hardening: $1 took $((SECONDS - $2)) s"; }

# --- 1. Sanitizers -----------------------------------------------------------
sanitizers() {
  local t0=$SECONDS dir=build-san
  step "sanitizer build and tests ($dir)"
  cmake -S . -B $dir -DQUORVEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build $dir -j"$jobs" >/dev/null
  rm -rf $dir/san-logs && mkdir -p $dir/san-logs
  # Reports go to files as well as making the process fail, so that a report from a
  # test whose status check might overlook it is still a finding. No leak checking:
  # some tests run the executable under strace, where LeakSanitizer can't work (the
  # dynamic valgrind run checks for leaks).
  local ok=1
  ASAN_OPTIONS="log_path=$root/$dir/san-logs/asan:detect_leaks=0:strict_string_checks=1" \
  UBSAN_OPTIONS="log_path=$root/$dir/san-logs/ubsan:print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir $dir --output-on-failure -j"$jobs" || ok=0
  if compgen -G "$dir/san-logs/*" >/dev/null; then
    echo "sanitizer reports:"; cat $dir/san-logs/*; ok=0
  fi
  ((ok)) || failed+=("sanitizers")
  elapsed "sanitizers" $t0
}

# --- 2. valgrind ---------------------------------------------------------------
# Runs the end-to-end tests registered for build/quorvel with `exe` under memcheck in
# its place. Extra arguments are passed to valgrind.
valgrind_e2e() {
  local label=$1 exe=$2; shift 2
  local t0=$SECONDS dir=$root/build-valgrind/$label
  step "valgrind memcheck of the end-to-end tests on $exe"
  rm -rf "$dir" && mkdir -p "$dir/logs"
  cat > "$dir/quorvel" <<WRAP
#!/bin/sh
exec valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \\
  --errors-for-leak-kinds=definite,indirect,possible --gen-suppressions=all $* \\
  --log-file=$dir/logs/vg.%p.log "$exe" "\$@"
WRAP
  chmod +x "$dir/quorvel"
  # The soak is left out: it measures throughput, nothing memcheck adds to.
  # Skipped under memcheck, by name, test by test (test ids as unittest gives them):
  #   tunnel Handshake.test_slow_proxy_costs_no_cpu_and_early_input_waits: bounds the
  #     CPU time of the whole run, which memcheck's own start-up exceeds. The fault
  #     test of a proxy that never replies measures the wait alone and does run.
  #   fault Faults.test_standard_descriptor_closed_at_start: valgrind opens its own
  #     files on a closed 0, 1 or 2, so the program can't find one closed.
  #   relay_paths RelayPaths.test_both_ways_at_once_then_half_close: bounds the CPU
  #     time of whole runs against their wall time, which memcheck's own work exceeds.
  #     The other relay-path tests and the fault tests move both ways under memcheck.
  local ok=1
  QUORVEL_VALGRIND=1 python3 - "$root/build/quorvel" "$dir/quorvel" "$jobs" "$label" <<'PY' || ok=0
import json, os, subprocess, sys
from concurrent.futures import ThreadPoolExecutor
exe, wrapper, jobs, label = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
SKIP = {"tunnel": ["Handshake.test_slow_proxy_costs_no_cpu_and_early_input_waits"],
        "fault": ["Faults.test_standard_descriptor_closed_at_start"],
        "relay_paths": ["RelayPaths.test_both_ways_at_once_then_half_close"]}
# Runs a test script's tests but the skipped ones; every skip must name a test.
SHIM = r"""
import os, sys, types, unittest
script, exe, skip = sys.argv[1], sys.argv[2], set(sys.argv[3:])
sys.path.insert(0, os.path.dirname(script))
module = types.ModuleType("under_memcheck")
module.__file__ = script
with open(script) as f:
    exec(compile(f.read(), script, "exec"), module.__dict__)
import harness
harness.EXE = exe
def flat(suite):
    for t in suite:
        yield from (flat(t) if isinstance(t, unittest.TestSuite) else [t])
tests = list(flat(unittest.defaultTestLoader.loadTestsFromModule(module)))
kept = [t for t in tests if t.id().split(".", 1)[1] not in skip]
if len(tests) - len(kept) != len(skip):
    sys.exit("skipped tests not found: %r" % sorted(skip))
for name in sorted(skip):
    print("skipped under memcheck: " + name)
sys.exit(not unittest.TextTestRunner(verbosity=2).run(unittest.TestSuite(kept)).wasSuccessful())
"""
listing = json.loads(subprocess.run(["ctest", "--test-dir", "build", "--show-only=json-v1"],
                                    check=True, capture_output=True).stdout)
tests = []
for t in listing["tests"]:
    cmd = t.get("command", [])
    props = {p["name"]: p["value"] for p in t.get("properties", [])}
    if exe not in cmd or t["name"].startswith("soak:"):
        continue
    if not any("/tests/%s/" % d in " ".join(cmd) for d in ("e2e", "fault")):
        continue
    cmd = [wrapper if a == exe else a for a in cmd]
    skip = SKIP.get(t["name"].split(":")[0])
    if skip:
        if len(cmd) != 3:
            sys.exit("%s: skips need the plain `python3 script EXE` form" % t["name"])
        cmd = [cmd[0], "-c", SHIM, cmd[1], cmd[2]] + skip
        for name in skip:
            print("valgrind %s: %s: skipping %s" % (label, t["name"], name))
    tests.append((t["name"], cmd, props.get("WORKING_DIRECTORY")))
def run(test):
    name, cmd, cwd = test
    try:
        p = subprocess.run(cmd, cwd=cwd, capture_output=True, timeout=900)
        return name, p.returncode, p.stdout + p.stderr
    except subprocess.TimeoutExpired as e:
        return name, "timeout", (e.stdout or b"") + (e.stderr or b"")
bad = 0
with ThreadPoolExecutor(jobs) as pool:
    for name, status, out in pool.map(run, tests):
        print("valgrind %s: %-32s %s" % (label, name, "ok" if status == 0 else "FAILED (%s)" % status))
        if status != 0:
            bad += 1
            sys.stdout.write(out.decode(errors="replace")[-6000:])
print("valgrind %s: %d tests, %d failed" % (label, len(tests), bad))
sys.exit(1 if bad or not tests else 0)
PY
  # A run that dies by a signal keeps its status; its log still counts.
  local logs bad_logs
  logs=$(find "$dir/logs" -name 'vg.*.log' | wc -l)
  bad_logs=$(grep -L "ERROR SUMMARY: 0 errors" "$dir"/logs/vg.*.log 2>/dev/null || true)
  echo "valgrind $label: $logs runs of the executable," \
       "$(echo $bad_logs | wc -w) without a clean summary (errors, or killed)"
  if [ -n "$bad_logs" ] || [ "$logs" -eq 0 ]; then
    for f in $bad_logs; do echo "--- $f"; cat "$f"; done
    ok=0
  fi
  ((ok)) || failed+=("valgrind-$label")
  elapsed "valgrind ($label)" $t0
}

valgrind_runs() {
  [ -x build/quorvel ] || bash scripts/build.sh >/dev/null
  valgrind_e2e static "$root/build/quorvel" --suppressions="$root/tests/fault/static-glibc.supp"
  local dyn=build-valgrind/dynamic-build
  cmake -S . -B $dyn -DQUORVEL_STATIC=OFF -DQUORVEL_I386=OFF -DQUORVEL_TESTS=OFF \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build $dyn -j"$jobs" >/dev/null
  valgrind_e2e dynamic "$root/$dyn/quorvel"
}

# --- 3. Fuzzing ------------------------------------------------------------------
fuzzing() {
  local t0=$SECONDS dir=build-fuzz
  step "fuzz targets, ${fuzz_seconds} s each ($dir)"
  cmake -S . -B $dir -DQUORVEL_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DQUORVEL_I386=OFF \
        -DQUORVEL_STATIC=OFF -DQUORVEL_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build $dir -j"$jobs" >/dev/null
  rm -rf $dir/runs && mkdir -p $dir/runs
  local pids=() targets=() ok=1
  for exe in $dir/fuzz/*_fuzz; do
    local t; t=$(basename "$exe")
    mkdir -p $dir/runs/$t/corpus
    # New inputs go to the run's own corpus; the seeds in the repository stay as they are.
    "$exe" $dir/runs/$t/corpus fuzz/corpus/$t -max_total_time="$fuzz_seconds" -max_len=20000 \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix=$dir/runs/$t/ >$dir/runs/$t/log 2>&1 &
    pids+=($!); targets+=("$t")
  done
  for i in "${!pids[@]}"; do
    local t=${targets[$i]}
    local found=""
    for kind in crash leak timeout oom; do
      compgen -G "$dir/runs/$t/$kind-*" >/dev/null && found+=" $kind"
    done
    if wait "${pids[$i]}" && [ -z "$found" ]; then
      echo "fuzz: $t ok, $(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' $dir/runs/$t/log | grep -o '[0-9]*$') inputs"
    else
      echo "fuzz: $t FAILED${found:+ (}${found# }${found:+)}"; tail -60 $dir/runs/$t/log; ok=0
    fi
  done
  ((${#targets[@]})) || { echo "fuzz: no targets built"; ok=0; }
  ((ok)) || failed+=("fuzzing")
  elapsed "fuzzing" $t0
}

t0=$SECONDS
sanitizers
valgrind_runs
fuzzing
elapsed "the hardening suite" $t0
if ((${#failed[@]})); then
  echo "== hardening: FAILED: ${failed[*]}"
  exit 1
fi
echo "== hardening: all clear"
