// Waiting and plain reads and writes: EINTR, EAGAIN and short writes of poll(2),
// read(2), write(2) and send(2) are dealt with here. splice(2) is left to the pumps
// (pump.cpp, and proxy_connection.cpp for the proxy's end of a splice), which deal
// with its EAGAIN themselves: there it does not say which end is not ready.
#pragma once

#include <cstddef>
#include <poll.h>
#include <sys/types.h>

// True for the errors that mean "not now, try again": EINTR, EAGAIN, EWOULDBLOCK.
bool is_try_again(int error);

// Waits with no time-out until one of set is ready; retries EINTR. Returns false
// with errno set when the wait itself fails.
bool wait_any(pollfd* set, nfds_t count);

// Waits until one of set is ready or timeout_ms have passed (-1: no time-out).
// Returns the number of entries ready, 0 after the time-out or an interruption (the
// caller works out its time-out afresh and waits again), -1 with errno set when the
// wait fails.
int wait_until(pollfd* set, nfds_t count, int timeout_ms);

// Waits until fd is ready for events (POLLIN or POLLOUT), as wait_any.
bool wait_ready(int fd, short events);

// read(2) retried on EINTR. EAGAIN is left to the caller.
ssize_t read_some(int fd, void* buf, std::size_t size);

// Writes as much of buf as fd takes now: continues short writes and retries EINTR,
// stops at EAGAIN. Returns the count written (0 when fd takes nothing now), or -1
// with errno set on any other failure.
ssize_t write_available(int fd, const void* buf, std::size_t size);

// Writes all of buf. Continues short writes, retries EINTR and, on a descriptor in
// non-blocking mode, waits for it to become writable after EAGAIN. Returns false with
// errno set on any other failure.
bool write_all(int fd, const void* buf, std::size_t size);

// One write of what fits, as write(2) takes its arguments: write(2) itself, or a
// socket's send(2) with flags of its own.
using write_once_function = ssize_t (*)(int fd, const void* buf, std::size_t size);

// Like write_all, with write_once in the place of write(2).
bool write_all_with(int fd, const void* buf, std::size_t size, write_once_function write_once);
