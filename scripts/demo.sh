#!/usr/bin/env bash
# Installs what is missing, builds both executables and shows a tunnel at work:
# a local tinyproxy on 127.0.0.1 and a small web server behind it.
# With PROXYHOST PROXYPORT DESTHOST DESTPORT [AUTHFILE] it opens that tunnel instead,
# on this terminal's standard input and output.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
if (($# > 0)); then
  exec build/quorvel "$@"
fi
python3 scripts/demo.py build/quorvel build/quorvel-i386
