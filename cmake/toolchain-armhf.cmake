# The armhf executable (32-bit ARM, hard float), cross-built on an x86-64 Debian machine:
#   cmake -S . -B build-armhf --toolchain cmake/toolchain-armhf.cmake
set(QUORVEL_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(QUORVEL_CROSS_EMULATOR qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
