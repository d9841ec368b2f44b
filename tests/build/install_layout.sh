#!/bin/sh
# install_layout.sh CMAKE PREFIX BUILD_DIR [FILE...]
# What `cmake --install` puts under a prefix: the executable and the manual page, and
# each further FILE (bin/quorvel-i386 in the x86 build).
cmake=$1 prefix=$2 build=$3
shift 3
rm -rf "$prefix" && "$cmake" --install "$build" --prefix "$prefix" >/dev/null || exit 1
for f in bin/quorvel share/man/man1/quorvel.1 "$@"; do
  [ -n "$f" ] || continue  # an empty argument: no further file in this build
  [ -f "$prefix/$f" ] || { echo "missing $f"; exit 1; }
done
[ -x "$prefix/bin/quorvel" ] || { echo "bin/quorvel not executable"; exit 1; }
