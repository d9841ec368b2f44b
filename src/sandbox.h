// The sandbox, in two seccomp stages whose tables are in src/sandbox_table.cpp:
//
// - From the start to the connect (enter_lookup_sandbox, once the auth file is read
//   and before the name lookup): no new privileges, and a filter that refuses what the
//   lookup never needs: starting programs, reaching into or signalling other
//   processes, changing the personality, mounts and namespaces. The lookup may still
//   open files and sockets and load its modules.
// - From the connect on (enter_tunnel_sandbox, before the first byte of the request):
//   a second filter, stacked on the first, that lets the process only move bytes
//   between the descriptors it has: reading standard input, the proxy connection and
//   the staging pipe; writing standard output and error and the proxy connection;
//   splicing into the pipe; the few flags and options the relay sets. The handshake,
//   the reply parser (the only parser of untrusted input) and the relay run inside.
//
// Any other call, and any call through another ABI (int 0x80 from x86-64, x32 numbers,
// AArch32 from arm64), never runs: the process writes
//     Sandbox refused system call NUMBER (ARCH); the tunnel is closed
// to standard error and ends with status 255.
#pragma once

#include "confinement.h"

// The si_code of the SIGSYS that a refused call raises (SYS_SECCOMP of the kernel's
// <asm-generic/siginfo.h>, which the C library's headers leave out): the handler tells
// a refusal from a SIGSYS that another process sent by it.
inline constexpr int refused_call_code = 1;

// The tunnel's own descriptors besides the standard three.
struct tunnel_descriptors {
    int proxy;
    int staging_read = -1; // the pipe that proxy data passes on its way to a regular file
    int staging_write = -1;
};

// Closes every descriptor above 2: one the caller left open (a file given with 7>>,
// a terminal) is then out of reach for the whole run. Call it first thing.
void close_inherited_descriptors();

confinement_outcome enter_lookup_sandbox();
confinement_outcome enter_tunnel_sandbox(const tunnel_descriptors& descriptors);
// The same filter with the caller's SIGSYS handler left in place: for the table test,
// which sweeps every refused number in one process. The program never calls it.
confinement_outcome enter_tunnel_sandbox_keeping_handler(const tunnel_descriptors& descriptors);
