#!/usr/bin/env bash
# Installs, from Debian's packages, what building and testing quorvel needs: for the
# x86 executables, and for the cross-built ones (the cross compilers, Debian's glibc
# of arm64, armhf and ppc64el, which needs them added to dpkg, qemu-user, and the
# qemu-system of each for the VM checks). armel and s390x are added to dpkg too, for
# their package lists only: their glibc is fetched with apt-get download and unpacked
# into the build directory (cmake/debian-cross.cmake says why), never installed.
#
# It removes nothing the user had, with one exception: the cross compilers conflict
# with the metapackages g++-multilib and gcc-multilib, which the i386 build does not
# need (g++-12-multilib serves), and those two give way, with a line saying so. Any
# other package that would go stops the script, naming it, before anything changes.
set -euo pipefail

foreign_architectures=(arm64 armhf ppc64el armel s390x)
packages=(
  cmake make g++ g++-12-multilib lib32stdc++-12-dev libc6-dev-i386 googletest libgtest-dev
  g++-aarch64-linux-gnu g++-arm-linux-gnueabihf libc6-dev:arm64 libc6-dev:armhf
  g++-powerpc64le-linux-gnu libc6-dev:ppc64el g++-arm-linux-gnueabi g++-s390x-linux-gnu
  qemu-user-static qemu-system-arm qemu-system-ppc qemu-system-misc busybox-static
  python3 file binutils
  tinyproxy squid apache2-bin apache2-utils openssh-server openssh-client git rsync
  clang clang-format libclang-rt-14-dev valgrind strace gdb groff-base mandoc
  dpkg-dev lintian man-db
)
may_go=(g++-multilib gcc-multilib)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
apt_get() { DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 "$@"; }

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
unknown=()
for arch in "${foreign_architectures[@]}"; do
  dpkg --print-foreign-architectures | grep -qx "$arch" || unknown+=("$arch")
done
((${#missing[@]} + ${#unknown[@]})) || exit 0

added=0
for arch in "${unknown[@]}"; do
  echo "adding the architecture $arch to dpkg (for its glibc and kernel packages)"
  $sudo dpkg --add-architecture "$arch"
  added=1
done
apt_get update -qq
((${#missing[@]})) || exit 0
echo "installing: ${missing[*]}"

# What the installation would remove, asked first without changing anything.
removals=$(apt_get install -s -y --no-install-recommends "${missing[@]}" | awk '$1 == "Remv" { print $2 }' \
           | sed 's/:.*//' | sort -u)
blocked=()
for p in $removals; do
  if printf '%s\n' "${may_go[@]}" | grep -qx "$p"; then
    echo "deps.sh: removing $p, which conflicts with the cross compilers (g++-12-multilib, kept, serves the i386 build)"
  else
    blocked+=("$p")
  fi
done
if ((${#blocked[@]})); then
  echo "deps.sh: installing ${missing[*]} would remove ${blocked[*]}." >&2
  echo "deps.sh: nothing was installed. Remove those packages yourself if you can do without them" >&2
  echo "deps.sh: (apt-get remove ${blocked[*]}), or build on a machine without them." >&2
  ((added == 0)) || echo "deps.sh: dpkg now also knows the architectures ${foreign_architectures[*]}" \
                         "(dpkg --remove-architecture takes them back)." >&2
  exit 1
fi
apt_get install -y -qq --no-install-recommends "${missing[@]}"
