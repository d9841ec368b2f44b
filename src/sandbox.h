// The sandbox: from the proxy connection on, the process can only move bytes between
// the descriptors it has. By then the auth file has been read, the name looked up and
// the socket connected; what follows (the handshake, the reply parser, the only parser
// of untrusted input, and the relay) needs no file, no new socket and no new code.
//
// A seccomp filter allows the calls that the handshake and the relay make, on both
// architectures, and for fcntl, setsockopt, getsockopt, sendto, mmap and mprotect only
// the arguments they use (docs/development.md has the list). Any other call, and any
// call through another system-call ABI (int 0x80 from x86-64, x32 numbers), never
// runs: the process writes
//     Sandbox refused system call NUMBER (ARCH); the tunnel is closed
// to standard error and ends with status 255.
#pragma once

enum class sandbox_outcome {
    entered,
    // The kernel or a container does not allow a filter (EINVAL, ENOSYS, EACCES,
    // EPERM, ENOMEM), or i386 lacks the direct socket calls (Linux before 4.3): the
    // program runs as before, without one.
    refused,
    // No filter by design: under valgrind (which makes calls of its own in the
    // process), in sanitizer builds, and on architectures other than x86-64 and i386.
    left_out,
    // Setting up the filter failed otherwise; errno says why.
    failed,
};

sandbox_outcome enter_sandbox();
