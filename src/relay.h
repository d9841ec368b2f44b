// The two-way copy between standard input/output and the proxy connection.
#pragma once

#include <cstddef>

// Largest read from either side on the read/write path; one such chunk is in flight
// per direction and is written whole before that side is read again.
inline constexpr std::size_t relay_chunk = 64 * 1024;

// Capacity asked for a pipe on standard input or output (never shrunk, a refusal is
// ignored). It is the default limit for unprivileged users; larger pipes let one
// splice(2) move more, which saves system calls.
inline constexpr int relay_pipe_size = 1024 * 1024;

// Copies in_fd to proxy and proxy to out_fd until the proxy ends its side. At the end
// of in_fd the proxy's sending side is shut down and the proxy's data still goes on
// to out_fd. A pipe on either side is moved with splice(2), anything else with read
// and write. The proxy connection is switched to non-blocking mode; in_fd and out_fd
// keep the mode they came in. Returns the exit status: 0 at the end of a stream, 255
// after a failure, which has been reported on standard error.
int relay(int proxy, int in_fd, int out_fd);
