#!/usr/bin/env bash
# Hardening checks, each in a build directory of its own:
#   1. ASan + UBSan build (dynamic, x86-64): every ctest test of that build;
#   2. valgrind memcheck of the end-to-end and fault tests, zero errors: on the static
#      x86-64 executable, and on a dynamic one, where memcheck also sees the heap and
#      uses exact string functions (it can't put them in place in a static one);
#   3. every fuzz target for a bounded time (FUZZ_SECONDS, default 60), in parallel.
# Any finding fails the suite. Run after scripts/build.sh (scripts/test.sh does so).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build_dirs.sh
root=$PWD
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}
failed=()

step() { echo "== hardening: $*"; }
elapsed() { echo "== hardening: $1 took $((SECONDS - $2)) s"; }

# --- 1. Sanitizers -----------------------------------------------------------
sanitizers() {
  local t0=$SECONDS dir=$BUILD_DIR-san
  step "sanitizer build and tests ($dir)"
  cmake -S . -B "$dir" -DQUORVEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$dir" -j"$jobs" >/dev/null
  rm -rf "$dir"/san-logs && mkdir -p "$dir"/san-logs
  # Reports go to files as well as making the process fail, so that a report from a
  # test whose status check might overlook it is still a finding. No leak checking:
  # some tests run the executable under strace, where LeakSanitizer can't work (the
  # dynamic valgrind run checks for leaks).
  local ok=1
  ASAN_OPTIONS="log_path=$root/$dir/san-logs/asan:detect_leaks=0:strict_string_checks=1" \
  UBSAN_OPTIONS="log_path=$root/$dir/san-logs/ubsan:print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$jobs" || ok=0
  if compgen -G "$dir/san-logs/*" >/dev/null; then
    echo "sanitizer reports:"; cat "$dir"/san-logs/*; ok=0
  fi
  ((ok)) || failed+=("sanitizers")
  elapsed "sanitizers" $t0
}

# --- 2. valgrind ---------------------------------------------------------------
# Runs the end-to-end tests registered for $BUILD_DIR/quorvel with `exe` under memcheck in
# its place. Extra arguments are passed to valgrind.
valgrind_e2e() {
  local label=$1 exe=$2; shift 2
  local t0=$SECONDS dir=$root/$BUILD_DIR-valgrind/$label
  step "valgrind memcheck of the end-to-end tests on $exe"
  rm -rf "$dir" && mkdir -p "$dir/logs"
  # Every text that goes into the wrapper is quoted for the shell that runs it. No
  # gdbserver (--vgdb=no): its pipes in /tmp would stay behind a run that is killed.
  local quoted_args="" quoted_log quoted_exe
  if (($#)); then quoted_args=$(printf '%q ' "$@"); fi
  quoted_log=$(printf '%q' "$dir/logs/vg.%p.log")
  quoted_exe=$(printf '%q' "$exe")
  cat > "$dir/quorvel" <<WRAP
#!/bin/sh
exec valgrind --tool=memcheck --vgdb=no --error-exitcode=99 --leak-check=full \\
  --errors-for-leak-kinds=definite,indirect,possible --gen-suppressions=all $quoted_args\\
  --log-file=$quoted_log $quoted_exe "\$@"
WRAP
  chmod +x "$dir/quorvel"
  # The soak is left out, and a few tests are skipped by name: the list and the
  # reasons are in scripts/memcheck_runner.py.
  local ok=1
  python3 scripts/memcheck_runner.py "$root/$BUILD_DIR/quorvel" "$dir/quorvel" "$jobs" "$label" || ok=0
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
  [ -x "$BUILD_DIR/quorvel" ] || bash scripts/build.sh >/dev/null
  valgrind_e2e static "$root/$BUILD_DIR/quorvel" --suppressions="$root/tests/fault/static-glibc.supp"
  local dyn=$BUILD_DIR-valgrind/dynamic-build
  cmake -S . -B "$dyn" -DQUORVEL_STATIC=OFF -DQUORVEL_I386=OFF -DBUILD_TESTING=OFF \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$dyn" -j"$jobs" >/dev/null
  valgrind_e2e dynamic "$root/$dyn/quorvel"
}

# --- 3. Fuzzing ------------------------------------------------------------------
fuzzing() {
  local t0=$SECONDS dir=$BUILD_DIR-fuzz
  step "fuzz targets, ${fuzz_seconds} s each ($dir)"
  cmake -S . -B "$dir" -DQUORVEL_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DQUORVEL_I386=OFF \
        -DQUORVEL_STATIC=OFF -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$dir" -j"$jobs" >/dev/null
  rm -rf "$dir"/runs && mkdir -p "$dir"/runs
  local pids=() targets=() ok=1
  for exe in "$dir"/fuzz/*_fuzz; do
    local t; t=$(basename "$exe")
    mkdir -p "$dir"/runs/$t/corpus
    # New inputs go to the run's own corpus; the seeds in the repository stay as they are.
    "$exe" "$dir"/runs/$t/corpus fuzz/corpus/$t -max_total_time="$fuzz_seconds" -max_len=70000 \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$dir"/runs/$t/ >"$dir"/runs/$t/log 2>&1 &
    pids+=($!); targets+=("$t")
  done
  for i in "${!pids[@]}"; do
    local t=${targets[$i]} exited=0 found=""
    wait "${pids[$i]}" || exited=$?
    # Artifacts are looked for once the run is over, so that none is written after.
    for kind in crash leak timeout oom; do
      if compgen -G "$dir/runs/$t/$kind-*" >/dev/null; then found+=" $kind"; fi
    done
    if [ "$exited" -eq 0 ] && [ -z "$found" ]; then
      echo "fuzz: $t ok, $(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$dir"/runs/$t/log | grep -o '[0-9]*$') inputs"
    else
      echo "fuzz: $t FAILED${found:+ (}${found# }${found:+)}"; tail -60 "$dir"/runs/$t/log; ok=0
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
