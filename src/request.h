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

// True when text holds no control byte (0x00-0x1F, 0x7F) and no space, so that it
// cannot end the request line or add header lines of its own.
bool is_safe_request_word(std::string_view text);

// "CONNECT host:port HTTP/1.0", then, when basic_credentials is given (already
// Base64-encoded), "\r\nProxy-Authorization: Basic " and the credentials, then "\r\n\r\n".
compose_result compose_request(std::string_view host, std::string_view port,
                               const char* basic_credentials, request_text& out);
