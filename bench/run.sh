#!/usr/bin/env bash
# The benchmark in one command: installs the peer clients, builds quorvel (Release) and
# the benchmark's own proxy and destination, and runs bench.py. Extra arguments go to
# bench.py (for example --size 512 --rounds 3). Results land in $BUILD_DIR/bench/ (default build/bench/).
# quorvel is measured against the reference client (bench/reference_client.cpp) and the
# previous release's executable (commit 868c228, built here into $BUILD_DIR/bench/previous/)
# in interleaved rounds, 7 by default, each round's ratios printed as it ends.
#   bash bench/run.sh --quick     64 MiB transfers against those two only (about a minute)
#   bash bench/run.sh --jobs interactive,many --rounds 1     only the small-exchange
#       latency and the many-tunnels job (about a minute)
#   bash bench/run.sh --quorvel PATH ...     measures another quorvel executable (the
#       last --quorvel given wins); the one in $BUILD_DIR/ is still built
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build_dirs.sh

peers=(ncat socat netcat-openbsd connect-proxy strace)
[[ " $* " != *" --quick "* ]] || peers=(strace) # the quick run measures no other client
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
cmake --build "$BUILD_DIR" -j6 --target quorvel benchd reference_client startup

# The previous release's executable, built once from its commit into the benchmark's
# own directory; without git or the commit, its column is left out.
previous_commit=868c228
previous=$BUILD_DIR/bench/previous
if [ ! -x "$previous/build/quorvel" ] && git cat-file -e "$previous_commit^{commit}" 2>/dev/null; then
  rm -rf "$previous" && mkdir -p "$previous/src"
  git archive "$previous_commit" | tar -x -C "$previous/src"
  cmake -S "$previous/src" -B "$previous/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$previous/build" -j6 --target quorvel >/dev/null 2>&1 \
    || echo "note: the previous release ($previous_commit) did not build; it is skipped"
fi

scratch=$BUILD_DIR/bench
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch=/dev/shm
python3 bench/bench.py --quorvel "$BUILD_DIR/quorvel" --benchd "$BUILD_DIR/bench/benchd" \
  --reference "$BUILD_DIR/bench/reference_client" --previous "$previous/build/quorvel" \
  --startup "$BUILD_DIR/bench/startup" \
  --out "$BUILD_DIR/bench" --scratch "$scratch" "$@"
