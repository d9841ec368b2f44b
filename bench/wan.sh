#!/usr/bin/env bash
# quorvel against the previous release's executable over a path with 50 ms of round
# trip (bench/wan.py says what it measures). Run as root: it makes three network
# namespaces of its own (client, server, and the wire between them), links client and
# server through two bridges, a vde_switch hub and a wirefilter that delays each
# direction by half the round trip (this kernel has no netem), runs the rounds, then
# ends every process it started there by its PID and removes the namespaces. Installs
# vde-switch and vde-wirefilter from Debian's packages when they are missing (asking
# apt-get -s first; it stops if anything would be removed). Extra arguments go to
# wan.py (--size 64 --rounds 5, say). Run bench/run.sh once first: it builds benchd and
# the previous release.
#   bash bench/wan.sh [--rtt-ms 50] [wan.py options]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build_dirs.sh

rtt_ms=50
if [ "${1:-}" = --rtt-ms ]; then
  rtt_ms=$2
  shift 2
fi
[ "$(id -u)" -eq 0 ] || { echo "wan.sh: needs root (network namespaces)" >&2; exit 1; }

missing=()
for p in vde-switch vde-wirefilter; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if apt-get -s install --no-install-recommends "${missing[@]}" | grep -q '^Remv'; then
    echo "wan.sh: installing ${missing[*]} would remove packages; install them by hand" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "${missing[@]}"
fi

benchd=$BUILD_DIR/bench/benchd
previous=$BUILD_DIR/bench/previous/build/quorvel
for f in "$BUILD_DIR/quorvel" "$benchd" "$previous"; do
  [ -x "$f" ] || { echo "wan.sh: no $f (bash bench/run.sh --quick builds it)" >&2; exit 1; }
done

tag=qv$$
wire=${tag}w client=${tag}c server=${tag}s
dir=$(mktemp -d "/tmp/quorvel-wan.XXXXXX")
teardown() {
  for ns in "$wire" "$client" "$server"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
  done
  for ns in "$wire" "$client" "$server"; do
    for _ in $(seq 50); do [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break; sleep 0.1; done
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$dir"
}
trap teardown EXIT

for ns in "$wire" "$client" "$server"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
ip link add cA netns "$client" type veth peer name wC netns "$wire"
ip link add sA netns "$server" type veth peer name wS netns "$wire"
ip -n "$client" addr add 10.77.0.1/24 dev cA
ip -n "$server" addr add 10.77.0.2/24 dev sA
ip -n "$client" link set cA up
ip -n "$server" link set sA up
ip -n "$wire" link add brC type bridge
ip -n "$wire" link add brS type bridge
ip -n "$wire" tuntap add dev tapA mode tap
ip -n "$wire" tuntap add dev tapB mode tap
ip -n "$wire" link set wC master brC
ip -n "$wire" link set tapA master brC
ip -n "$wire" link set wS master brS
ip -n "$wire" link set tapB master brS
for l in brC brS wC wS tapA tapB; do ip -n "$wire" link set "$l" up; done
ip netns exec "$wire" vde_switch --daemon --hub --tap tapA --sock "$dir/switch" \
  </dev/null >"$dir/switch.log" 2>&1
ip netns exec "$wire" setsid -f sh -c \
  "sleep infinity | wirefilter -v $dir/switch:tap://tapB -d $((rtt_ms / 2))" \
  </dev/null >"$dir/wirefilter.log" 2>&1

echo "$(date -u '+%F %H:%M') UTC; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg);" \
  "round trip ${rtt_ms} ms through wirefilter"
ip netns exec "$client" python3 bench/wan.py --benchd "$benchd" --server 10.77.0.2 \
  --server-ns "$server" --out "$BUILD_DIR/bench" "$@" \
  quorvel="$BUILD_DIR/quorvel" previous="$previous"
