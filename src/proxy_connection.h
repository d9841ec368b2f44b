// The connection to the proxy, once it is made: every call on it goes through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// The proxy connection and the count of bytes read from it, which tells an orderly
// end from a reset. Every read from the proxy, the handshake's and the relay's, goes
// through read() or splice_to(), which count what they take: a read that went around
// them would turn a reset into an orderly end. Its socket calls are the direct ones
// (direct_calls.h), which the sandbox's filter can check on i386 too. Its descriptor
// goes nowhere else but into a poll_set (poll_set.h), so no other code can make a call
// on it; tests/source/proxy_calls_test.py checks that the relay's other units make no
// such calls of their own.
class proxy_connection {
public:
    explicit proxy_connection(int socket) : socket_(socket) {}

    // For the relay: non-blocking mode, so that neither direction can hold up the
    // other on it, and no delay of small segments (Nagle's algorithm), so that a small
    // write on standard input leaves at once instead of waiting for the
    // acknowledgement of the previous one, which the far side may hold back. Returns
    // false with errno set.
    bool prepare_for_relay();

    // Sets the bytes that must be queued before poll reports the connection readable
    // (SO_RCVLOWAT). Returns false with errno set.
    bool set_receive_mark(int bytes);

    // read(2) from the proxy, counted.
    ssize_t read(void* buffer, std::size_t size);

    // splice(2) from the proxy into pipe, counted; flags as splice takes them.
    ssize_t splice_to(int pipe, std::size_t size, unsigned int flags);

    // splice(2) from pipe to the proxy; flags as splice takes them.
    ssize_t splice_from(int pipe, std::size_t size, unsigned int flags);

    // Two ways to a reset peer, on purpose. The request's sends (send_now, send_all)
    // come before the tunnel is open: a proxy that resets the connection then is a
    // failure like any other of the handshake, told in one line ("Error writing request
    // to proxy") with status 255, so they get EPIPE (MSG_NOSIGNAL) and never SIGPIPE.
    // Once the tunnel is open, the relay's writes (write_available, and a splice to
    // the connection) meet a reset as they meet a closed standard output: by SIGPIPE,
    // which ends the process quietly unless the caller ignores it, and then as EPIPE.
    // tests/e2e/test_relay_paths.py holds the relay's way, SIGPIPE default and ignored.

    // Sends what the socket takes now without waiting, as send(2) with MSG_DONTWAIT;
    // a reset peer gives EPIPE instead of ending the process.
    ssize_t send_now(const void* buffer, std::size_t size);

    // Sends all of buffer, waiting for room; a reset peer gives EPIPE instead of ending
    // the process. Returns false with errno set.
    bool send_all(const void* buffer, std::size_t size);

    // write(2)s as much of buffer as the connection takes now, as io.h's
    // write_available. A write to a reset connection ends the process by SIGPIPE, as
    // a write to a closed standard output does.
    ssize_t write_available(const void* buffer, std::size_t size);

    // Shuts down the sending side. Returns false with errno set; a connection that the
    // proxy has ended already (ENOTCONN) is no failure.
    bool shut_down_sending();

    // At the end of the proxy's data: true when the proxy ended its side in order,
    // false when the connection was reset. A reset is reported to one system call only,
    // and a splice or write that had already moved some bytes takes it and returns
    // their count, so a later read sees only an end of stream. The kernel counts the
    // proxy's closing FIN as one byte received: after an orderly end it has received
    // one byte more than was read, after a reset exactly as many.
    bool ended_in_order() const;

private:
    friend class poll_set; // to wait on socket_
    int socket_;
    std::uint64_t bytes_read_ = 0; // since the connection was made
};
