#!/bin/sh
# native_build.sh CMAKE SOURCE_DIR
# The build a distribution makes, in the line the README gives: native, dynamic, no
# tests. GTest is hidden from it, so that the test fails if such a build would still
# look for it; the result must be a dynamic executable of this machine that runs, with
# the hardening of the static ones (tests/elf/check_hardening.sh).
cmake=$1 source=$2
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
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
"$dir/quorvel" | grep -q '^usage: quorvel ' && [ "$("$dir/quorvel" >/dev/null; echo $?)" = 255 ]
