/*
 * Raises the socket's receive mark after one large step, restarts a deadline at each moved() while
 * it is up, and lowers it when the deadline passes or on request.
 */
#include "receive_mark.h"

#include <ctime>

namespace {

std::int64_t monotonic_us()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now); // can't fail with this clock
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

} // namespace

void receive_mark::moved(std::size_t bytes)
{
    if (state_ == state::down && bytes >= static_cast<std::size_t>(bulk_receive_mark))
        // Refused, it is not asked again: the relay works as it would without.
        state_ = proxy_.set_receive_mark(bulk_receive_mark) ? state::up : state::refused;
    if (state_ == state::up)
        due_us_ = monotonic_us() + mark_wait_us;
}

int receive_mark::ms_until_due() const
{
    if (state_ != state::up)
        return -1;
    const std::int64_t left = due_us_ - monotonic_us();
    // Rounded up to whole milliseconds: 300 us left gives (300 + 999) / 1000 = 1. Rounded down it
    // would give 0, and the wait would spin until the deadline.
    return left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
}

bool receive_mark::lower_if_due()
{
    return state_ != state::up || monotonic_us() < due_us_ || lower_now();
}

bool receive_mark::lower_now()
{
    if (state_ != state::up)
        return true;
    if (!proxy_.set_receive_mark(1))
        return false;
    state_ = state::down;
    return true;
}
