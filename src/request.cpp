#include "request.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace {

// Ends the last header line and the header.
constexpr std::string_view header_end = "\r\n\r\n";

// Appends to a request text; remembers an overflow instead of cutting silently.
class request_builder {
public:
    explicit request_builder(request_text& out) : out_(out) { out_.length = 0; }

    void append(std::string_view piece)
    {
        if (piece.size() > request_max_length - out_.length) {
            overflow_ = true;
            return;
        }
        std::memcpy(out_.bytes + out_.length, piece.data(), piece.size());
        out_.length += piece.size();
    }

    bool finish()
    {
        out_.bytes[out_.length] = '\0';
        return !overflow_;
    }

private:
    request_text& out_;
    bool overflow_ = false;
};

// True when text holds no control byte (0x00-0x1F, 0x7F) and no space, so that it
// cannot end the request line or add header lines of its own.
bool is_safe_request_word(std::string_view text)
{
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7F)
            return false;
    return true;
}

// True when host is an IPv6 address as inet_pton reads one (such as "::1"). Its
// colons would run into the port's, so it goes out in brackets; a bracketed one, a
// name, or any other text with a colon does not read as one.
bool is_ipv6_literal(std::string_view host)
{
    char text[INET6_ADDRSTRLEN]; // holds the longest form inet_pton takes
    if (host.size() >= sizeof text || host.find(':') == std::string_view::npos)
        return false;
    std::memcpy(text, host.data(), host.size());
    text[host.size()] = '\0';
    in6_addr address;
    return ::inet_pton(AF_INET6, text, &address) == 1;
}

} // namespace

compose_result compose_request(std::string_view host, std::string_view port,
                               const char* basic_credentials, request_text& out)
{
    out.length = 0;
    out.bytes[0] = '\0';
    if (!is_safe_request_word(host) || !is_safe_request_word(port))
        return compose_result::unsafe_destination;

    request_builder b(out);
    b.append("CONNECT ");
    const bool bracketed = is_ipv6_literal(host);
    if (bracketed)
        b.append("[");
    b.append(host);
    if (bracketed)
        b.append("]");
    b.append(":");
    b.append(port);
    b.append(" HTTP/1.0");
    if (basic_credentials) {
        b.append("\r\nProxy-Authorization: Basic ");
        b.append(basic_credentials);
    }
    b.append(header_end);
    if (!b.finish()) {
        out.length = 0;
        out.bytes[0] = '\0';
        return compose_result::too_long;
    }
    return compose_result::ok;
}
