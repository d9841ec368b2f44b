// The proxy socket's low-water mark while bulk data comes down the tunnel.
#pragma once

#include "proxy_connection.h"

#include <cstddef>
#include <cstdint>

// The mark while bulk data comes down, and the size of one step that shows bulk.
inline constexpr int bulk_receive_mark = 512 * 1024;

// What the user writes in less than this (a keystroke, a request) may be answered at
// once, and lowers the mark at once.
inline constexpr std::size_t small_write = 64 * 1024;

// Longest time the mark stays up with nothing moved: the tail of a burst, which never
// reaches the mark, waits no longer than this.
inline constexpr int mark_wait_us = 1000;

// With the mark at one byte, poll reports the proxy readable at the first segment, so
// a download wakes the relay every ~100 kB, and each wake-up costs the proxy a
// cross-CPU round trip. With the mark up the relay wakes once per half MiB. It goes up
// only after one step has taken bulk_receive_mark bytes at once, which interactive
// traffic never does (and read and write, whose chunk is smaller, never can), and back
// to one byte once mark_wait_us has passed without a byte moved, or at once when the
// user writes something small, whose answer then comes without that wait. A FIN or a reset is
// reported by poll whatever the mark; the kernel also reports the socket readable
// before its window closes.
class receive_mark {
public:
    explicit receive_mark(proxy_connection& proxy) : proxy_(proxy) {}

    // After a step of the download that moved bytes.
    void moved(std::size_t bytes);

    // Milliseconds the next wait may take, or -1 while the mark is down.
    int ms_until_due() const;

    // After each wait: back to one byte when it is due. False with errno set when the
    // mark could not be lowered.
    bool lower_if_due();

    // Back to one byte now. False with errno set when the mark could not be lowered.
    bool lower_now();

private:
    enum class state { down, up, refused };

    proxy_connection& proxy_;
    state state_ = state::down;
    std::int64_t due_us_ = 0;
};
