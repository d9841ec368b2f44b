// The three ways one direction of the tunnel moves its bytes from a source to a sink.
// Each step moves what the two ends allow now and never waits; the relay's poll loop
// waits for the end that waits_for_sink() names. Every pump has the same two members,
// step(from, to, size) and waits_for_sink(), so that the relay has one call of each for
// whichever pump a direction has.
#pragma once

#include "endpoint.h"
#include "fd.h"

#include <cstddef>
#include <optional>
#include <sys/types.h>

// What one step did.
struct step_result {
    enum class outcome { moved, nothing_now, sink_full, source_ended, failed, splice_refused };

    outcome what;
    std::size_t taken = 0; // bytes taken from the source, for moved and splice_refused
    bool at_sink = false;  // for failed: the sink failed, else the source
    int error = 0;         // for failed

    static step_result moved(std::size_t n) { return {outcome::moved, n}; }
    static step_result nothing_now() { return {outcome::nothing_now}; }
    // Nothing moved: the source has bytes, and the sink takes none now.
    static step_result sink_full() { return {outcome::sink_full}; }
    static step_result source_ended() { return {outcome::source_ended}; }
    static step_result splice_refused(std::size_t n = 0) { return {outcome::splice_refused, n}; }
    static step_result failed(bool sink, int err) { return {outcome::failed, 0, sink, err}; }
};

// The kernel moves the bytes between a pipe and the proxy connection itself; nothing
// is held here.
class splice_pump {
public:
    step_result step(endpoint& from, endpoint& to, std::size_t size);
    bool waits_for_sink() const { return waits_for_sink_; }

private:
    bool spliced_before_ = false;
    bool waits_for_sink_ = false;
};

// The pipe of a staged_pump. It is made before the sandbox is entered, whose filter
// names its two ends and makes no pipe.
struct staging_pipe {
    unique_fd read_end;
    unique_fd write_end;
};

// A pipe when out_fd, where the proxy's data goes, is a regular file; else none, also
// when no pipe can be had (the data then goes with read and write).
std::optional<staging_pipe> staging_pipe_for(int out_fd);

// Proxy data on its way to a regular file passes through a pipe of this program's
// own: spliced from the proxy into the pipe, then from the pipe into the file, so it
// is copied once, into the file. The pipe is emptied before the proxy is read again.
class staged_pump {
public:
    // buffer (copy_chunk bytes) serves to hand on what is staged when the file refuses
    // splice.
    staged_pump(staging_pipe pipe, char* buffer);
    step_result step(endpoint& from, endpoint& to, std::size_t size);
    bool waits_for_sink() const { return false; }
    int pipe_write_end() const { return write_end_.get(); }

private:
    step_result unstage(endpoint& to, std::size_t taken);

    unique_fd read_end_;
    unique_fd write_end_;
    char* buffer_;
    std::size_t staged_ = 0;
    bool spliced_before_ = false;
};

// read(2) and write(2) through a buffer that holds at most one chunk read from the
// source and not yet wholly taken by the sink.
class copy_pump {
public:
    explicit copy_pump(char* buffer) : buffer_(buffer) {}
    // Reads at most copy_chunk bytes, whatever size says.
    step_result step(endpoint& from, endpoint& to, std::size_t size);
    bool waits_for_sink() const { return begin_ < end_; }

private:
    char* buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// Largest read on the read/write path; also the size of copy_pump's buffer.
inline constexpr std::size_t copy_chunk = 64 * 1024;
