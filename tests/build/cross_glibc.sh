#!/bin/sh
# cross_glibc.sh BUILD_DIR TRIPLET [GLIBC_ROOT ARCH]
# A cross build links Debian's glibc of its architecture, not the cross compiler's
# older copy (libc6-dev-ARCH-cross in /usr/TRIPLET): the start files and libc.a that
# the linker took into the executable (link_trace.sh) are from /usr/lib/TRIPLET,
# multiarch's libc6-dev:ARCH, at the version of the x86 build's libc6-dev. With
# GLIBC_ROOT (armel, s390x: cmake/fetch_glibc.sh), they are from the glibc unpacked
# there instead, at the version Debian's package lists have now for ARCH (a point
# release behind x86's, which the line says). A missing dpkg-query or apt-cache skips
# the version check (status 77), and fails it under CI=true.
dir=$1 triplet=$2 root=${3:-} arch=${4:-} here=$(dirname "$0")
files=$(sh "$here/link_trace.sh" "$dir" quorvel) || exit 1
lib=$root/usr/lib/$triplet
failed=0
fail() { echo "$*"; failed=1; }
for f in crti.o crtn.o libc.a; do
  printf '%s\n' "$files" | grep -qx "$lib/$f" || fail "$lib/$f not linked in"
done
printf '%s\n' "$files" | grep -Eqx "$lib/r?crt1\.o" || fail "no start file from $lib"
cross=$(printf '%s\n' "$files" | grep "^/usr/$triplet/") && fail "from the cross compiler's glibc:" "$cross"
if [ -n "$root" ]; then
  other=$(printf '%s\n' "$files" | grep "^/usr/lib/$triplet/") && fail "from the machine's multiarch glibc:" "$other"
fi
. "${0%/*}/../lib/need_tool.sh"
need_tool dpkg-query
x86=$(dpkg-query -W -f='${Version}' libc6-dev:amd64) || exit 1
if [ -z "$root" ]; then
  owner=$(dpkg-query -S "$lib/libc.a" | cut -d: -f1,2) || exit 1
  version=$(dpkg-query -W -f='${Version}' "$owner") || exit 1
  [ "$version" = "$x86" ] || fail "$owner is at $version, the x86 build's libc6-dev at $x86"
  [ "$failed" = 0 ] && echo "$dir/quorvel: start files and libc.a of $owner $version"
else
  need_tool apt-cache
  owner=libc6-dev:$arch
  version=$(sed -n 's/^glibc (= \(.*\))$/\1/p' "$root/.debs/libc6-dev.source")
  newest=$(apt-cache show --no-all-versions "$owner" | sed -n 's/^Version: //p')
  [ -n "$version" ] && [ "$version" = "$newest" ] \
    || fail "$root holds $owner ${version:-of no version}, Debian's lists have ${newest:-none}"
  [ "$failed" = 0 ] && echo "$dir/quorvel: start files and libc.a of $owner $version," \
                            "unpacked into $root (the x86 build's libc6-dev: $x86)"
fi
exit $failed
