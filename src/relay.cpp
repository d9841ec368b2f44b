#include "relay.h"

#include "fd.h"
#include "io.h"
#include "message.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One direction of the tunnel. On the splice path the kernel moves the bytes from
// `from` to `to` itself and nothing is held here; on the staged path (proxy data to a
// regular file) they pass through a pipe of this program's own, `stage_in` to
// `stage_out`, which is emptied before the proxy is read again; on the read/write
// path `buffer` holds at most one chunk read from `from` and not yet wholly written
// to `to`.
struct direction {
    int from;
    int to;
    const char* from_name;
    const char* to_name;
    bool from_proxy;
    char* buffer;                // relay_chunk bytes, for the read/write path
    std::size_t splice_size = 0; // bytes asked of one splice; 0 on the read/write path
    bool spliced_before = false;
    bool waits_for_sink = false; // the next wait is for `to` to take data, not for `from`
    bool at_eof = false;
    std::size_t begin = 0;
    std::size_t end = 0;
    int stage_in = -1;
    int stage_out = -1;
    std::size_t staged = 0;

    bool pending() const { return begin < end; }
    bool done() const { return at_eof && !pending(); }
    int wait_fd() const { return waits_for_sink ? to : from; }
    short wait_events() const { return waits_for_sink ? POLLOUT : POLLIN; }
};

int report(const char* what, const char* side)
{
    return report_io_failure(what, side, errno);
}

// The number of bytes to ask of one splice on fd, or 0 when fd is no pipe. A pipe is
// enlarged to relay_pipe_size when it is smaller and the system allows it.
std::size_t splice_size_for(int fd)
{
    const int size = ::fcntl(fd, F_GETPIPE_SZ);
    if (size <= 0)
        return 0;
    if (size >= relay_pipe_size)
        return static_cast<std::size_t>(size);
    const int larger = ::fcntl(fd, F_SETPIPE_SZ, relay_pipe_size);
    return static_cast<std::size_t>(larger > size ? larger : size);
}

// Moves what the kernel takes now from the pipe or into it. Returns false after
// reporting a failure.
bool splice_step(direction& d, int& status)
{
    const ssize_t n =
        ::splice(d.from, nullptr, d.to, nullptr, d.splice_size, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
        d.spliced_before = true;
        d.waits_for_sink = false;
        return true;
    }
    if (n == 0) {
        d.at_eof = true;
        return true;
    }
    switch (errno) {
    case EINTR:
        return true;
    case EAGAIN:
        // The side that was waited for is ready, so the other one is not: EAGAIN does
        // not tell an empty source from a full sink. Waiting for the other side next
        // keeps this from spinning.
        d.waits_for_sink = !d.waits_for_sink;
        return true;
    case EINVAL:
        if (!d.spliced_before) { // this pair refuses splice: read and write instead
            d.splice_size = 0;
            d.waits_for_sink = false;
            return true;
        }
        break;
    }
    // EPIPE is the writing side's; EBADF the inherited pipe end's (open for the other
    // direction); anything else the proxy connection's.
    if (errno == EPIPE || (errno == EBADF ? d.from_proxy : !d.from_proxy))
        status = report("writing to", d.to_name);
    else
        status = report("reading from", d.from_name);
    return false;
}

// Reads one chunk when none is pending, then writes as much of it as the sink takes.
// Returns false after reporting a failure.
bool copy_step(direction& d, int& status)
{
    if (!d.pending()) {
        const ssize_t n = ::read(d.from, d.buffer, relay_chunk);
        if (n == 0) {
            d.at_eof = true;
            return true;
        }
        if (n < 0) {
            if (is_try_again(errno))
                return true;
            status = report("reading from", d.from_name);
            return false;
        }
        d.begin = 0;
        d.end = static_cast<std::size_t>(n);
    }
    while (d.pending()) {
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
    d.waits_for_sink = d.pending();
    return true;
}

// The file refused splice before taking anything: what is staged goes on with read
// and write, and so does the rest of the tunnel.
bool unstage(direction& d, int& status)
{
    while (d.staged > 0) {
        const ssize_t n = read_some(d.stage_out, d.buffer, relay_chunk);
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            status = report("reading from", d.from_name);
            return false;
        }
        if (!write_all(d.to, d.buffer, static_cast<std::size_t>(n))) {
            status = report("writing to", d.to_name);
            return false;
        }
        d.staged -= static_cast<std::size_t>(n);
    }
    d.stage_in = d.stage_out = -1; // closed by their owner
    d.splice_size = 0;
    return true;
}

