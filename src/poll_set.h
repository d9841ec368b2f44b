// The waits of one pass: the handshake's on the proxy connection, the relay's on both
// directions. A wait on the proxy is added by its proxy_connection, whose descriptor
// stays inside it and here: no other code gets a number it could read the proxy
// through, past the count of what was read (proxy_connection.h).
#pragma once

#include <cstddef>
#include <poll.h>

class proxy_connection;

class poll_set {
public:
    // One wait: the entry it shares and the events it waits for.
    struct wait {
        std::size_t entry;
        short events;
    };

    // Adds a wait on a descriptor, sharing its entry when the descriptor is there
    // already (standard input and output may be one socket). A wait past capacity
    // makes the next wait fail with EINVAL.
    wait add(int fd, short events);
    wait add(const proxy_connection& proxy, short events);

    // Waits until one entry is ready or timeout_ms have passed (-1: no time-out), as
    // io.h's wait_until: the number ready, 0 after the time-out or an interruption,
    // -1 with errno set when the wait fails.
    int wait_until(int timeout_ms);
    // Waits with no time-out, retrying EINTR; false with errno set when the wait fails.
    bool wait_any();

    // What the last wait reported for w's entry.
    short revents(const wait& w) const { return entries_[w.entry].revents; }
    // Whether w's events, a hang-up or an error came.
    bool ready(const wait& w) const;

private:
    static constexpr std::size_t capacity = 2; // the relay's two directions
    pollfd entries_[capacity]{};
    nfds_t count_ = 0;
    bool overfull_ = false; // a wait was added past capacity
};
