// The TCP connection to the proxy.
#pragma once

#include "fd.h"

#include <cstdint>
#include <utility>

class proxy_address;

// A socket connected to the proxy: made only by sock_connect, so that whatever needs
// one (the tunnel's filter, the tunnel) comes after the connect.
class connected_proxy {
public:
    int get() const { return socket_.get(); }

private:
    friend connected_proxy sock_connect(const proxy_address&, std::uint16_t, const char**);
    connected_proxy() = default;
    explicit connected_proxy(unique_fd socket) : socket_(std::move(socket)) {}
    unique_fd socket_;
};

// Connects to the proxy at address (the lookup's answer) on port. Where the lookup
// found no address, fails as a socket that can't connect does. On failure returns no
// socket (get() is -1) and sets *error to the system's or the resolver's text.
connected_proxy sock_connect(const proxy_address& address, std::uint16_t port, const char** error);
