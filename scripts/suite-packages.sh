#!/usr/bin/env bash
# The Debian packages: built with scripts/package.sh, checked with lintian and
# dpkg-deb; as root each package is also installed with dpkg into a throwaway root
# (dpkg --root, with a package database of its own there), run from there, its manual
# page found there with man -w and its file list read from that database. The system's packages are
# never touched: the suite checks that their state is the same before and after. Tests
# never run an installed quorvel: they are given the build's executables by path. The
# cross-built executables run through qemu-user (QUORVEL_EMULATOR's qemu-*-static).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build_dirs.sh
failed=()
step() { echo "== packages: $*"; }
check() {  # check WHAT COMMAND...: runs the command, records a failure under WHAT
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failed+=("$what"); fi
}
skip() { echo "skipped: $*"; }
# A missing tool skips the suite (status 0 for scripts/test.sh), or fails it under CI.
skip_status=0
. tests/lib/need_tool.sh
need_tool dpkg-deb lintian dpkg

# Under $BUILD_DIR/: a run that is killed leaves nothing outside the build directory.
mkdir -p "$BUILD_DIR"
out=$(mktemp -d "$PWD/$BUILD_DIR/packages-check.XXXXXX")
trap 'rm -rf "$out"' EXIT
# lintian leaves temporary files of its own behind (mldbm-elf-*): in here, they go too.
mkdir "$out/tmp"
export TMPDIR=$out/tmp
system_state() { dpkg-query -W -f='${db:Status-Abbrev} ${Version}\n' quorvel 2>&1 || true; }
system_before=$(system_state)

step "building"
bash scripts/package.sh "$out" >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD_DIR/CMakeCache.txt")
deb() { echo "$out/quorvel_${version}_$1.deb"; }

