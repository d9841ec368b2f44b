// Composition of the CONNECT request sent to the proxy.
#pragma once

#include <cstddef>
#include <string_view>

// The request is at most this many characters; it is refused, never cut, when longer.
inline constexpr std::size_t request_max_length = 4095;

struct request_text {
    char bytes[request_max_length + 1];
    std::size_t length;

    std::string_view view() const { return {bytes, length}; }
};

enum class compose_result { ok, unsafe_destination, too_long };

// "CONNECT host:port HTTP/1.0", then, when basic_credentials is given (already
// Base64-encoded), "\r\nProxy-Authorization: Basic " and the credentials, then "\r\n\r\n".
// A host that is an IPv6 address goes in brackets ("CONNECT [::1]:22"); any other host
// as it stands. A host or port with a space or control byte is refused as
// unsafe_destination.
compose_result compose_request(std::string_view host, std::string_view port,
                               const char* basic_credentials, request_text& out);
