#!/usr/bin/env bash
# Installs what the tests need, builds, and runs the whole test suite against both
# executables.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
status=0
# A build without tests (BUILD_TESTING=OFF) must not pass for a tested one.
ctest --test-dir build --output-on-failure --no-tests=error -j"$(nproc)" || status=1
# Further suites that need builds of their own (sanitizers, fuzzing, valgrind); each
# runs even when an earlier part failed, so that one run shows every finding.
for suite in scripts/suite-*.sh; do
  [ -e "$suite" ] || continue
  echo "== $suite"
  bash "$suite" || status=1
done
exit "$status"
