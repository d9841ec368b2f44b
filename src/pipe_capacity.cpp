#include "pipe_capacity.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>

namespace {

// Longest pause between two attempts to hand back a pipe whose content doesn't fit
// the smaller size (its reader has stopped reading, say).
constexpr int longest_retry_ms = 32 * quiet_ms;

std::int64_t monotonic_ms()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now); // can't fail with this clock
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

std::optional<pipe_capacity> pipe_capacity::of(int fd)
{
    const int size = ::fcntl(fd, F_GETPIPE_SZ);
    if (size <= 0)
        return std::nullopt;
    return pipe_capacity(fd, size);
}

void pipe_capacity::enlarge_if_bulk(std::size_t bytes)
{
    if (state_ == state::refused && monotonic_ms() - last_moved_ms_ >= quiet_ms)
        state_ = state::as_found; // quiet since the refusal: ask again at the next burst
    if (state_ == state::as_found) {
        if (bytes < size() || current_ >= bulk_pipe_size)
            return; // not bulk, or nothing to gain
        const int larger = ::fcntl(fd_, F_SETPIPE_SZ, bulk_pipe_size);
        if (larger > current_) {
            current_ = larger;
            state_ = state::enlarged;
        } else {
            state_ = state::refused; // not again before a quiet second
        }
    }
    last_moved_ms_ = monotonic_ms();
    next_try_ms_ = last_moved_ms_ + quiet_ms;
    retry_ms_ = quiet_ms;
}

int pipe_capacity::ms_until_due() const
{
    if (state_ != state::enlarged)
        return -1; // a refusal is forgotten lazily, in enlarge_if_bulk(), with no wake-up
    const std::int64_t left = next_try_ms_ - monotonic_ms();
    return left <= 0 ? 0 : static_cast<int>(left);
}

void pipe_capacity::hand_back()
{
    if (state_ != state::enlarged || monotonic_ms() < next_try_ms_)
        return;
    const int size = ::fcntl(fd_, F_SETPIPE_SZ, found_);
    if (size >= found_) {
        current_ = size;
        state_ = state::as_found;
        return;
    }
    // EBUSY: what the pipe holds doesn't fit yet. Try again, less and less often.
    retry_ms_ = retry_ms_ * 2 < longest_retry_ms ? retry_ms_ * 2 : longest_retry_ms;
    next_try_ms_ = monotonic_ms() + retry_ms_;
}
