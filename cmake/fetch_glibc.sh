#!/bin/sh
# fetch_glibc.sh ARCH ROOT
# Debian's glibc of ARCH (libc6-dev, libc6, and the kernel's headers, linux-libc-dev),
# fetched with apt-get download and unpacked into ROOT, never installed: for the
# architectures whose glibc multiarch can't install beside this machine's (armel,
# s390x: Debian 12's security archive no longer carries them, so their libc6 is a
# point release behind the machine's, and dpkg refuses two versions of one
# Multi-Arch: same package). cmake/debian-cross.cmake builds against ROOT.
#
# ROOT/.debs/PACKAGE.source holds "SOURCE (= VERSION)" of each package and
# ROOT/.debs/PACKAGE.files its file list, for Built-Using (scripts/package.sh) and
# tests/build/cross_glibc.sh. ROOT appears whole or not at all.
set -eu
arch=$1 root=$2
packages="libc6-dev libc6 linux-libc-dev"
mkdir -p "$(dirname "$root")"
work=$(mktemp -d "$root.fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
download() {
  (cd "$work" && for p in $packages; do echo "$p:$arch"; done \
    | xargs apt-get -o DPkg::Lock::Timeout=600 -q download >"$work/log" 2>&1)
}
if ! download; then
  # Lists older than the archive's pool: refreshed once (as root), then tried again.
  [ "$(id -u)" -ne 0 ] || apt-get -o DPkg::Lock::Timeout=600 -qq update >/dev/null 2>&1 || true
  download || { cat "$work/log" >&2; echo "fetch_glibc.sh: apt-get download failed for $arch" \
                  "(is $arch added to dpkg? bash scripts/deps.sh does it)" >&2; exit 1; }
fi
mkdir "$work/root" "$work/root/.debs"
for deb in "$work"/*.deb; do
  name=$(dpkg-deb -f "$deb" Package)
  dpkg-deb -x "$deb" "$work/root"
  dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -n 's|^\./|/|p' >"$work/root/.debs/$name.files"
  # Source: "glibc", or "linux (6.1.176-1)" when the source's version differs.
  dpkg-deb -f "$deb" Source Version | awk -v pkg="$name" '
    /^Source:/ { src = $2; if ($3 != "") { ver = $3; gsub(/[()]/, "", ver) } }
    /^Version:/ { if (ver == "") ver = $2 }
    END { if (src == "") src = pkg; printf "%s (= %s)\n", src, ver }' >"$work/root/.debs/$name.source"
done
rm -rf "$root"
mv "$work/root" "$root"
