# Sourced by the scripts: where the builds go, and the architectures there are.
#
# BUILD_DIR (default: build) is the x86 build (x86-64 and i386); every other build
# directory is named after it: $BUILD_DIR-arm64, $BUILD_DIR-armhf (the cross builds),
# $BUILD_DIR-san, $BUILD_DIR-valgrind, $BUILD_DIR-fuzz (the hardening suite). Two
# checkouts, or two builds of one, that set it differently never share a directory.
BUILD_DIR=${BUILD_DIR:-build}

# One line per executable: Debian architecture, build directory, executable there,
# the machine readelf names, and its link mode for tests/elf/check_hardening.sh.
architectures() {
  printf '%s\n' \
    "amd64 $BUILD_DIR quorvel X86-64 static" \
    "i386 $BUILD_DIR quorvel-i386 80386 static" \
    "arm64 $BUILD_DIR-arm64 quorvel AArch64 static" \
    "armhf $BUILD_DIR-armhf quorvel ARM static-fixed"
}

# The cross-built architectures: Debian architecture, toolchain file (cmake/).
cross_builds() {
  printf '%s\n' \
    "arm64 toolchain-arm64.cmake" \
    "armhf toolchain-armhf.cmake"
}
