#!/usr/bin/env bash
# The Debian packages: built with scripts/package.sh, checked with lintian and
# dpkg-deb; as root each package is also installed with dpkg into a throwaway root
# (dpkg --root, with a package database of its own there), run from there, its manual
# page found there with man -w and its file list read from that database. The system's packages are
# never touched: the suite checks that their state is the same before and after. Tests
# never run an installed quorvel: they are given the build's executables by path.
set -euo pipefail
cd "$(dirname "$0")/.."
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

# Under build/: a run that is killed leaves nothing outside the build directory.
mkdir -p build
out=$(mktemp -d "$PWD/build/packages-check.XXXXXX")
trap 'rm -rf "$out"' EXIT
# lintian leaves temporary files of its own behind (mldbm-elf-*): in here, they go too.
mkdir "$out/tmp"
export TMPDIR=$out/tmp
system_state() { dpkg-query -W -f='${db:Status-Abbrev} ${Version}\n' quorvel 2>&1 || true; }
system_before=$(system_state)

step "building"
bash scripts/package.sh "$out" >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)
amd64=$out/quorvel_${version}_amd64.deb
i386=$out/quorvel_${version}_i386.deb

# Warnings fail too: the ones that remain are overridden in
# packaging/debian/lintian-overrides, each with its reason.
step "lintian"
lintian_clean() { lintian --fail-on error,warning --pedantic "$1" 2>&1 | grep -v 'root privileges'; return "${PIPESTATUS[0]}"; }
check "lintian amd64" lintian_clean "$amd64"
check "lintian i386" lintian_clean "$i386"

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
  readelf -h "$dir/usr/bin/quorvel" | grep -q "Class: *$class" \
    && zcat "$dir/usr/share/man/man1/quorvel.1.gz" | grep -q "^\.TH QUORVEL 1 .*\"quorvel $version\""
}
# The executable from the package prints its usage, with the version, and ends with 255.
package_usage() {
  local exe=$out/extract-$(basename "$1")/usr/bin/quorvel status=0 text
  text=$("$exe") || status=$?
  [ "$status" = 255 ] && [ "$(head -1 <<<"$text")" = "quorvel $version (quorvel@example.org)" ]
}
check "amd64 fields, no Depends" package_fields "$amd64" amd64
check "i386 fields, no Depends" package_fields "$i386" i386
check "amd64 files" package_files "$amd64" ELF64
check "i386 files" package_files "$i386" ELF32
check "amd64 executable's usage" package_usage "$amd64"
check "i386 executable's usage" package_usage "$i386"

# install_in_root DEB ARCH: into a root of its own, with a package database of its own
# (for i386 that database gets the architecture added; the system's does not).
install_in_root() {
  local deb=$1 arch=$2 root=$out/root-$2
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  : > "$root/var/lib/dpkg/status"
  [ "$arch" = amd64 ] || dpkg --root="$root" --add-architecture "$arch"
  if ! dpkg --root="$root" --log=/dev/null -i "$deb" >"$out/dpkg-$arch.log" 2>&1; then
    cat "$out/dpkg-$arch.log"; return 1
  fi
  local status=0 text
  text=$("$root/usr/bin/quorvel") || status=$?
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
  check "amd64 installed: usage, man -w, dpkg -L" install_in_root "$amd64" amd64
  check "i386 installed: usage, man -w, dpkg -L" install_in_root "$i386" i386
fi
check "the system's package database is as it was" test "$(system_state)" = "$system_before"

if ((${#failed[@]})); then
  echo "== packages: FAILED: ${failed[*]}"
  exit 1
fi
echo "== packages: all clear"
