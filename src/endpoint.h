// The ends that the pumps (pump.h) move bytes between. This unit, proxy_connection.cpp
// and io.cpp make the relay's calls on descriptors; its other units make none
// (tests/source/proxy_calls_test.py checks it).
#pragma once

#include "poll_set.h"
#include "proxy_connection.h"

#include <cstddef>
#include <sys/types.h>

// One end of a direction: a descriptor (standard input or output, or a staged pump's
// pipe), or the proxy connection. The pumps reach the proxy only through here, so
// that every call on it is proxy_connection's and what they take from it is counted.
class endpoint {
public:
    static endpoint descriptor(int fd) { return endpoint(fd, nullptr); }
    static endpoint proxy(proxy_connection& connection) { return endpoint(-1, &connection); }

    bool is_proxy() const { return proxy_ != nullptr; }
    // A wait for events on this end.
    poll_set::wait watch(poll_set& set, short events) const
    {
        return proxy_ ? set.add(*proxy_, events) : set.add(fd_, events);
    }
    ssize_t read(void* buffer, std::size_t size);
    // As io.h's write_available.
    ssize_t write_available(const void* buffer, std::size_t size);
    // As io.h's write_all; for a descriptor only (a staged pump's file).
    bool write_all(const void* buffer, std::size_t size);

    // splice(2) from one end to the other; one of them is a pipe.
    friend ssize_t splice_between(endpoint& from, endpoint& to, std::size_t size,
                                  unsigned int flags);

private:
    endpoint(int fd, proxy_connection* proxy) : fd_(fd), proxy_(proxy) {}

    int fd_;                  // for a descriptor
    proxy_connection* proxy_; // for the proxy connection, else null
};
