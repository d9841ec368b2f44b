#!/bin/sh
# cross_glibc.sh BUILD_DIR TRIPLET
# A cross build links Debian's multiarch glibc (libc6-dev:ARCH in /usr/lib/TRIPLET),
# the one the x86 executables get, not the cross compiler's older copy
# (libc6-dev-ARCH-cross in /usr/TRIPLET): the start files and libc.a that the linker
# took into the executable (link_trace.sh) are the former's, and that package is at
# the version of the x86 build's libc6-dev. A missing dpkg-query skips the version
# check (status 77), and fails it under CI=true.
dir=$1 triplet=$2 here=$(dirname "$0")
files=$(sh "$here/link_trace.sh" "$dir" quorvel) || exit 1
failed=0
fail() { echo "$*"; failed=1; }
for f in crti.o crtn.o libc.a; do
  printf '%s\n' "$files" | grep -qx "/usr/lib/$triplet/$f" || fail "/usr/lib/$triplet/$f not linked in"
done
printf '%s\n' "$files" | grep -Eqx "/usr/lib/$triplet/r?crt1\.o" || fail "no start file from /usr/lib/$triplet"
cross=$(printf '%s\n' "$files" | grep "^/usr/$triplet/") && fail "from the cross compiler's glibc:" "$cross"
. "${0%/*}/../lib/need_tool.sh"
need_tool dpkg-query
owner=$(dpkg-query -S "/usr/lib/$triplet/libc.a" | cut -d: -f1,2) || exit 1
version=$(dpkg-query -W -f='${Version}' "$owner") && x86=$(dpkg-query -W -f='${Version}' libc6-dev:amd64) \
  || exit 1
[ "$version" = "$x86" ] || fail "$owner is at $version, the x86 build's libc6-dev at $x86"
[ "$failed" = 0 ] && echo "$dir/quorvel: start files and libc.a of $owner $version"
exit $failed
