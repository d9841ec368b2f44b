#!/bin/sh
# native_build.sh CMAKE SOURCE_DIR [COMPILER EMULATOR LIBRARY_ROOT]
# The build a distribution makes, in the line the README gives: native, dynamic, no
# tests. GTest is hidden from it, so that the test fails if such a build would still
# look for it; the result must be a dynamic executable of this machine that runs, with
# the hardening of the static ones (tests/elf/check_hardening.sh).
# With COMPILER (an ARM cross compiler, given as CXX, no toolchain file), the build is
# the one an ARM machine makes, as far as its flags go: they follow the compiler's
# target, not this host; the executable runs under EMULATOR, its shared libraries
# taken from LIBRARY_ROOT (QEMU_LD_PREFIX).
cmake=$1 source=$2 compiler=${3:-} emulator=${4:-}
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
if [ -n "$compiler" ]; then
  CXX=$compiler
  QEMU_LD_PREFIX=$5
  export CXX QEMU_LD_PREFIX
fi
if ! { "$cmake" -S "$source" -B "$dir" -DQUORVEL_I386=OFF -DQUORVEL_STATIC=OFF -DBUILD_TESTING=OFF \
          -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$dir/log" 2>&1 &&
        "$cmake" --build "$dir" -j4 >>"$dir/log" 2>&1; }; then
  cat "$dir/log"; exit 1
fi
[ ! -e "$dir/quorvel-i386" ] || { echo "an i386 executable was built"; exit 1; }
readelf -l "$dir/quorvel" | grep -q 'Requesting program interpreter' \
  || { echo "not a dynamic executable"; exit 1; }
sh "$source/tests/elf/check_hardening.sh" "$dir/quorvel" dynamic || exit 1
! grep -rq 'unit_tests\|GTest' "$dir/Makefile" "$dir/CMakeFiles/Makefile2" \
  || { echo "tests are part of the build"; exit 1; }
# shellcheck disable=SC2086 # no emulator: nothing
$emulator "$dir/quorvel" | grep -q '^usage: quorvel ' && [ "$($emulator "$dir/quorvel" >/dev/null; echo $?)" = 255 ]
