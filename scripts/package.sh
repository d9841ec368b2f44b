#!/usr/bin/env bash
# Builds the Debian packages quorvel_<version>_<arch>.deb for amd64 and i386 (from
# $BUILD_DIR/quorvel and $BUILD_DIR/quorvel-i386) and each cross-built architecture
# (from $BUILD_DIR-ARCH/quorvel) into $BUILD_DIR/packages/, or into the directory
# given as the first argument (scripts/build_dirs.sh, architectures). The
# version comes from project() in CMakeLists.txt; the files come from `cmake
# --install` of each build, staged once per package; Built-Using names the source
# packages of the libraries the linker took into each executable.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build_dirs.sh
umask 022
root=$PWD
out=$(realpath -m "${1:-$BUILD_DIR/packages}")
debian=$root/packaging/debian

bash scripts/build.sh >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD_DIR/CMakeCache.txt")
[ -n "$version" ] || { echo "package.sh: no project version in $BUILD_DIR/CMakeCache.txt" >&2; exit 1; }
changelog_version=$(dpkg-parsechangelog -l "$debian/changelog" -S Version)
if [ "$changelog_version" != "$version" ]; then
  echo "package.sh: packaging/debian/changelog is at $changelog_version, the project at $version" >&2
  exit 1
fi
# Every file in the packages gets the time of the latest changelog entry.
SOURCE_DATE_EPOCH=$(date -d "$(dpkg-parsechangelog -l "$debian/changelog" -S Date)" +%s)
export SOURCE_DATE_EPOCH

stage=$root/$BUILD_DIR/packages/stage
rm -rf "$stage" && mkdir -p "$stage" "$out"

# built_using BUILD_DIR TARGET ARCH: "source (= version), ..." of the packages that hold
# the files the linker took into TARGET (glibc's start files and libc.a, libstdc++.a,
# libgcc.a), from the link's trace: never a library that did not go in. A glibc
# unpacked into the build directory (armel, s390x: cmake/fetch_glibc.sh) names its
# packages in BUILD_DIR/glibc-ARCH/.debs/; the rest are the machine's, for dpkg-query.
built_using() {
  local traced glibc installed unpacked="" f owners
  glibc=$(realpath "$1")/glibc-$3
  traced=$(sh tests/build/link_trace.sh "$1" "$2") || return 1
  installed=$(printf '%s\n' "$traced" | grep -v "^$root/")
  for f in $(printf '%s\n' "$traced" | grep "^$glibc/"); do
    unpacked+=$(grep -lx "${f#"$glibc"}" "$glibc"/.debs/*.files | sed 's/\.files$/.source/' | xargs cat)$'\n'
  done
  # dpkg-query -S prints "package[, package...]: path".
  owners=$(printf '%s\n' "$installed" | xargs dpkg-query -S | sed -e 's/: \/.*$//' -e 's/, /\n/g' | sort -u) \
    || return 1
  # shellcheck disable=SC2016 # dpkg-query's format, not the shell's
  { printf '%s\n' "$owners" | xargs dpkg-query -W -f='${source:Package} (= ${source:Version})\n'
    printf '%s' "$unpacked"; } | grep . | sort -u | paste -sd, | sed 's/,/, /g'
}

# package ARCH BUILD_DIR EXECUTABLE ELF-MACHINE
package() {
  local arch=$1 build=$2 exe=$3 machine=$4 dir=$stage/$1 install=$stage/install-$1
  local doc=$dir/usr/share/doc/quorvel objcopy using
  [ -x "$build/$exe" ] || { echo "package.sh: $build/$exe missing" >&2; exit 1; }
  DESTDIR=$install cmake --install "$build" --prefix /usr --strip >/dev/null
  if ! grep -q "Machine: *$machine\$" <<<"$(readelf -h "$install/usr/bin/$exe")"; then
    echo "package.sh: $exe is not an $machine executable" >&2; exit 1
  fi
  objcopy=$(sed -n 's/^CMAKE_OBJCOPY:FILEPATH=//p' "$build/CMakeCache.txt")
  install -d "$dir/DEBIAN" "$dir/usr/bin" "$dir/usr/share/man/man1" "$doc" \
             "$dir/usr/share/lintian/overrides"
  install -m 755 "$install/usr/bin/$exe" "$dir/usr/bin/quorvel"
  # What dh_strip removes beyond `cmake --install --strip`.
  "${objcopy:-objcopy}" --remove-section=.comment --remove-section=.note "$dir/usr/bin/quorvel"
  gzip -9n < "$install/usr/share/man/man1/quorvel.1" > "$dir/usr/share/man/man1/quorvel.1.gz"
  install -m 644 "$debian/copyright" "$doc/copyright"
  gzip -9n < "$debian/changelog" > "$doc/changelog.gz"
  # lintian reads the overrides from the package; their comments give the reasons.
  install -m 644 "$debian/lintian-overrides" "$dir/usr/share/lintian/overrides/quorvel"
  (cd "$dir" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) > "$dir/DEBIAN/md5sums"
  using=$(built_using "$build" "$exe" "$arch") || using=""
  [ -n "$using" ] \
    || { echo "package.sh: no Built-Using for $build/$exe" >&2; exit 1; }
  # A package's own maintainer script (packaging/debian/preinst.ARCH), if it has one.
  if [ -f "$debian/preinst.$arch" ]; then
    sed "s/@VERSION@/$version/" "$debian/preinst.$arch" > "$dir/DEBIAN/preinst"
    chmod 755 "$dir/DEBIAN/preinst"
  fi
  sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" \
      -e "s/@INSTALLED_SIZE@/$(du -sk --exclude=DEBIAN "$dir" | cut -f1)/" \
      -e "s/@BUILT_USING@/$using/" \
      "$debian/control.in" > "$dir/DEBIAN/control"
  find "$dir" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  dpkg-deb --build --root-owner-group "$dir" "$out/quorvel_${version}_${arch}.deb" >/dev/null
  echo "$out/quorvel_${version}_${arch}.deb"
}

while read -r arch build exe _ machine; do
  package "$arch" "$build" "$exe" "$machine"
done < <(architectures)
