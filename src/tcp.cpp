/*
 * Keeps a running total of the bytes taken from the proxy socket and, at end of stream, compares
 * it with the kernel's received count.
 */
#include "tcp.h"

#include "direct_calls.h"

#include <cstddef>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

bool send_without_delay(int socket)
{
    const int on = 1;
    return direct_setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

namespace {

bool ended_in_order(int socket, std::uint64_t bytes_read)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (direct_getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) < 0)
        return true; // nothing to tell by: the end is taken as it looks
    constexpr std::size_t counted =
        offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received;
    // The kernel sets length to what it filled in; a field beyond that would stay 0 and read as a
    // reset.
    if (length < counted)
        return true; // a kernel older than 4.1 does not count received bytes
    // After 100 bytes read, 101 received gives true and 100 false; data still unread would also
    // give true.
    return info.tcpi_bytes_received > bytes_read;
}

} // namespace

ssize_t proxy_connection::read(void* buffer, std::size_t size)
{
    const ssize_t n = ::read(socket_, buffer, size);
    if (n > 0)
        bytes_read_ += static_cast<std::uint64_t>(n);
    return n;
}

ssize_t proxy_connection::splice_to(int pipe, std::size_t size, unsigned int flags)
{
    const ssize_t n = ::splice(socket_, nullptr, pipe, nullptr, size, flags);
    // A failed call's -1, if added, would lower the total by one and hide a reset.
    if (n > 0)
        bytes_read_ += static_cast<std::uint64_t>(n);
    return n;
}

bool proxy_connection::ended_in_order() const
{
    return ::ended_in_order(socket_, bytes_read_);
}
