#!/usr/bin/env bash
# Installs what is missing, builds every executable (scripts/build.sh) and shows a
# tunnel at work through the x86-64 and i386 ones, which an x86-64 machine runs natively:
# a local tinyproxy on 127.0.0.1 and a small web server behind it.
# With PROXYHOST PROXYPORT DESTHOST DESTPORT [AUTHFILE] it opens that tunnel instead,
# on this terminal's standard input and output.
set -euo pipefail
# No cd before the tunnel: a relative AUTHFILE is the caller's, in the caller's directory.
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/build_dirs.sh"
bash "$root/scripts/deps.sh"
bash "$root/scripts/build.sh"
build=$BUILD_DIR
[[ $build = /* ]] || build=$root/$build
if (($# > 0)); then
  exec "$build/quorvel" "$@"
fi
cd "$root"
exec python3 scripts/demo.py "$build/quorvel" "$build/quorvel-i386"
