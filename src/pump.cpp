#include "pump.h"

#include "call_flags.h"
#include "direct_calls.h"
#include "io.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

step_result splice_pump::step(endpoint& from, endpoint& to, std::size_t size)
{
    const ssize_t n = splice_between(from, to, size, splice_now_flags);
    if (n > 0) {
        spliced_before_ = true;
        waits_for_sink_ = false;
        return step_result::moved(static_cast<std::size_t>(n));
    }
    if (n == 0)
        return step_result::source_ended();
    switch (errno) {
    case EINTR:
        return step_result::nothing_now();
    case EAGAIN:
        // The end that was waited for is ready, so the other one is not: EAGAIN does
        // not tell an empty source from a full sink. Waiting for the other end next
        // keeps this from spinning.
        waits_for_sink_ = !waits_for_sink_;
        return waits_for_sink_ ? step_result::sink_full() : step_result::nothing_now();
    case EINVAL:
        if (!spliced_before_)
            return step_result::splice_refused();
        break;
    }
    // splice does not say which end failed. EPIPE is the sink's; EBADF is a standard
    // descriptor's (an inherited pipe end open for the other direction); anything
    // else belongs to the proxy connection.
    const bool sink = errno == EPIPE || (errno == EBADF ? from.is_proxy() : !from.is_proxy());
    return step_result::failed(sink, errno);
}

std::optional<staging_pipe> staging_pipe_for(int out_fd)
{
    int ends[2];
    if (!direct_is_regular_file(out_fd) || ::pipe2(ends, O_CLOEXEC) < 0)
        return std::nullopt;
    return staging_pipe{unique_fd(ends[0]), unique_fd(ends[1])};
}

staged_pump::staged_pump(staging_pipe pipe, char* buffer)
    : read_end_(std::move(pipe.read_end)), write_end_(std::move(pipe.write_end)), buffer_(buffer)
{
}

step_result staged_pump::step(endpoint& from, endpoint& to, std::size_t size)
{
    endpoint pipe_in = endpoint::descriptor(write_end_.get());
    endpoint pipe_out = endpoint::descriptor(read_end_.get());
    std::size_t taken = 0;
    if (staged_ == 0) {
        const ssize_t n = splice_between(from, pipe_in, size, splice_now_flags);
        if (n == 0)
            return step_result::source_ended();
        if (n < 0)
            return is_try_again(errno) ? step_result::nothing_now()
                                       : step_result::failed(false, errno);
        staged_ = taken = static_cast<std::size_t>(n);
    }
    while (staged_ > 0) {
        const ssize_t n = splice_between(pipe_out, to, staged_, splice_waiting_flags);
        if (n > 0) {
            staged_ -= static_cast<std::size_t>(n);
            spliced_before_ = true;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EINVAL && !spliced_before_) {
            return unstage(to, taken); // a file in append mode, for one
        } else {
            return step_result::failed(true, n == 0 ? EIO : errno);
        }
    }
    return step_result::moved(taken);
}

// The file refused splice before taking anything: what is staged goes on with read
// and write, and so does the rest of the tunnel.
step_result staged_pump::unstage(endpoint& to, std::size_t taken)
{
    while (staged_ > 0) {
        const std::size_t chunk = staged_ < copy_chunk ? staged_ : copy_chunk;
        const ssize_t n = read_some(read_end_.get(), buffer_, chunk);
        if (n <= 0)
            return step_result::failed(false, n == 0 ? EIO : errno);
        if (!to.write_all(buffer_, static_cast<std::size_t>(n)))
            return step_result::failed(true, errno);
        staged_ -= static_cast<std::size_t>(n);
    }
    return step_result::splice_refused(taken);
}

step_result copy_pump::step(endpoint& from, endpoint& to, std::size_t)
{
    std::size_t taken = 0;
    if (begin_ == end_) {
        const ssize_t n = from.read(buffer_, copy_chunk);
        if (n == 0)
            return step_result::source_ended();
        if (n < 0)
            return is_try_again(errno) ? step_result::nothing_now()
                                       : step_result::failed(false, errno);
        begin_ = 0;
        end_ = taken = static_cast<std::size_t>(n);
    }
    const ssize_t n = to.write_available(buffer_ + begin_, end_ - begin_);
    if (n < 0)
        return step_result::failed(true, errno);
    begin_ += static_cast<std::size_t>(n);
    return taken ? step_result::moved(taken) : step_result::nothing_now();
}
