#include "connect.h"

#include "io.h"
#include "port.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

// Digits and dots, not ending in a dot: a text that the lookup answers by itself, as
// the dotted conversion does.
bool is_numeric_address_text(const char* text)
{
    if (!*text)
        return false;
    const char* p = text;
    for (; *p; ++p)
        if (!(*p == '.' || (*p >= '0' && *p <= '9')))
            return false;
    return p[-1] != '.';
}

// The proxy's IPv4 address: the lookup's first address, else the text as a dotted
// address (which may have hexadecimal parts and trailing text after white space).
bool resolve_ipv4(const char* host_name, in_addr& address, const char** error)
{
    // Spares the lookup's reading of the resolver configuration for an address.
    if (is_numeric_address_text(host_name)) {
        if (::inet_aton(host_name, &address))
            return true;
        *error = ::hstrerror(HOST_NOT_FOUND);
        return false;
    }
    const hostent* hent = ::gethostbyname(host_name);
    // An entry of another size (IPv6 or mapped addresses) counts as no entry.
    if (hent && hent->h_addrtype == AF_INET && hent->h_length == 4 && hent->h_addr_list[0]) {
        std::memcpy(&address, hent->h_addr_list[0], 4);
        return true;
    }
    // A text that the lookup did not know may still be an address: the lookup reads
    // only digits and dots as one, while the dotted conversion also takes hexadecimal
    // parts ("0x7f.0.0.1") and stops at white space ("127.0.0.1 trailing").
    const int lookup_error = hent ? HOST_NOT_FOUND : h_errno;
    if (::inet_aton(host_name, &address))
        return true;
    *error = ::hstrerror(lookup_error);
    return false;
}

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

unique_fd sock_connect(const char* host_name, long port, const char** error)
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
        return unique_fd();
    }
    sockaddr_in addr{};
    if (!resolve_ipv4(host_name, addr.sin_addr, error))
        return unique_fd();
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_number(port));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
        return fd;
    if (errno == EINTR && connect_outcome(fd.get()))
        return fd;
    *error = std::strerror(errno);
    return unique_fd();
}