// Splices what the proxy has into the own pipe, then all of it on into the file: the
// bytes are copied once, into the file, instead of into a buffer and out again.
// Returns false after reporting a failure.
bool staged_step(direction& d, int& status)
{
    if (d.staged == 0) {
        const ssize_t n = ::splice(d.from, nullptr, d.stage_in, nullptr, d.splice_size,
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n == 0) {
            d.at_eof = true;
            return true;
        }
        if (n < 0) {
            if (is_try_again(errno))
                return true;
            status = report("reading from", d.from_name);
            return false;
        }
        d.staged = static_cast<std::size_t>(n);
    }
    while (d.staged > 0) {
        const ssize_t n = ::splice(d.stage_out, nullptr, d.to, nullptr, d.staged, SPLICE_F_MOVE);
        if (n > 0) {
            d.staged -= static_cast<std::size_t>(n);
            d.spliced_before = true;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EINVAL && !d.spliced_before) {
            return unstage(d, status); // a file in append mode, for one
        } else {
            if (n == 0)
                errno = EIO;
            status = report("writing to", d.to_name);
            return false;
        }
    }
    return true;
}

bool step(direction& d, int& status)
{
    if (d.stage_in >= 0)
        return staged_step(d, status);
    return d.splice_size ? splice_step(d, status) : copy_step(d, status);
}

bool is_regular_file(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Gives d a pipe of its own to stage proxy data in on its way to a regular file. When
// no pipe can be had, d stays on the read/write path.
void stage(direction& d, unique_fd& stage_out, unique_fd& stage_in)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) < 0)
        return;
    stage_out.reset(ends[0]);
    stage_in.reset(ends[1]);
    d.stage_out = ends[0];
    d.stage_in = ends[1];
    d.splice_size = splice_size_for(ends[1]);
}

// Adds d's wait to the poll set, sharing an entry when the descriptor is already
// there (standard input and output may be one socket).
void watch(pollfd* set, nfds_t& count, const direction& d)
{
    const int fd = d.wait_fd();
    for (nfds_t i = 0; i < count; ++i) {
        if (set[i].fd == fd) {
            set[i].events = static_cast<short>(set[i].events | d.wait_events());
            return;
        }
    }
    set[count++] = pollfd{fd, d.wait_events(), 0};
}

bool ready(const pollfd* set, nfds_t count, const direction& d)
{
    const int fd = d.wait_fd();
    const short wanted = static_cast<short>(d.wait_events() | POLLHUP | POLLERR | POLLNVAL);
    for (nfds_t i = 0; i < count; ++i)
        if (set[i].fd == fd)
            return set[i].revents & wanted;
    return false;
}

} // namespace

int relay(int proxy, int in_fd, int out_fd)
{
    // Only the proxy connection, which is this program's own, becomes non-blocking, so
    // that neither direction can hold up the other on it.
    if (::fcntl(proxy, F_SETFL, O_NONBLOCK) < 0)
        return report("setting up", "proxy connection");

    char down_buffer[relay_chunk]; // left uninitialised: pages are touched only when used
    char up_buffer[relay_chunk];
    direction down{proxy, out_fd, "proxy", "standard output", true, down_buffer};
    direction up{in_fd, proxy, "standard input", "proxy", false, up_buffer};
    down.splice_size = splice_size_for(out_fd);
    up.splice_size = splice_size_for(in_fd);
    unique_fd stage_out;
    unique_fd stage_in;
    if (!down.splice_size && is_regular_file(out_fd))
        stage(down, stage_out, stage_in);
    bool shut_down = false;
    int status = 0;

    for (;;) {
        if (down.done())
            return 0;
        if (up.done() && !shut_down) {
            if (::shutdown(proxy, SHUT_WR) < 0 && errno != ENOTCONN)
                return report("shutting down", "proxy");
            shut_down = true;
        }

        pollfd set[2];
        nfds_t count = 0;
        watch(set, count, down);
        if (!up.done())
            watch(set, count, up);
        if (!wait_any(set, count))
            return report("waiting for", "data");

        // The proxy side is served before standard input.
        if (ready(set, count, down) && !step(down, status))
            return status;
        if (down.done())
            return 0; // the proxy's end ends the tunnel at once
        if (!up.done() && ready(set, count, up) && !step(up, status))
            return status;
    }
}
