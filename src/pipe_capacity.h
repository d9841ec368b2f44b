// The capacity of a pipe that the relay splices through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

// Capacity asked for a pipe while bulk data goes through it: the default limit for
// unprivileged users. A larger pipe lets one splice(2) move more, which saves
// system calls.
inline constexpr int bulk_pipe_size = 1024 * 1024;

// How long a direction must have moved nothing before its pipe is handed back.
inline constexpr int quiet_ms = 1000;

// The kernel counts pipe capacity per user, and a user beyond the budget gets small
// pipes everywhere, not only here. So a pipe is enlarged to bulk_pipe_size only once
// one splice has moved a whole pipe's worth, or the pipe was found full with more
// waiting, and handed back to the size it was found with after a quiet second. A
// pipe found at bulk_pipe_size or larger is left alone; a refused change leaves the
// pipe as it is and working.
class pipe_capacity {
public:
    // Null when fd is no pipe.
    static std::optional<pipe_capacity> of(int fd);

    // Bytes to ask of one splice.
    std::size_t size() const { return static_cast<std::size_t>(current_); }

    // After a splice through the pipe that moved bytes: enlarges the pipe when they
    // were a whole pipe's worth, and puts off the hand-back by quiet_ms.
    void enlarge_if_bulk(std::size_t bytes);

    // After a splice found the pipe full with more bytes waiting: bulk as well. A pipe
    // holds a number of pages, which segments may fill in part, so that it can be full
    // although no one splice moved a whole pipe's worth of bytes.
    void filled() { enlarge_if_bulk(size()); }

    // Milliseconds until hand_back() is due, or -1 while nothing is due.
    int ms_until_due() const;

    // Gives the capacity back once the pipe has been quiet for quiet_ms and what it
    // holds fits; tries again later when it does not fit.
    void hand_back();

private:
    enum class state { as_found, enlarged, refused };

    pipe_capacity(int fd, int size) : fd_(fd), found_(size), current_(size) {}

    int fd_;
    int found_;
    int current_;
    state state_ = state::as_found;
    std::int64_t last_moved_ms_ = 0;
    std::int64_t next_try_ms_ = 0; // the next hand-back attempt, while enlarged
    int retry_ms_ = quiet_ms;
};
