#!/usr/bin/env bash
# Installs, from Debian's packages, what building and testing quorvel needs.
set -euo pipefail

packages=(
  cmake make g++ g++-12-multilib lib32stdc++-12-dev libc6-dev-i386 googletest libgtest-dev
  python3 file binutils
  tinyproxy squid apache2-bin apache2-utils openssh-server openssh-client git rsync
  clang libclang-rt-14-dev valgrind strace gdb groff-base mandoc
  dpkg-dev lintian man-db
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
