// Request composition with arbitrary destination host, port and credentials texts:
// the exact layout (an IPv6 address host in brackets, as inet_pton reads one) or the
// right refusal, never a cut request, never a line break or control byte from the
// destination, and a Base64 encoding that decodes to exactly the credentials.

#include "fuzz_check.h"
#include "base64.h"
#include "request.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

// Strict RFC 4648 decoding with padding; nothing when text is no such encoding.
std::optional<std::string> base64_decode(std::string_view text)
{
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
        if (pad == 1 && text[i + 2] == '=')
            return std::nullopt;
        unsigned long group = 0;
        for (int j = 0; j < 4 - pad; ++j) {
            const std::size_t v = alphabet.find(text[i + j]);
            if (v == std::string::npos)
                return std::nullopt;
            group = group << 6 | v;
        }
        group <<= 6 * pad;
        // Unused bits of a padded group must be zero.
        if ((pad == 1 && (group & 0xFF)) || (pad == 2 && (group & 0xFFFF)))
            return std::nullopt;
        out += static_cast<char>(group >> 16 & 0xFF);
        if (pad < 2)
            out += static_cast<char>(group >> 8 & 0xFF);
        if (pad < 1)
            out += static_cast<char>(group & 0xFF);
    }
    return out;
}

bool unsafe(std::string_view text)
{
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7F)
            return true;
    return false;
}

// Long texts come cheaply: a short piece repeated.
std::string repeated(FuzzedDataProvider& input)
{
    const std::size_t times = input.ConsumeIntegralInRange<std::size_t>(1, 600);
    const std::string piece = input.ConsumeRandomLengthString(64);
    std::string text;
    for (std::size_t i = 0; i < times && text.size() < 6000; ++i)
        text += piece;
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const bool has_credentials = input.ConsumeBool();
    const std::string host = input.ConsumeBool() ? repeated(input) : input.ConsumeRandomLengthString();
    const std::string port = input.ConsumeRandomLengthString(32);
    const std::string credentials = input.ConsumeBool() ? repeated(input) : input.ConsumeRemainingBytesAsString();

    // The encoder on every byte value, NUL included.
    std::string encoded(base64_length(credentials.size()) + 1, '#');
    base64_encode_into(reinterpret_cast<const unsigned char*>(credentials.data()),
                       credentials.size(), encoded.data());
    check(encoded.back() == '\0', "encoding not terminated");
    encoded.pop_back();
    check(std::strlen(encoded.c_str()) == encoded.size(), "encoding length");
    check(base64_decode(encoded) == credentials, "Base64 round trip differs");

    // The credentials as the program has them: a NUL-terminated text.
    const malloc_text up = base64_encode(credentials.c_str());
    check(up != nullptr, "encoder failed");
    request_text request;
    std::memset(request.bytes, '#', sizeof request.bytes);
    const compose_result result =
        compose_request(host, port, has_credentials ? up.get() : nullptr, request);

    check(request.length <= request_max_length, "request longer than the limit");
    check(request.bytes[request.length] == '\0', "request not terminated");
    if (unsafe(host) || unsafe(port)) {
        check(result == compose_result::unsafe_destination, "unsafe destination not refused");
        check(request.length == 0, "refused request not empty");
        return 0;
    }
    in6_addr address;
    const bool ipv6 = ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
    std::string expected =
        "CONNECT " + (ipv6 ? "[" + host + "]" : host) + ":" + port + " HTTP/1.0";
    if (has_credentials)
        expected += "\r\nProxy-Authorization: Basic ";
    const std::size_t field_begin = expected.size();
    if (has_credentials)
        expected += up.get();
    expected += "\r\n\r\n";
    if (expected.size() > request_max_length) {
        check(result == compose_result::too_long, "over-long request not refused");
        check(request.length == 0, "refused request not empty");
        return 0;
    }
    check(result == compose_result::ok, "request refused");
    check(request.view() == expected, "request layout differs");
    if (has_credentials) {
        const std::string_view field =
            request.view().substr(field_begin, request.length - field_begin - 4);
        check(base64_decode(field) == std::string(credentials.c_str()),
              "credentials in the request do not decode exactly");
    }
    return 0;
}
