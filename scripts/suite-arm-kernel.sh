#!/usr/bin/env bash
# Each cross-built executable (arm64, armhf, armel, ppc64el, s390x) in a real kernel of
# its architecture (tests/arm_kernel/vm.py): Debian's own kernels booted in
# qemu-system, all VMs at once, running the filter's table test, tunnels with the
# filter in place, the reset case, the port width, memory per tunnel and load
# addresses. armel's VM is an ARMv6 board (raspi0); ARMv5 runs under qemu-user only. Run after scripts/build.sh
# (scripts/test.sh does both); it builds the few programs the VMs need that the
# normal build leaves out. Outside CI a missing piece (a cross build, its qemu-system,
# the foreign architecture's package lists) skips that architecture with its reason;
# under CI=true it is a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build_dirs.sh

# Under the build directory: a run that is killed leaves nothing outside it.
mkdir -p "$BUILD_DIR"
logs=$(mktemp -d "$BUILD_DIR/arm-kernel-logs.XXXXXX")
trap 'rm -rf "$logs"' EXIT
pids=()
archs=()
while read -r arch _; do
  build=$BUILD_DIR-$arch
  archs+=("$arch")
  if [ ! -f "$build/CMakeCache.txt" ]; then
    echo "$arch: no cross build in $build (scripts/build.sh makes it)" >"$logs/$arch"
    echo 77 >"$logs/$arch.status"
    continue
  fi
  (
    status=0
    cmake --build "$build" --target kernel_check sandbox_cost >"$logs/$arch.build" 2>&1 \
      || { cat "$logs/$arch.build"; status=1; }
    [ "$status" != 0 ] || python3 tests/arm_kernel/vm.py "$arch" "$build" || status=$?
    echo "$status" >"$logs/$arch.status"
  ) >"$logs/$arch" 2>&1 &
  pids+=($!)
done < <(cross_builds)
for pid in "${pids[@]}"; do
  wait "$pid" || true
done

failed=0
for arch in "${archs[@]}"; do
  cat "$logs/$arch"
  status=$(cat "$logs/$arch.status")
  if [ "$status" = 77 ] && [ "${CI:-}" = true ]; then
    echo "$arch: FAILED: a missing piece is a failure under CI=true"
    status=1
  fi
  [ "$status" = 0 ] || [ "$status" = 77 ] || failed=1
done
if [ "$failed" != 0 ]; then
  echo "== arm kernel: FAILED"
  exit 1
fi
echo "== arm kernel: done"
