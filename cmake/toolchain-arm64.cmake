# The arm64 executable, cross-built on an x86-64 Debian machine:
#   cmake -S . -B build-arm64 --toolchain cmake/toolchain-arm64.cmake
set(QUORVEL_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QUORVEL_CROSS_EMULATOR qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
