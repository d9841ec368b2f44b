#!/usr/bin/env bash
# Configures and builds every executable: x86-64 and i386 into $BUILD_DIR (default
# build/), each cross-built one (arm64, armhf, armel, ppc64el, s390x) into
# $BUILD_DIR-ARCH (scripts/build_dirs.sh). A cross compiler that is missing skips its architecture
# with a line saying so; under CI=true it is a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build_dirs.sh
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
while read -r arch toolchain triplet; do
  if ! command -v "$triplet-g++" >/dev/null; then
    echo "build.sh: $triplet-g++ not installed: no $arch executable (bash scripts/deps.sh installs it)" >&2
    [ "${CI:-}" != true ] || exit 1
    continue
  fi
  cmake -S . -B "$BUILD_DIR-$arch" --toolchain "$PWD/cmake/$toolchain" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD_DIR-$arch" -j"$(nproc)"
done < <(cross_builds)
