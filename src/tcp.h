// What the relay asks of the proxy connection's TCP layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Turns off the delay of small segments (Nagle's algorithm): a small write on
// standard input leaves at once instead of waiting for the acknowledgement of the
// previous one, which the far side may hold back. Returns false with errno set.
bool send_without_delay(int socket);

// The proxy connection and the count of bytes read from it, which tells an orderly
// end from a reset. Every read from the proxy, the handshake's and the relay's, goes
// through read() or splice_to(), which count what they take: a read that went around
// them would turn a reset into an orderly end.
class proxy_connection {
public:
    explicit proxy_connection(int socket) : socket_(socket) {}

    int fd() const { return socket_; }

    // read(2) from the proxy, counted.
    ssize_t read(void* buffer, std::size_t size);

    // splice(2) from the proxy into pipe, counted; flags as splice takes them.
    ssize_t splice_to(int pipe, std::size_t size, unsigned int flags);

    // At the end of the proxy's data: true when the proxy ended its side in order,
    // false when the connection was reset. A reset is reported to one system call only,
    // and a splice or write that had already moved some bytes takes it and returns
    // their count, so a later read sees only an end of stream. The kernel counts the
    // proxy's closing FIN as one byte received: after an orderly end it has received
    // one byte more than was read, after a reset exactly as many.
    bool ended_in_order() const;

private:
    int socket_;
    std::uint64_t bytes_read_ = 0; // since the connection was made
};
