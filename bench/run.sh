#!/usr/bin/env bash
# The benchmark in one command: installs the peer clients, builds quorvel (Release) and
# the benchmark's own proxy and destination, and runs bench.py. Extra arguments go to
# bench.py (for example --size 512 --rounds 3). Results land in $BUILD_DIR/bench/ (default build/bench/).
#   bash bench/run.sh --jobs interactive,many --rounds 1     only the small-exchange
#       latency and the many-tunnels job (about a minute)
#   bash bench/run.sh --quorvel PATH ...     measures another quorvel executable (the
#       last --quorvel given wins); the one in $BUILD_DIR/ is still built
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build_dirs.sh

peers=(ncat socat netcat-openbsd connect-proxy strace)
missing=()
for p in "${peers[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq || echo "note: apt-get update failed"
  for p in "${missing[@]}"; do
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$p" \
      || echo "note: could not install $p; it is skipped"
  done
fi

cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
if grep -q '^QUORVEL_SANITIZE:BOOL=ON' "$BUILD_DIR/CMakeCache.txt"; then
  echo "$BUILD_DIR/ is a sanitizer build; configure it without QUORVEL_SANITIZE first" >&2
  exit 1
fi
cmake --build "$BUILD_DIR" -j"$(nproc)" --target quorvel benchd

scratch=$BUILD_DIR/bench
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch=/dev/shm
python3 bench/bench.py --quorvel "$BUILD_DIR/quorvel" --benchd "$BUILD_DIR/bench/benchd" \
  --out "$BUILD_DIR/bench" --scratch "$scratch" "$@"
