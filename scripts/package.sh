#!/usr/bin/env bash
# Builds the Debian packages quorvel_<version>_amd64.deb (from build/quorvel) and
# quorvel_<version>_i386.deb (from build/quorvel-i386) into build/packages/, or into
# the directory given as the first argument. The version comes from project() in
# CMakeLists.txt; the files come from `cmake --install`, staged once per package.
set -euo pipefail
cd "$(dirname "$0")/.."
umask 022
root=$PWD
out=$(realpath -m "${1:-build/packages}")
debian=$root/packaging/debian

bash scripts/build.sh >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)
[ -n "$version" ] || { echo "package.sh: no project version in build/CMakeCache.txt" >&2; exit 1; }
[ -x build/quorvel-i386 ] || { echo "package.sh: build/quorvel-i386 missing (QUORVEL_I386=OFF?)" >&2; exit 1; }
changelog_version=$(dpkg-parsechangelog -l "$debian/changelog" -S Version)
if [ "$changelog_version" != "$version" ]; then
  echo "package.sh: packaging/debian/changelog is at $changelog_version, the project at $version" >&2
  exit 1
fi
# Every file in the packages gets the time of the latest changelog entry.
SOURCE_DATE_EPOCH=$(date -d "$(dpkg-parsechangelog -l "$debian/changelog" -S Date)" +%s)
export SOURCE_DATE_EPOCH
# The executables hold static copies of glibc and libstdc++.
built_using=$(dpkg-query -W -f='${source:Package} (= ${source:Version}), ' \
                       libc6-dev libstdc++-12-dev | sed 's/, $//')

stage=$root/build/packages/stage
rm -rf "$stage" && mkdir -p "$stage" "$out"
DESTDIR=$stage/install cmake --install build --prefix /usr --strip >/dev/null

# package ARCH EXECUTABLE ELF-MACHINE
package() {
  local arch=$1 exe=$2 machine=$3 dir=$stage/$1
  local doc=$dir/usr/share/doc/quorvel
  if ! readelf -h "$stage/install/usr/bin/$exe" | grep -q "Machine: *$machine\$"; then
    echo "package.sh: $exe is not an $machine executable" >&2; exit 1
  fi
  install -d "$dir/DEBIAN" "$dir/usr/bin" "$dir/usr/share/man/man1" "$doc" \
             "$dir/usr/share/lintian/overrides"
  install -m 755 "$stage/install/usr/bin/$exe" "$dir/usr/bin/quorvel"
  # What dh_strip removes beyond `cmake --install --strip`.
  objcopy --remove-section=.comment --remove-section=.note "$dir/usr/bin/quorvel"
  gzip -9n < "$stage/install/usr/share/man/man1/quorvel.1" > "$dir/usr/share/man/man1/quorvel.1.gz"
  install -m 644 "$debian/copyright" "$doc/copyright"
  gzip -9n < "$debian/changelog" > "$doc/changelog.gz"
  # lintian reads the overrides from the package; their comments give the reasons.
  install -m 644 "$debian/lintian-overrides" "$dir/usr/share/lintian/overrides/quorvel"
  (cd "$dir" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) > "$dir/DEBIAN/md5sums"
  sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" \
      -e "s/@INSTALLED_SIZE@/$(du -sk --exclude=DEBIAN "$dir" | cut -f1)/" \
      -e "s/@BUILT_USING@/$built_using/" \
      "$debian/control.in" > "$dir/DEBIAN/control"
  find "$dir" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  dpkg-deb --build --root-owner-group "$dir" "$out/quorvel_${version}_${arch}.deb" >/dev/null
  echo "$out/quorvel_${version}_${arch}.deb"
}

package amd64 quorvel "Advanced Micro Devices X86-64"
package i386 quorvel-i386 "Intel 80386"
