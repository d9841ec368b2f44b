#include "relay.h"

#include "message.h"
#include "pipe_capacity.h"
#include "poll_set.h"
#include "proxy_connection.h"
#include "pump.h"
#include "receive_mark.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <poll.h>
#include <type_traits>
#include <variant>

namespace {

// Calls f with the alternative that v holds: std::visit without its error path, which
// would link the C++ exception run-time into a program that has no exceptions.
template <std::size_t index = 0, typename Variant, typename F>
decltype(auto) with_held(Variant& v, F&& f)
{
    constexpr std::size_t last = std::variant_size_v<std::remove_const_t<Variant>> - 1;
    if constexpr (index == last) {
        return f(*std::get_if<index>(&v));
    } else {
        if (auto* held = std::get_if<index>(&v))
            return f(*held);
        return with_held<index + 1>(v, f);
    }
}

int earliest(int a_ms, int b_ms)
{
    if (a_ms < 0 || b_ms < 0)
        return a_ms < 0 ? b_ms : a_ms;
    return a_ms < b_ms ? a_ms : b_ms;
}

// One direction of the tunnel: a source, a sink and the pump that moves the bytes.
// The pump is chosen once, from what the standard descriptor is; the one change
// later is the fall-back to read and write when a descriptor refuses splice.
class direction {
public:
    // Proxy to standard output.
    static direction from_proxy(proxy_connection& proxy, int out_fd, char* buffer,
                                std::optional<staging_pipe> staging)
    {
        direction down(endpoint::proxy(proxy), endpoint::descriptor(out_fd), out_fd, buffer,
                       std::move(staging));
        down.mark_.emplace(proxy);
        return down;
    }
    // Standard input to proxy.
    static direction to_proxy(int in_fd, proxy_connection& proxy, char* buffer)
    {
        return direction(endpoint::descriptor(in_fd), endpoint::proxy(proxy), in_fd, buffer);
    }

    // Moves what the two ends allow now. Returns false after reporting a failure.
    bool step()
    {
        const step_result r = run_pump();
        last_taken_ = r.what == step_result::outcome::moved ? r.taken : 0;
        switch (r.what) {
        case step_result::outcome::moved:
            if (pipe_)
                pipe_->enlarge_if_bulk(r.taken);
            if (mark_)
                mark_->moved(r.taken);
            break;
        case step_result::outcome::nothing_now:
            break;
        case step_result::outcome::sink_full:
            if (pipe_ && from_.is_proxy())
                pipe_->filled();
            break;
        case step_result::outcome::source_ended:
            ended_ = true;
            break;
        case step_result::outcome::splice_refused:
            pump_ = copy_pump(buffer_);
            pipe_.reset();
            break;
        case step_result::outcome::failed:
            report(r);
            return false;
        }
        return true;
    }

    bool ended() const { return ended_; }

    // Bytes the last step took from the source.
    std::size_t last_taken() const { return last_taken_; }

    // poll never reports the write end of a pipe readable: as standard input it would
    // hold the relay for ever. A read of nothing fails there (EBADF) and takes nothing
    // from a read end. Pipes only: on a terminal it would stop a background process.
    // Returns false after reporting.
    bool source_readable()
    {
        char none;
        if (!pipe_ || from_.is_proxy() || from_.read(&none, 0) == 0)
            return true;
        report(step_result::failed(false, errno));
        return false;
    }

    // Adds the next wait: for the sink to take data, or for the source to have some.
    poll_set::wait watch(poll_set& set) const
    {
        return waits_for_sink() ? to_.watch(set, POLLOUT) : from_.watch(set, POLLIN);
    }

    int ms_until_due() const
    {
        return earliest(pipe_ ? pipe_->ms_until_due() : -1, mark_ ? mark_->ms_until_due() : -1);
    }

    // The user has written to the far side, which may answer at once: the download's
    // mark goes back to one byte now. Returns false after reporting a failure.
    bool expect_answer()
    {
        if (!mark_ || mark_->lower_now())
            return true;
        report_failure("Error waiting for data: %s", std::strerror(errno));
        return false;
    }

