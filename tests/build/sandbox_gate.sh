#!/bin/sh
# sandbox_gate.sh CMAKE SOURCE_DIR COMPILER...
# Configuring for an architecture without a filter table (each COMPILER, a cross
# compiler given with the flags that make it one, as "aarch64-linux-gnu-g++
# -mbig-endian") stops with one line that names the target and the way out; with
# -DQUORVEL_SANDBOX=OFF it goes on, says so in one line, and leaves the filter's
# table test out of the build (which could not link it). Configured as a cross build
# (CMAKE_SYSTEM_NAME), and only configured: a compiler without the target's libraries
# still configures when try_compile makes libraries.
cmake=$1 source=$2
shift 2
failed=0
fail() { echo "$*"; failed=1; }
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
for compiler in "$@"; do
  cxx=${compiler%% *} flags=${compiler#"$cxx"}
  configure() {
    rm -rf "$dir/b"
    CXX=$cxx CXXFLAGS=$flags "$cmake" -S "$source" -B "$dir/b" -DCMAKE_SYSTEM_NAME=Linux \
      -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY "$@" >"$dir/log" 2>&1
  }
  if configure; then
    fail "$compiler: configured without a table and without QUORVEL_SANDBOX=OFF"
  fi
  lines=$(grep -c '^ *quorvel: no system-call filter table for .*: configure with -DQUORVEL_SANDBOX=OFF to build it unconfined$' "$dir/log")
  [ "$lines" = 1 ] || { fail "$compiler: $lines lines naming the missing table (want 1):"; cat "$dir/log"; }
  if ! configure -DQUORVEL_SANDBOX=OFF; then
    fail "$compiler: -DQUORVEL_SANDBOX=OFF did not configure:"; cat "$dir/log"; continue
  fi
  lines=$(grep -c 'quorvel: built unconfined' "$dir/log")
  [ "$lines" = 1 ] || fail "$compiler: said $lines times that it is built unconfined (want once)"
  ! grep -q 'no system-call filter table' "$dir/log" || fail "$compiler: OFF still named the missing table"
  grep -q '^quorvel:' "$dir/b/Makefile" && ! grep -q '^sandbox_test:' "$dir/b/Makefile" \
    || fail "$compiler: the unconfined build's targets are not quorvel without sandbox_test"
done
[ "$failed" = 0 ] && echo "no table: configuring stops with one line; QUORVEL_SANDBOX=OFF says it once"
exit $failed
