#!/usr/bin/env bash
# Installs what the tests need, builds, and runs the whole test suite against both
# executables.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
ctest --test-dir build --output-on-failure -j"$(nproc)"
# Further suites that need builds of their own (sanitizers, fuzzing, valgrind).
for suite in scripts/suite-*.sh; do
  [ -e "$suite" ] || continue
  echo "== $suite"
  bash "$suite"
done
