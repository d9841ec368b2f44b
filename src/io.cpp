/*
 * Loops around poll, read and write keep interruptions and short transfers away from callers. Both
 * writers share write_what_fits, which is handed the actual write as a function: write_available
 * makes one pass, while write_all_with alternates passes with waits for POLLOUT. A successful wait
 * can also mean an error condition on the descriptor, which the next read or write then reports.
 */
#include "io.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

bool is_try_again(int error)
{
    return error == EINTR || error == EAGAIN || error == EWOULDBLOCK;
}

bool wait_any(pollfd* set, nfds_t count)
{
    for (;;) {
        const int n = ::poll(set, count, -1);
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

int wait_until(pollfd* set, nfds_t count, int timeout_ms)
{
    // Not retried here, since starting again with the same timeout_ms would stretch the wait past
    // the caller's limit.
    const int n = ::poll(set, count, timeout_ms);
    if (n < 0 && errno == EINTR)
        return 0;
    return n;
}

bool wait_ready(int fd, short events)
{
    pollfd p{fd, events, 0};
    return wait_any(&p, 1);
}

ssize_t read_some(int fd, void* buf, std::size_t size)
{
    for (;;) {
        ssize_t n = ::read(fd, buf, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

namespace {

// The one write loop: continues short writes, retries EINTR, stops at EAGAIN.
// Returns the count written, or -1 with errno set on any other failure.
ssize_t write_what_fits(int fd, const char* p, std::size_t size, write_once_function write_once)
{
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = write_once(fd, p + written, size - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n == 0) {
            // A write that returns 0 sets no errno, and going round again could loop forever.
            errno = EIO;
            return -1;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        } else if (errno != EINTR) {
            // Bytes already written in this call go uncounted, so a caller can't resume after -1.
            return -1;
        }
    }
    return static_cast<ssize_t>(written);
}

ssize_t plain_write(int fd, const void* p, std::size_t n)
{
    return ::write(fd, p, n);
}

} // namespace

ssize_t write_available(int fd, const void* buf, std::size_t size)
{
    return write_what_fits(fd, static_cast<const char*>(buf), size, plain_write);
}

bool write_all(int fd, const void* buf, std::size_t size)
{
    return write_all_with(fd, buf, size, plain_write);
}

// write_what_fits, waiting for room whenever the descriptor takes nothing more now.
bool write_all_with(int fd, const void* buf, std::size_t size, write_once_function write_once)
{
    const char* p = static_cast<const char*>(buf);
    for (;;) {
        const ssize_t n = write_what_fits(fd, p, size, write_once);
        if (n < 0)
            return false;
        // If 600 of 1000 bytes were taken, the next pass starts 600 further on with 400 left. A
        // size of 0 at the start succeeds without a write.
        p += n;
        size -= static_cast<std::size_t>(n);
        if (size == 0)
            return true;
        if (!wait_ready(fd, POLLOUT))
            return false;
    }
}
