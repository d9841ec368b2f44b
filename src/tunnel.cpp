#include "tunnel.h"

#include "connect.h"
#include "io.h"
#include "message.h"
#include "poll_set.h"
#include "relay.h"
#include "sandbox.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

// The request goes out while the reply header comes in. A proxy may answer, or
// close, before it has read the whole request (a refusal needs only the request
// line); a send that waited for room first would then wait forever on a full socket
// buffer that nobody reads, and the proxy's answer would never be seen.
class handshake {
public:
    handshake(wiping<request_text>& request, reply_reader& reply)
        : request_(request), length_(request.get().length), reply_(reply)
    {
    }

    // Runs until the reply header is complete. Returns 0 when the proxy accepted,
    // else the exit status after reporting.
    int run(proxy_connection& connection, const char* desthost)
    {
        reply_reader::state reply = reply_reader::state::need_more;
        while (reply == reply_reader::state::need_more) {
            const short events = unsent() ? POLLIN | POLLOUT : POLLIN;
            poll_set set;
            const poll_set::wait on_proxy = set.add(connection, events);
            if (!set.wait_any())
                return report_failure("Error waiting for proxy: %s", std::strerror(errno));
            const short revents = set.revents(on_proxy);
            if (revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = connection.read(reply_.space(), reply_.space_size());
                if (n == 0)
                    return report_end_before_header(0);
                if (n < 0 && !is_try_again(errno))
                    return report_end_before_header(errno);
                if (n > 0)
                    reply = reply_.commit(static_cast<std::size_t>(n));
            }
            if (reply == reply_reader::state::need_more && (revents & POLLOUT) && unsent() &&
                !send_some(connection))
                return report_failure("Error writing request to proxy: %s", std::strerror(errno));
        }
        if (reply == reply_reader::state::too_long)
            return report_failure("Proxy reply header longer than %zu bytes",
                                  reply_header_capacity);
        reply_verdict verdict;
        judge_reply(reply_.header(), verdict);
        if (!verdict.accepted)
            return report_failure("Proxy could not open connection to %s: %s", desthost,
                                  verdict.reason);
        // Only an open tunnel needs the rest of the request: the proxy reads its header
        // to the end before it takes tunnel data. After a refusal the proxy may be
        // gone, and a failed send would hide the refusal's message.
        if (unsent() && !connection.send_all(request_.get().bytes + sent_, unsent()))
            return report_failure("Error writing request to proxy: %s", std::strerror(errno));
        request_.wipe();
        return 0;
    }

private:
    std::size_t unsent() const { return length_ - sent_; }

    // Sends what the socket takes now; it said it is writable. The request is wiped
    // once it has all gone: the credentials are not kept while the reply is awaited.
    bool send_some(proxy_connection& connection)
    {
        const ssize_t n = connection.send_now(request_.get().bytes + sent_, unsent());
        if (n > 0)
            sent_ += static_cast<std::size_t>(n);
        if (!unsent())
            request_.wipe();
        return n > 0 || (n < 0 && is_try_again(errno));
    }

    // The proxy closed (error 0) or reading from it failed before its reply header
    // ended. What it sent, if anything, is shown: a port that is no proxy is told by
    // its first line (an SSH server sends its banner, reads the request as a wrong
    // greeting and resets the connection).
    int report_end_before_header(int error) const
    {
        reply_excerpt excerpt;
        first_reply_line(reply_.received(), excerpt);
        const char* line = excerpt.text;
        if (error == 0 && !line[0])
            return report_failure("Proxy closed connection before replying");
        if (error == 0)
            return report_failure("Proxy closed connection before its reply header ended: %s",
                                  line);
        if (!line[0])
            return report_failure("Error reading from proxy: %s", std::strerror(error));
        if (error == ECONNRESET)
            return report_failure("Proxy reset connection before its reply header ended: %s", line);
        return report_failure("Error reading from proxy (%s) before its reply header ended: %s",
                              std::strerror(error), line);
    }

    wiping<request_text>& request_;
    const std::size_t length_; // the request's, which its wipe sets to 0
    std::size_t sent_ = 0;
    reply_reader& reply_;
};

// The reply header's buffer is static storage, not a stack frame: pages that a reply
// does not reach stay untouched, also in a build whose stack probes touch every page
// of a frame. A process runs one tunnel.
reply_reader tunnel_reply;

} // namespace

int run_handshake(proxy_connection& proxy, wiping<request_text>& request, const char* desthost,
                  reply_reader& reply)
{
    const int status = handshake(request, reply).run(proxy, desthost);
    request.wipe(); // of no more use after a failure
    return status;
}

confined_tunnel confine_tunnel(const connected_proxy& proxy)
{
    std::optional<staging_pipe> staging = staging_pipe_for(STDOUT_FILENO);
    const tunnel_descriptors descriptors{proxy.get(), staging ? staging->read_end.get() : -1,
                                         staging ? staging->write_end.get() : -1};
    const confinement_outcome outcome = enter_tunnel_sandbox(descriptors);
    return confined_tunnel(proxy.get(), std::move(staging), outcome);
}

int run_tunnel(confined_tunnel tunnel, wiping<request_text>& request, const char* desthost)
{
    proxy_connection proxy(tunnel.proxy_); // counts the handshake's reads and the relay's
    reply_reader& reply = tunnel_reply;
    if (const int status = run_handshake(proxy, request, desthost, reply); status != 0)
        return status;
    const std::string_view early = reply.rest();
    if (!write_all(STDOUT_FILENO, early.data(), early.size()))
        return report_failure("Error writing to standard output: %s", std::strerror(errno));
    return relay(proxy, STDIN_FILENO, STDOUT_FILENO, std::move(tunnel.staging_));
}
