// What the relay asks of the proxy connection's TCP layer.
#pragma once

#include <cstdint>

// Turns off the delay of small segments (Nagle's algorithm): a small write on
// standard input leaves at once instead of waiting for the acknowledgement of the
// previous one, which the far side may hold back. Returns false with errno set.
bool send_without_delay(int socket);

// At the end of the proxy's data: true when the proxy ended its side in order, false
// when the connection was reset. A reset is reported to one system call only, and a
// splice or write that had already moved some bytes takes it and returns their count,
// so a later read sees only an end of stream. The kernel counts the proxy's closing
// FIN as one byte received: after an orderly end it has received one byte more than
// was read, after a reset exactly as many. bytes_read is every byte read from the
// socket since it was connected.
bool ended_in_order(int socket, std::uint64_t bytes_read);
