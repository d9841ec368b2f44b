// The sandbox: seccomp filters whose tables are in src/sandbox_table.cpp, each an
// allow-list, each with no new privileges:
//
// - The name lookup's process (enter_lookup_sandbox, lookup.h), from before it reads
//   anything to its answer: its configuration and modules read, DNS over UDP and TCP,
//   its answer written, and nothing else. A call it refuses is handed to the reporter,
//   which tells the main process.
// - The main process from the connect on (enter_tunnel_sandbox, before the first byte
//   of the request), its only filter: it lets the process only move bytes between the
//   descriptors it has: reading standard input, the proxy connection and the staging
//   pipe; writing standard output and error and the proxy connection; splicing into
//   the pipe; the few flags and options the relay sets. The handshake, the reply
//   parser (the only parser of untrusted input) and the relay run inside.
//
// Any other call, and any call through another ABI (int 0x80 from x86-64, x32 numbers,
// AArch32 from arm64), never runs: the process writes
//     Sandbox refused system call NUMBER (ARCH); the tunnel is closed
// to standard error and ends with status 255.
#pragma once

#include "confinement.h"

#include <cstdint>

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
// Closes every descriptor from first on.
void close_descriptors_from(int first);

// Hands a refused call (its number and the kernel's architecture value) on; never returns.
using refused_call_reporter = void (*)(std::uint32_t call, std::uint32_t arch);

// The name of the ABI a refused call came through, as the refusal line says it; takes
// the x32 bit off call.
const char* refused_call_abi(std::uint32_t arch, std::uint32_t& call);

// The name lookup's filter; a call it refuses goes to report (null: the caller's own
// SIGSYS handler stays, for the table test). unix_connects_confined: Landlock holds
// the process's connects to UNIX sockets by path (landlock_confines_unix_connect).
confinement_outcome enter_lookup_sandbox(int answer_pipe_fd, refused_call_reporter report,
                                         bool unix_connects_confined);

confinement_outcome enter_tunnel_sandbox(const tunnel_descriptors& descriptors);
// The same filter with the caller's SIGSYS handler left in place: for the table test,
// which sweeps every refused number in one process. The program never calls it.
confinement_outcome enter_tunnel_sandbox_keeping_handler(const tunnel_descriptors& descriptors);
