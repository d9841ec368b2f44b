// The two-way copy between standard input/output and the proxy connection.
#pragma once

#include <cstddef>

// Largest read from either side; one such chunk is in flight per direction.
inline constexpr std::size_t relay_chunk = 4096;

// Copies in_fd to proxy and proxy to out_fd until the proxy ends its side. At the end
// of in_fd the proxy's sending side is shut down and the proxy's data still goes on
// to out_fd. Returns the exit status: 0 at the end of a stream, 255 after a failure,
// which has been reported on standard error.
int relay(int proxy, int in_fd, int out_fd);
