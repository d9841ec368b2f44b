#include "relay.h"

#include "direct_calls.h"
#include "io.h"
#include "message.h"
#include "pipe_capacity.h"
#include "pump.h"
#include "tcp.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <variant>

namespace {

// One direction of the tunnel: a source, a sink and the pump that moves the bytes.
// The pump is chosen once, from what the standard descriptor is; the one change
// later is the fall-back to read and write when a descriptor refuses splice.
class direction {
public:
    // Proxy to standard output.
    static direction from_proxy(proxy_connection& proxy, int out_fd, char* buffer,
                                std::optional<staging_pipe> staging)
    {
        return direction(source::proxy(proxy), out_fd, buffer, std::move(staging));
    }
    // Standard input to proxy.
    static direction to_proxy(int in_fd, proxy_connection& proxy, char* buffer)
    {
        return direction(source::standard_input(in_fd), proxy.fd(), buffer);
    }

    // Moves what the two ends allow now. Returns false after reporting a failure.
    bool step()
    {
        const step_result r = run_pump();
        switch (r.what) {
        case step_result::outcome::moved:
            if (pipe_)
                pipe_->enlarge_if_bulk(r.taken);
            break;
        case step_result::outcome::nothing_now:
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

    // What the next wait is for: the sink to take data, or the source to have some.
    pollfd next_wait() const
    {
        return waits_for_sink() ? pollfd{to_, POLLOUT, 0} : pollfd{from_.fd(), POLLIN, 0};
    }

    int ms_until_due() const { return pipe_ ? pipe_->ms_until_due() : -1; }
    void hand_back_pipe()
    {
        if (pipe_)
            pipe_->hand_back();
    }

private:
    direction(source from, int to, char* buffer, std::optional<staging_pipe> staging = {})
        : from_(from), to_(to), buffer_(buffer), pump_(copy_pump(buffer))
    {
        const int standard_end = from_.is_proxy() ? to : from_.fd();
        if ((pipe_ = pipe_capacity::of(standard_end))) {
            pump_ = splice_pump();
        } else if (staging) {
            staged_pump staged(std::move(*staging));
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

    // std::get_if, not std::visit: visit's error path would link the C++ exception
    // run-time into a program that has no exceptions.
    bool waits_for_sink() const
    {
        if (const auto* p = std::get_if<splice_pump>(&pump_))
            return p->waits_for_sink();
        if (const auto* p = std::get_if<staged_pump>(&pump_))
            return p->waits_for_sink();
        return std::get_if<copy_pump>(&pump_)->waits_for_sink();
    }

    step_result run_pump()
    {
        const std::size_t size = pipe_ ? pipe_->size() : copy_chunk;
        if (auto* p = std::get_if<splice_pump>(&pump_))
            return p->step(from_, to_, size);
        if (auto* p = std::get_if<staged_pump>(&pump_))
            return p->step(from_, to_, size, buffer_);
        return std::get_if<copy_pump>(&pump_)->step(from_, to_);
    }

    source from_;
    int to_;
    char* buffer_; // copy_chunk bytes, for the read/write path
    std::variant<splice_pump, staged_pump, copy_pump> pump_;
    std::optional<pipe_capacity> pipe_; // the pipe that this direction splices through
    bool ended_ = false;
};

// Adds a wait to the poll set, sharing an entry when the descriptor is already there
// (standard input and output may be one socket).
void watch(pollfd* set, nfds_t& count, const pollfd& wait)
{
    for (nfds_t i = 0; i < count; ++i) {
        if (set[i].fd == wait.fd) {
            set[i].events = static_cast<short>(set[i].events | wait.events);
            return;
        }
    }
    set[count++] = wait;
}

bool ready(const pollfd* set, nfds_t count, const pollfd& wait)
{
    const short wanted = static_cast<short>(wait.events | POLLHUP | POLLERR | POLLNVAL);
    for (nfds_t i = 0; i < count; ++i)
        if (set[i].fd == wait.fd)
            return set[i].revents & wanted;
    return false;
}

int earliest(int a_ms, int b_ms)
{
    if (a_ms < 0 || b_ms < 0)
        return a_ms < 0 ? b_ms : a_ms;
    return a_ms < b_ms ? a_ms : b_ms;
}

} // namespace

int relay(proxy_connection& connection, int in_fd, int out_fd,
          std::optional<staging_pipe> staging)
{
    const int proxy = connection.fd();
    // Only the proxy connection, which is this program's own, becomes non-blocking, so
    // that neither direction can hold up the other on it.
    if (::fcntl(proxy, F_SETFL, O_NONBLOCK) < 0 || !send_without_delay(proxy))
        return report_failure("Error setting up proxy connection: %s", std::strerror(errno));

    // Static storage, not a stack frame: the stack probes of -fstack-clash-protection
    // would touch all 128 KiB of a frame, while pages of these that no chunk reaches are
    // never touched. The relay runs once per process.
    static char down_buffer[copy_chunk];
    static char up_buffer[copy_chunk];
    direction down = direction::from_proxy(connection, out_fd, down_buffer, std::move(staging));
    direction up = direction::to_proxy(in_fd, connection, up_buffer);
    bool shut_down = false;

    for (;;) {
        if (up.ended() && !shut_down) {
            if (direct_shutdown(proxy, SHUT_WR) < 0 && errno != ENOTCONN)
                return report_failure("Error shutting down proxy: %s", std::strerror(errno));
            shut_down = true;
        }

        const pollfd down_wait = down.next_wait();
        const pollfd up_wait = up.next_wait();
        pollfd set[2];
        nfds_t count = 0;
        watch(set, count, down_wait);
        if (!up.ended())
            watch(set, count, up_wait);
        const int ready_count =
            wait_until(set, count, earliest(down.ms_until_due(), up.ms_until_due()));
        if (ready_count < 0)
            return report_failure("Error waiting for data: %s", std::strerror(errno));
        down.hand_back_pipe();
        up.hand_back_pipe();
        if (ready_count == 0)
            continue;

        // The proxy side is served first: once the proxy has ended, its end ends the
        // tunnel at once, and nothing more is taken from standard input to be lost.
        if (ready(set, count, down_wait)) {
            if (!down.step())
                return failure_status;
            if (down.ended()) {
                if (!connection.ended_in_order())
                    return report_failure("Error reading from proxy: %s",
                                          std::strerror(ECONNRESET));
                return 0;
            }
        }
        if (!up.ended() && ready(set, count, up_wait)) {
            if (!up.step())
                return failure_status;
        }
    }
}