    // After each wait: what is due. Returns false after reporting a failure.
    bool after_wait()
    {
        if (pipe_)
            pipe_->hand_back();
        if (!mark_ || mark_->lower_if_due())
            return true;
        report_failure("Error waiting for data: %s", std::strerror(errno));
        return false;
    }

private:
    direction(endpoint from, endpoint to, int standard_fd, char* buffer,
              std::optional<staging_pipe> staging = {})
        : from_(from), to_(to), buffer_(buffer), pump_(copy_pump(buffer))
    {
        if ((pipe_ = pipe_capacity::of(standard_fd))) {
            pump_ = splice_pump();
        } else if (staging) {
            staged_pump staged(std::move(*staging), buffer);
            pipe_ = pipe_capacity::of(staged.pipe_write_end());
            pump_ = std::move(staged);
        }
    }

    void report(const step_result& r) const
    {
        const char* reason = std::strerror(r.error);
        if (from_.is_proxy()) {
            if (r.at_sink)
                report_failure("Error writing to standard output: %s", reason);
            else
                report_failure("Error reading from proxy: %s", reason);
        } else {
            if (r.at_sink)
                report_failure("Error writing to proxy: %s", reason);
            else
                report_failure("Error reading from standard input: %s", reason);
        }
    }

    bool waits_for_sink() const
    {
        return with_held(pump_, [](const auto& pump) { return pump.waits_for_sink(); });
    }

    step_result run_pump()
    {
        const std::size_t size = pipe_ ? pipe_->size() : copy_chunk;
        return with_held(pump_, [&](auto& pump) { return pump.step(from_, to_, size); });
    }

    endpoint from_;
    endpoint to_;
    char* buffer_; // copy_chunk bytes, for the read/write path
    std::variant<splice_pump, staged_pump, copy_pump> pump_;
    std::optional<pipe_capacity> pipe_; // the pipe that this direction splices through
    std::optional<receive_mark> mark_;  // the download's
    std::size_t last_taken_ = 0;
    bool ended_ = false;
};

} // namespace

int relay(proxy_connection& connection, int in_fd, int out_fd, std::optional<staging_pipe> staging)
{
    // Only the proxy connection, which is this program's own, becomes non-blocking.
    if (!connection.prepare_for_relay())
        return report_failure("Error setting up proxy connection: %s", std::strerror(errno));

    // Static storage, not a stack frame: the stack probes of -fstack-clash-protection
    // would touch all 128 KiB of a frame, while pages of these that no chunk reaches are
    // never touched. The relay runs once per process.
    static char down_buffer[copy_chunk];
    static char up_buffer[copy_chunk];
    direction down = direction::from_proxy(connection, out_fd, down_buffer, std::move(staging));
    direction up = direction::to_proxy(in_fd, connection, up_buffer);
    if (!up.source_readable())
        return failure_status;
    bool shut_down = false;

    for (;;) {
        if (up.ended() && !shut_down) {
            if (!connection.shut_down_sending())
                return report_failure("Error shutting down proxy: %s", std::strerror(errno));
            shut_down = true;
        }

        poll_set set;
        const poll_set::wait down_wait = down.watch(set);
        const poll_set::wait up_wait = up.ended() ? poll_set::wait{} : up.watch(set);
        const int ready_count = set.wait_until(earliest(down.ms_until_due(), up.ms_until_due()));
        if (ready_count < 0)
            return report_failure("Error waiting for data: %s", std::strerror(errno));
        if (!down.after_wait() || !up.after_wait())
            return failure_status;
        if (ready_count == 0)
            continue;

        // The proxy side is served first: once the proxy has ended, its end ends the
        // tunnel at once, and nothing more is taken from standard input to be lost.
        if (set.ready(down_wait)) {
            if (!down.step())
                return failure_status;
            if (down.ended()) {
                if (!connection.ended_in_order())
                    return report_failure("Error reading from proxy: %s",
                                          std::strerror(ECONNRESET));
                return 0;
            }
        }
        if (!up.ended() && set.ready(up_wait)) {
            if (!up.step())
                return failure_status;
            // A small write (a keystroke, a request) is answered without the mark's wait.
            const std::size_t taken = up.last_taken();
            if (taken > 0 && taken < small_write && !down.expect_answer())
                return failure_status;
        }
    }
}
