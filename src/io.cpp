#include "io.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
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

ssize_t write_available(int fd, const void* buf, std::size_t size)
{
    const char* p = static_cast<const char*>(buf);
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, p + written, size - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n == 0) {
            errno = EIO;
            return -1;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        } else if (errno != EINTR) {
            return -1;
        }
    }
    return static_cast<ssize_t>(written);
}

namespace {

template <typename WriteOnce>
bool write_whole(int fd, const void* buf, std::size_t size, WriteOnce write_once)
{
    const char* p = static_cast<const char*>(buf);
    while (size > 0) {
        ssize_t n = write_once(fd, p, size);
        if (n > 0) {
            p += n;
            size -= static_cast<std::size_t>(n);
        } else if (n == 0) {
            errno = EIO;
            return false;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_ready(fd, POLLOUT))
                return false;
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

} // namespace

bool write_all(int fd, const void* buf, std::size_t size)
{
    return write_whole(fd, buf, size,
                       [](int f, const char* p, std::size_t n) { return ::write(f, p, n); });
}

bool send_all(int fd, const void* buf, std::size_t size)
{
    return write_whole(fd, buf, size, [](int f, const char* p, std::size_t n) {
        return ::send(f, p, n, MSG_NOSIGNAL);
    });
}
