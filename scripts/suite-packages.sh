#!/usr/bin/env bash
# The Debian packages: built with scripts/package.sh, checked with lintian and
# dpkg-deb; as root the amd64 package is also installed with apt-get, tried from PATH
# and with man, and removed again (also when a check fails). Tests never run the
# installed /usr/bin/quorvel: they are given the build's executables by path, and
# scripts/test.sh runs this suite alone, after ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
failed=()
step() { echo "== packages: $*"; }
check() {  # check WHAT COMMAND...: runs the command, records a failure under WHAT
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failed+=("$what"); fi
}
skip() { echo "skipped: $*"; }
need() {  # a missing tool skips the suite, or fails it under CI
  command -v "$1" >/dev/null && return 0
  [ "${CI:-}" = true ] && { echo "FAILED: $1 not installed"; exit 1; }
  skip "$1 not installed"; exit 0
}
need dpkg-deb
need lintian

out=$(mktemp -d /tmp/quorvel-packages.XXXXXX)
installed=""
cleanup() {
  if [ -n "$installed" ]; then
    step "removing the package again"
    DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq --purge quorvel >/dev/null \
      || echo "FAILED: apt-get remove quorvel"
  fi
  rm -rf "$out"
}
trap cleanup EXIT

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

step "installing the amd64 package"
skip "installing the i386 package: it needs \`dpkg --add-architecture i386\` on this machine"
if [ "$(id -u)" -ne 0 ]; then
  skip "installing the amd64 package: needs root (apt-get install)"
elif dpkg-query -W -f='${Status}' quorvel 2>/dev/null | grep -q "install ok installed" \
     || [ -e /usr/bin/quorvel ]; then
  echo "FAILED: quorvel is installed on this machine already; not touching it"
  failed+=("install")
else
  installed=yes  # from here on the trap removes it, whatever happens
  if DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$amd64" >/dev/null; then
    installed_usage() {
      local status=0 text
      [ "$(command -v quorvel)" = /usr/bin/quorvel ] || return 1
      text=$(quorvel) || status=$?
      [ "$status" = 255 ] && grep -q '^usage: quorvel <proxyhost>' <<<"$text"
    }
    check "quorvel on PATH prints its usage" installed_usage
    check "man -w quorvel" test "$(man -w quorvel)" = /usr/share/man/man1/quorvel.1.gz
    check "dpkg lists no other files" test "$(dpkg -L quorvel | while read -r f; do
        [ -d "$f" ] || echo ".$f"; done | sort)" = "$expected_files"
  else
    echo "FAILED: apt-get install"; failed+=("install")
  fi
fi

if ((${#failed[@]})); then
  echo "== packages: FAILED: ${failed[*]}"
  exit 1
fi
echo "== packages: all clear"
