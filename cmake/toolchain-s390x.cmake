# The s390x executable (64-bit IBM Z, big-endian), cross-built on an x86-64 Debian machine:
#   cmake -S . -B build-s390x --toolchain cmake/toolchain-s390x.cmake
# Its glibc is fetched into the build directory (cmake/debian-cross.cmake says why).
set(QUORVEL_CROSS_TRIPLET s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(QUORVEL_CROSS_EMULATOR qemu-s390x-static)
set(QUORVEL_CROSS_GLIBC_ARCH s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
