#!/usr/bin/env bash
# Installs what is missing, builds both executables and shows a tunnel at work:
# a local tinyproxy on 127.0.0.1 and a small web server behind it.
# With PROXYHOST PROXYPORT DESTHOST DESTPORT [AUTHFILE] it opens that tunnel instead,
# on this terminal's standard input and output.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build_dirs.sh
bash scripts/deps.sh
bash scripts/build.sh
if (($# > 0)); then
  exec "$BUILD_DIR/quorvel" "$@"
fi
python3 scripts/demo.py "$BUILD_DIR/quorvel" "$BUILD_DIR/quorvel-i386"
