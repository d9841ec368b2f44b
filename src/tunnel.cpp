#include "tunnel.h"

#include "io.h"
#include "relay.h"
#include "reply.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int report(const char* what)
{
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
    return 255;
}

// The handshake: the request goes out while the reply header comes in.
class handshake {
public:
    explicit handshake(const request_text& request) : request_(request) {}

    // Runs until the reply header is complete. Returns 0 when the proxy accepted,
    // else the exit status after reporting.
    int run(int proxy, const char* desthost)
    {
        reply_reader::state reply = reply_reader::state::need_more;
        while (reply == reply_reader::state::need_more) {
            pollfd p{proxy, static_cast<short>(unsent() ? POLLIN | POLLOUT : POLLIN), 0};
            if (!wait_any(&p, 1))
                return report("Error waiting for proxy");
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::read(proxy, reply_.space(), reply_.space_size());
                if (n == 0) {
                    std::fputs("Proxy closed connection before replying\n", stderr);
                    return 255;
                }
                if (n < 0 && !is_try_again(errno))
                    return report("Error reading from proxy");
                if (n > 0)
                    reply = reply_.commit(static_cast<std::size_t>(n));
            }
            if (reply == reply_reader::state::need_more && (p.revents & POLLOUT) && unsent() &&
                !send_some(proxy))
                return report("Error writing request to proxy");
        }
        if (reply == reply_reader::state::too_long) {
            std::fprintf(stderr, "Proxy reply header longer than %zu bytes\n",
                         reply_header_capacity);
            return 255;
        }
        reply_verdict verdict;
        judge_reply(reply_.header(), verdict);
        if (!verdict.accepted) {
            std::fprintf(stderr, "Proxy could not open connection to %s: %s\n", desthost,
                         verdict.descr);
            return 255;
        }
        if (unsent() && !send_all(proxy, request_.bytes + sent_, unsent()))
            return report("Error writing request to proxy");
        return 0;
    }

    // Every byte read from the proxy: the header and what came with it.
    std::uint64_t bytes_read() const { return reply_.header().size() + reply_.rest().size(); }

    // Tunnel data that came with the reply header.
    std::string_view early_data() const { return reply_.rest(); }

private:
    std::size_t unsent() const { return request_.length - sent_; }

    // Sends what the socket takes now; it said it is writable.
    bool send_some(int proxy)
    {
        const ssize_t n =
            ::send(proxy, request_.bytes + sent_, unsent(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            sent_ += static_cast<std::size_t>(n);
        return n > 0 || (n < 0 && is_try_again(errno));
    }

    const request_text& request_;
    std::size_t sent_ = 0;
    reply_reader reply_;
};

} // namespace

int run_tunnel(int proxy, const request_text& request, const char* desthost)
{
    handshake h(request);
    if (const int status = h.run(proxy, desthost); status != 0)
        return status;
    const std::string_view early = h.early_data();
    if (!write_all(STDOUT_FILENO, early.data(), early.size()))
        return report("Error writing to standard output");
    return relay(proxy, STDIN_FILENO, STDOUT_FILENO, h.bytes_read());
}
