/*
 * Collects the waits of one pass in a small pollfd array. Adding a wait returns the index of its
 * entry, by which ready() finds the result after the poll.
 */
#include "poll_set.h"

#include "io.h"
#include "proxy_connection.h"

#include <cerrno>

poll_set::wait poll_set::add(int fd, short events)
{
    for (std::size_t i = 0; i < count_; ++i) {
        if (entries_[i].fd == fd) {
            entries_[i].events = static_cast<short>(entries_[i].events | events);
            return {i, events};
        }
    }
    if (count_ == capacity) {
        overfull_ = true; // the wait that follows fails: EINVAL
        return {0, 0};
    }
    entries_[count_] = pollfd{fd, events, 0};
    return {count_++, events};
}

poll_set::wait poll_set::add(const proxy_connection& proxy, short events)
{
    return add(proxy.socket_, events);
}

int poll_set::wait_until(int timeout_ms)
{
    if (overfull_) {
        errno = EINVAL;
        return -1;
    }
    return ::wait_until(entries_, count_, timeout_ms);
}

bool poll_set::wait_any()
{
    if (overfull_) {
        errno = EINVAL;
        return false;
    }
    return ::wait_any(entries_, count_);
}

bool poll_set::ready(const wait& w) const
{
    // poll reports these three unasked, so they count for whichever wait holds the entry; the mask
    // leaves out events that only another wait on a shared entry asked for.
    const short wanted = static_cast<short>(w.events | POLLHUP | POLLERR | POLLNVAL);
    return entries_[w.entry].revents & wanted;
}
