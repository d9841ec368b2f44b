#!/usr/bin/env bash
# Installs what the tests need, builds, and runs the whole test suite against every
# executable: the x86 build's ctest (x86-64 and i386), each cross build's (arm64,
# armhf, armel, ppc64el, s390x, under qemu-user), then the further suites.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build_dirs.sh
bash scripts/deps.sh
bash scripts/build.sh
status=0
# A build without tests (BUILD_TESTING=OFF) must not pass for a tested one.
while read -r dir; do
  echo "== ctest in $dir"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$(nproc)" || status=1
done < <(test_dirs)
# Further suites that need builds of their own (sanitizers, fuzzing, valgrind); each
# runs even when an earlier part failed, so that one run shows every finding.
for suite in scripts/suite-*.sh; do
  [ -e "$suite" ] || continue
  echo "== $suite"
  bash "$suite" || status=1
done
exit "$status"