# The packaging adds nothing of its own time or order: made again from the same builds,
# every package is the same to the byte.
step "made again"
same_again() {
  mkdir "$out/again"
  bash scripts/package.sh "$out/again" >/dev/null
  (cd "$out" && sha256sum ./*.deb) | sed 's| \./| ./again/|' | (cd "$out" && sha256sum -c --quiet -)
}
check "the packages made twice are the same" same_again

# Warnings fail too: the ones that remain are overridden in
# packaging/debian/lintian-overrides, each with its reason.
step "lintian"
lintian_clean() { lintian --fail-on error,warning --pedantic "$1" 2>&1 | grep -v 'root privileges'; return "${PIPESTATUS[0]}"; }
while read -r arch _; do
  check "lintian $arch" lintian_clean "$(deb "$arch")"
done < <(architectures)

step "dpkg-deb --info and --contents"
expected_files="./usr/bin/quorvel
./usr/share/doc/quorvel/changelog.gz
./usr/share/doc/quorvel/copyright
./usr/share/lintian/overrides/quorvel
./usr/share/man/man1/quorvel.1.gz"
package_fields() {  # package_fields DEB ARCH
  local deb=$1 arch=$2
  [ "$(dpkg-deb --field "$deb" Package Version Architecture)" = \
    "$(printf 'Package: quorvel\nVersion: %s\nArchitecture: %s' "$version" "$arch")" ] \
    && [ -z "$(dpkg-deb --field "$deb" Depends Pre-Depends Recommends)" ] \
    && dpkg-deb --info "$deb" >/dev/null
}
package_files() {  # package_files DEB ELF-CLASS: the file list, the ELF class, the page
  local deb=$1 class=$2 dir=$out/extract-$(basename "$1")
  [ "$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)" = "$expected_files" ] \
    || { dpkg-deb --contents "$deb"; return 1; }
  dpkg-deb -x "$deb" "$dir"
  # Read whole before grep: grep -q's early exit would fail the pipe (pipefail).
  local header page
  header=$(readelf -h "$dir/usr/bin/quorvel") && page=$(zcat "$dir/usr/share/man/man1/quorvel.1.gz") \
    && grep -q "Class: *$class" <<<"$header" && grep -q "^\.TH QUORVEL 1 .*\"quorvel $version\"" <<<"$page"
}
# run_exe BUILD_DIR EXECUTABLE...: runs it as that build's tests do, through the
# qemu-user that a cross build's toolchain file found (none in the x86 build).
run_exe() {
  local emulator
  emulator=$(sed -n 's/^QUORVEL_EMULATOR_PATH:FILEPATH=//p' "$1/CMakeCache.txt")
  shift
  ${emulator:+"$emulator"} "$@"
}
# package_usage DEB BUILD_DIR: the executable from the package prints its usage, with
# the version, and ends with 255.
package_usage() {
  local exe=$out/extract-$(basename "$1")/usr/bin/quorvel status=0 text
  text=$(run_exe "$2" "$exe") || status=$?
  [ "$status" = 255 ] && [ "$(head -1 <<<"$text")" = "quorvel $version (quorvel@example.org)" ]
}
while read -r arch build _ class _; do
  check "$arch fields, no Depends" package_fields "$(deb "$arch")" "$arch"
  check "$arch files" package_files "$(deb "$arch")" "$class"
  check "$arch executable's usage" package_usage "$(deb "$arch")" "$build"
done < <(architectures)

# armhf_refuses MACHINE STATUS: the armhf package's preinst, run where uname -m says
# MACHINE, ends with STATUS, and when it refuses, says so in one line naming the armel
# package.
armhf_refuses() {
  local dir=$out/preinst-$1 status=0 text
  mkdir -p "$dir/bin"
  dpkg-deb -e "$(deb armhf)" "$dir/control"
  printf '#!/bin/sh\necho %s\n' "$1" > "$dir/bin/uname"
  chmod 755 "$dir/bin/uname"
  text=$(PATH=$dir/bin:$PATH sh "$dir/control/preinst" install 2>&1) || status=$?
  [ "$status" = "$2" ] || { echo "preinst on $1: status $status: $text"; return 1; }
  [ "$2" = 0 ] || [ "$(grep -c "install quorvel_${version}_armel.deb instead" <<<"$text")" = 1 ] \
    || { echo "preinst on $1 said: $text"; return 1; }
}
step "the armhf package on ARM CPUs before ARMv7"
for case in armv6l:1 armv5tel:1 armv7l:0 armv8l:0 aarch64:0; do
  check "armhf preinst on ${case%:*}: status ${case#*:}" armhf_refuses "${case%:*}" "${case#*:}"
done

# install_in_root DEB ARCH BUILD_DIR: into a root of its own, with a package database
# of its own (for another architecture than amd64 that database gets it added; the
# system's does not).
install_in_root() {
  local deb=$1 arch=$2 build=$3 root=$out/root-$2
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  : > "$root/var/lib/dpkg/status"
  [ "$arch" = amd64 ] || dpkg --root="$root" --add-architecture "$arch"
  # The armhf package's preinst runs outside the root, which has no shell of its own.
  if ! dpkg --root="$root" --log=/dev/null --force-script-chrootless -i "$deb" >"$out/dpkg-$arch.log" 2>&1; then
    cat "$out/dpkg-$arch.log"; return 1
  fi
  local status=0 text
  text=$(run_exe "$build" "$root/usr/bin/quorvel") || status=$?
  [ "$status" = 255 ] && grep -q '^usage: quorvel <proxyhost>' <<<"$text" \
    || { echo "$arch: the installed quorvel gave status $status"; return 1; }
  # man -w with the root's manual pages as its only path: where man finds the page.
  [ "$(MANPATH=$root/usr/share/man man -w quorvel)" = "$root/usr/share/man/man1/quorvel.1.gz" ] \
    || { echo "$arch: man -w does not find the page"; return 1; }
  [ "$(dpkg --root="$root" -L quorvel | while read -r f; do
         [ -d "$root$f" ] || echo ".$f"; done | sort)" = "$expected_files" ] \
    || { echo "$arch: dpkg -L lists other files"; dpkg --root="$root" -L quorvel; return 1; }
}

step "installing each package into a throwaway root"
if [ "$(id -u)" -ne 0 ]; then
  skip "installing the packages: needs root (dpkg installs files owned by root)"
else
  while read -r arch build _; do
    check "$arch installed: usage, man -w, dpkg -L" install_in_root "$(deb "$arch")" "$arch" "$build"
  done < <(architectures)
fi
check "the system's package database is as it was" test "$(system_state)" = "$system_before"

if ((${#failed[@]})); then
  echo "== packages: FAILED: ${failed[*]}"
  exit 1
fi
echo "== packages: all clear"
