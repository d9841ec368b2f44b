#include "tcp.h"

#include "direct_calls.h"

#include <cstddef>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

bool send_without_delay(int socket)
{
    const int on = 1;
    return direct_setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

bool ended_in_order(int socket, std::uint64_t bytes_read)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (direct_getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) < 0)
        return true; // nothing to tell by: the end is taken as it looks
    constexpr std::size_t counted =
        offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received;
    if (length < counted)
        return true; // a kernel older than 4.1 does not count received bytes
    return info.tcpi_bytes_received > bytes_read;
}
