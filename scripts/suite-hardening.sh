#!/usr/bin/env bash
# Hardening checks, each in a build directory of its own:
#   1. ASan + UBSan build (dynamic, x86-64): unit and end-to-end tests under ctest;
#   2. valgrind memcheck on the static x86-64 executable: the end-to-end and fault
#      tests, zero errors;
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
  # test whose status check might overlook it is still a finding.
  local ok=1
  ASAN_OPTIONS="log_path=$root/$dir/san-logs/asan:detect_leaks=1:strict_string_checks=1" \
  UBSAN_OPTIONS="log_path=$root/$dir/san-logs/ubsan:print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir $dir --output-on-failure -j"$jobs" || ok=0
  if compgen -G "$dir/san-logs/*" >/dev/null; then
    echo "sanitizer reports:"; cat $dir/san-logs/*; ok=0
  fi
  ((ok)) || failed+=("sanitizers")
  elapsed "sanitizers" $t0
}

# --- 2. valgrind ---------------------------------------------------------------
valgrind_e2e() {
  local t0=$SECONDS dir=build-valgrind exe=$root/build/quorvel
  step "valgrind memcheck of the end-to-end tests on $exe"
  [ -x "$exe" ] || bash scripts/build.sh >/dev/null
  rm -rf $dir && mkdir -p $dir/logs
  cat > $dir/quorvel <<WRAP
#!/bin/sh
exec valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=all \\
  --suppressions=$root/tests/fault/static-glibc.supp --gen-suppressions=all \\
  --log-file=$root/$dir/logs/vg.%p.log "$exe" "\$@"
WRAP
  chmod +x $dir/quorvel
  # The tests registered for the static x86-64 executable, with it replaced by the
  # wrapper. The soak is left out: it measures throughput, nothing valgrind adds to.
  local ok=1
  QUORVEL_VALGRIND=1 python3 - "$exe" "$root/$dir/quorvel" "$jobs" <<'PY' || ok=0
import json, os, subprocess, sys
from concurrent.futures import ThreadPoolExecutor
exe, wrapper, jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])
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
    tests.append((t["name"], [wrapper if a == exe else a for a in cmd],
                  props.get("WORKING_DIRECTORY")))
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
        print("valgrind: %-40s %s" % (name, "ok" if status == 0 else "FAILED (%s)" % status))
        if status != 0:
            bad += 1
            sys.stdout.write(out.decode(errors="replace")[-6000:])
print("valgrind: %d tests, %d failed" % (len(tests), bad))
sys.exit(1 if bad or not tests else 0)
PY
  local logs bad_logs
  logs=$(find $dir/logs -name 'vg.*.log' | wc -l)
  bad_logs=$(grep -L "ERROR SUMMARY: 0 errors" $dir/logs/vg.*.log 2>/dev/null || true)
  echo "valgrind: $logs runs of the executable"
  if [ -n "$bad_logs" ] || [ "$logs" -eq 0 ]; then
    for f in $bad_logs; do echo "--- $f"; cat "$f"; done
    ok=0
  fi
  ((ok)) || failed+=("valgrind")
  elapsed "valgrind" $t0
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
    if wait "${pids[$i]}" && ! compgen -G "$dir/runs/$t/crash-*" >/dev/null \
       && ! compgen -G "$dir/runs/$t/leak-*" >/dev/null && ! compgen -G "$dir/runs/$t/timeout-*" >/dev/null \
       && ! compgen -G "$dir/runs/$t/oom-*" >/dev/null; then
      echo "fuzz: $t ok, $(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' $dir/runs/$t/log | grep -o '[0-9]*$') inputs"
    else
      echo "fuzz: $t FAILED"; tail -60 $dir/runs/$t/log; ok=0
    fi
  done
  ((${#targets[@]})) || { echo "fuzz: no targets built"; ok=0; }
  ((ok)) || failed+=("fuzzing")
  elapsed "fuzzing" $t0
}

t0=$SECONDS
sanitizers
valgrind_e2e
fuzzing
elapsed "the hardening suite" $t0
if ((${#failed[@]})); then
  echo "== hardening: FAILED: ${failed[*]}"
  exit 1
fi
echo "== hardening: all clear"
