/*
 * Makes the calls on the proxy socket and keeps a running count of the bytes taken from it. read()
 * and splice_to() add to that count, and ended_in_order() compares it with the kernel's own once
 * the stream has ended. Sending leaves the count alone.
 */
#include "proxy_connection.h"

#include "call_flags.h"
#include "direct_calls.h"
#include "io.h"

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool ended_in_order(int socket, std::uint64_t bytes_read)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (direct_getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) < 0)
        return true; // nothing to tell by: the end is taken as it looks
    // The kernel sets length to the bytes it filled in, so the counter is valid only when length
    // reaches past the end of that field.
    constexpr std::size_t counted =
        offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received;
    if (length < counted)
        return true; // a kernel older than 4.1 does not count received bytes
    // With 500 bytes read, an orderly end shows 501 received and gives true; a reset shows 500 and
    // gives false.
    return info.tcpi_bytes_received > bytes_read;
}

ssize_t send_without_signal(int socket, const void* buffer, std::size_t size)
{
    return direct_send(socket, buffer, size, send_flags);
}

} // namespace

bool proxy_connection::prepare_for_relay()
{
    const int on = 1;
    return ::fcntl(socket_, F_SETFL, O_NONBLOCK) == 0 &&
           direct_setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

bool proxy_connection::set_receive_mark(int bytes)
{
    return direct_setsockopt(socket_, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0;
}

ssize_t proxy_connection::read(void* buffer, std::size_t size)
{
    const ssize_t n = ::read(socket_, buffer, size);
    // Only a positive result counts: adding the -1 of a failed read would lower the count by one,
    // and a reset would then pass for an orderly end.
    if (n > 0)
        bytes_read_ += static_cast<std::uint64_t>(n);
    return n;
}

ssize_t proxy_connection::splice_to(int pipe, std::size_t size, unsigned int flags)
{
    const ssize_t n = ::splice(socket_, nullptr, pipe, nullptr, size, flags);
    if (n > 0)
        bytes_read_ += static_cast<std::uint64_t>(n);
    return n;
}

ssize_t proxy_connection::splice_from(int pipe, std::size_t size, unsigned int flags)
{
    return ::splice(pipe, nullptr, socket_, nullptr, size, flags);
}

ssize_t proxy_connection::send_now(const void* buffer, std::size_t size)
{
    return direct_send(socket_, buffer, size, send_now_flags);
}

bool proxy_connection::send_all(const void* buffer, std::size_t size)
{
    return write_all_with(socket_, buffer, size, send_without_signal);
}

ssize_t proxy_connection::write_available(const void* buffer, std::size_t size)
{
    return ::write_available(socket_, buffer, size);
}

bool proxy_connection::shut_down_sending()
{
    return direct_shutdown(socket_, SHUT_WR) == 0 || errno == ENOTCONN;
}

bool proxy_connection::ended_in_order() const
{
    return ::ended_in_order(socket_, bytes_read_);
}
