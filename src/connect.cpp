#include "connect.h"

#include "io.h"
#include "lookup.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

// An interrupted connect goes on in the background: wait for it and take its outcome.
// Returns true when it succeeded; else errno holds its error.
bool connect_outcome(int fd)
{
    if (!wait_ready(fd, POLLOUT))
        return false;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) < 0)
        return false;
    errno = error;
    return error == 0;
}

} // namespace

connected_proxy sock_connect(const proxy_address& address, std::uint16_t port, const char** error)
{
    unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Keepalive probes end a tunnel whose network or proxy vanished without a word,
    // in the handshake too; ssh's own TCPKeepAlive can't reach a ProxyCommand's
    // connection. On a TCP socket just made, the option fails only where a policy
    // forbids it; that is told, as a failed socket() is, rather than leaving a tunnel
    // that may wait forever without anyone knowing.
    const int on = 1;
    if (!fd.valid() || ::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0) {
        *error = std::strerror(errno);
        return connected_proxy();
    }
    if (address.what() != proxy_address::outcome::found) {
        *error = address.error_text();
        return connected_proxy();
    }
    sockaddr_in addr{};
    addr.sin_addr = address.address();
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ||
        (errno == EINTR && connect_outcome(fd.get())))
        return connected_proxy(std::move(fd));
    *error = std::strerror(errno);
    return connected_proxy();
}
