# Sourced by the scripts: where the builds go, and the architectures there are.
# shellcheck shell=bash
#
# BUILD_DIR (default: build) is the x86 build (x86-64 and i386); every other build
# directory is named after it: $BUILD_DIR-arm64, $BUILD_DIR-armhf, ... (the cross builds),
# $BUILD_DIR-san, $BUILD_DIR-valgrind, $BUILD_DIR-fuzz (the hardening suite). Two
# checkouts, or two builds of one, that set it differently never share a directory.
BUILD_DIR=${BUILD_DIR:-build}

# One line per executable: Debian architecture, build directory, executable there,
# ELF class, and the machine as readelf -h names it (the rest of the line).
architectures() {
  printf '%s\n' \
    "amd64 $BUILD_DIR quorvel ELF64 Advanced Micro Devices X86-64" \
    "i386 $BUILD_DIR quorvel-i386 ELF32 Intel 80386" \
    "arm64 $BUILD_DIR-arm64 quorvel ELF64 AArch64" \
    "armhf $BUILD_DIR-armhf quorvel ELF32 ARM" \
    "armel $BUILD_DIR-armel quorvel ELF32 ARM" \
    "ppc64el $BUILD_DIR-ppc64el quorvel ELF64 PowerPC64" \
    "s390x $BUILD_DIR-s390x quorvel ELF64 IBM S/390"
}

# The cross-built architectures: Debian architecture, toolchain file (cmake/), the
# cross compiler's triplet.
cross_builds() {
  printf '%s\n' \
    "arm64 toolchain-arm64.cmake aarch64-linux-gnu" \
    "armhf toolchain-armhf.cmake arm-linux-gnueabihf" \
    "armel toolchain-armel.cmake arm-linux-gnueabi" \
    "ppc64el toolchain-ppc64el.cmake powerpc64le-linux-gnu" \
    "s390x toolchain-s390x.cmake s390x-linux-gnu"
}

# The build directories there are: $BUILD_DIR and each cross build that was made.
test_dirs() {
  echo "$BUILD_DIR"
  local arch rest
  while read -r arch rest; do
    [ ! -d "$BUILD_DIR-$arch" ] || echo "$BUILD_DIR-$arch"
  done < <(cross_builds)
}
