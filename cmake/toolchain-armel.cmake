# The armel executable (32-bit ARM, ARMv5TE and up, soft float), cross-built on an
# x86-64 Debian machine, for the ARM CPUs below ARMv7 (ARMv6: the first Raspberry
# Pis and the Zeros) that the armhf executable can't run on:
#   cmake -S . -B build-armel --toolchain cmake/toolchain-armel.cmake
# Its glibc is fetched into the build directory (cmake/debian-cross.cmake says why);
# its tests run on an ARMv6 CPU under qemu-user (QEMU_CPU=arm1176).
set(QUORVEL_CROSS_TRIPLET arm-linux-gnueabi)
set(CMAKE_SYSTEM_PROCESSOR armv5tel)
set(QUORVEL_CROSS_EMULATOR qemu-arm-static)
set(QUORVEL_CROSS_EMULATOR_CPU arm1176)
# Each CPU it must run on (tests/build/runs_on_cpus.sh): ARMv5TE, ARMv6, ARMv7.
set(QUORVEL_CROSS_CPUS arm926 arm946 arm1136 arm1176 cortex-a7)
set(QUORVEL_CROSS_GLIBC_ARCH armel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
