# The ppc64el executable (64-bit POWER, little-endian), cross-built on an x86-64 Debian machine:
#   cmake -S . -B build-ppc64el --toolchain cmake/toolchain-ppc64el.cmake
set(QUORVEL_CROSS_TRIPLET powerpc64le-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(QUORVEL_CROSS_EMULATOR qemu-ppc64le-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
