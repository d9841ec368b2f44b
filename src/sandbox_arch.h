// Whether the target architecture has the filters' tables (src/sandbox_table.cpp).
// No includes: the configuration reads this with nothing but the compiler
// (cmake/sandbox_gate.cmake), so a target without a C library here is answered too.
#pragma once

// The architectures with tables. Big-endian ARM and POWER (aarch64_be, armeb, ppc64)
// are not among them: no table or kernel of theirs has been tried; s390x, big-endian
// too, is. A build for any other architecture stops at configure time unless it is
// asked for without the filters (-DQUORVEL_SANDBOX=OFF, cmake/sandbox_gate.cmake).
#if defined(__x86_64__) || defined(__i386__) || defined(__s390x__) ||                              \
    ((defined(__aarch64__) || defined(__arm__) || defined(__powerpc64__)) &&                       \
     __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
#define QUORVEL_FILTER_TABLES 1
#endif
