#include "relay.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One direction of the tunnel: at most one chunk read from `from` and not yet
// wholly written to `to`.
struct direction {
    int from;
    int to;
    const char* from_name;
    const char* to_name;
    char buffer[relay_chunk];
    std::size_t begin = 0;
    std::size_t end = 0;
    bool at_eof = false;

    bool pending() const { return begin < end; }
    bool wants_read() const { return !at_eof && !pending(); }
};

int report(const char* what, const char* side)
{
    std::fprintf(stderr, "Error %s %s: %s\n", what, side, std::strerror(errno));
    return 255;
}

bool try_again(int error)
{
    return error == EINTR || error == EAGAIN || error == EWOULDBLOCK;
}

// Reads one chunk when the buffer is empty, then writes as much of it as goes.
// Returns false after reporting a failure.
bool move(direction& d, bool readable, bool writable, int& status)
{
    if (readable && d.wants_read()) {
        const ssize_t n = ::read(d.from, d.buffer, sizeof d.buffer);
        if (n > 0) {
            d.begin = 0;
            d.end = static_cast<std::size_t>(n);
            writable = true; // try at once; EAGAIN brings a wait for POLLOUT
        } else if (n == 0) {
            d.at_eof = true;
        } else if (!try_again(errno)) {
            status = report("reading from", d.from_name);
            return false;
        }
    }
    while (writable && d.pending()) {
        const ssize_t n = ::write(d.to, d.buffer + d.begin, d.end - d.begin);
        if (n > 0) {
            d.begin += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            if (n == 0)
                errno = EIO;
            status = report("writing to", d.to_name);
            return false;
        }
    }
    return true;
}

// Adds events for fd to the poll set, sharing an entry when fd is already there
// (standard input and output may be one socket).
void watch(pollfd* set, nfds_t& count, int fd, short events)
{
    for (nfds_t i = 0; i < count; ++i) {
        if (set[i].fd == fd) {
            set[i].events = static_cast<short>(set[i].events | events);
            return;
        }
    }
    set[count++] = pollfd{fd, events, 0};
}

short ready(const pollfd* set, nfds_t count, int fd)
{
    for (nfds_t i = 0; i < count; ++i)
        if (set[i].fd == fd)
            return set[i].revents;
    return 0;
}

} // namespace

int relay(int proxy, int in_fd, int out_fd)
{
    direction down{proxy, out_fd, "proxy", "standard output", {}};
    direction up{in_fd, proxy, "standard input", "proxy", {}};
    bool shut_down = false;
    int status = 0;

    for (;;) {
        if (down.at_eof && !down.pending())
            return 0;
        if (up.at_eof && !up.pending() && !shut_down) {
            if (::shutdown(proxy, SHUT_WR) < 0 && errno != ENOTCONN)
                return report("shutting down", "proxy");
            shut_down = true;
        }

        pollfd set[3];
        nfds_t count = 0;
        if (down.wants_read())
            watch(set, count, down.from, POLLIN);
        if (down.pending())
            watch(set, count, down.to, POLLOUT);
        if (up.wants_read())
            watch(set, count, up.from, POLLIN);
        if (up.pending())
            watch(set, count, up.to, POLLOUT);

        if (::poll(set, count, -1) < 0) {
            if (errno == EINTR)
                continue;
            return report("waiting for", "data");
        }

        const short in_ready = POLLIN | POLLHUP | POLLERR | POLLNVAL;
        const short out_ready = POLLOUT | POLLHUP | POLLERR | POLLNVAL;
        // The proxy side is served before standard input.
        if (!move(down, ready(set, count, down.from) & in_ready,
                  ready(set, count, down.to) & out_ready, status))
            return status;
        if (down.at_eof && !down.pending())
            return 0; // the proxy's end ends the tunnel at once
        if (!move(up, ready(set, count, up.from) & in_ready, ready(set, count, up.to) & out_ready,
                  status))
            return status;
    }
}
