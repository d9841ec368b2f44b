/*
 * Checks the CONNECT request text built from a host, a port and optional credentials. Each test
 * goes through one helper, which calls compose_request on a fresh buffer and hands back the result
 * code with a copy of the text. The tests cover the exact bytes of accepted requests, the refusal
 * of unsafe destination bytes, and the length limit from both sides.
 */
#include "request.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

struct composed {
    compose_result result;
    std::string text;
};

composed compose(const std::string& host, const std::string& port, const char* credentials)
{
    auto out = std::make_unique<request_text>();
    const compose_result r = compose_request(host, port, credentials, *out);
    // Checked on refusals too, so length must index a valid terminator whatever the result.
    EXPECT_EQ(out->bytes[out->length], '\0');
    // The text is copied into a string because the buffer is freed on return.
    return {r, std::string(out->view())};
}

TEST(Request, ExactBytes)
{
    // Null credentials leave out the Proxy-Authorization line, while an empty string keeps it with
    // nothing after "Basic ". Brackets depend on the host being a valid address, not on its
    // colons: 1::2::3 has two "::" and stays bare.
    const struct {
        const char* host;
        const char* port;
        const char* credentials;
        const char* text;
    } cases[] = {
        {"example.net", "22", nullptr, "CONNECT example.net:22 HTTP/1.0\r\n\r\n"},
        {"", "ssh", nullptr, "CONNECT :ssh HTTP/1.0\r\n\r\n"},
        // An IPv6 address goes in brackets; a host already in brackets, or any other
        // text with a colon, goes as it stands.
        {"::1", "22", nullptr, "CONNECT [::1]:22 HTTP/1.0\r\n\r\n"},
        {"2001:db8::7", "22", nullptr, "CONNECT [2001:db8::7]:22 HTTP/1.0\r\n\r\n"},
        {"::ffff:192.0.2.1", "22", nullptr, "CONNECT [::ffff:192.0.2.1]:22 HTTP/1.0\r\n\r\n"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", "22", nullptr, // the longest form
         "CONNECT [ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255]:22 HTTP/1.0\r\n\r\n"},
        {"[::1]", "443", nullptr, "CONNECT [::1]:443 HTTP/1.0\r\n\r\n"},
        {"host:80", "22", nullptr, "CONNECT host:80:22 HTTP/1.0\r\n\r\n"},
        {"1::2::3", "22", nullptr, "CONNECT 1::2::3:22 HTTP/1.0\r\n\r\n"},
        {"fe80::1%eth0", "22", nullptr, "CONNECT fe80::1%eth0:22 HTTP/1.0\r\n\r\n"},
        {"00000::1", "22", nullptr, "CONNECT 00000::1:22 HTTP/1.0\r\n\r\n"},
        {"192.0.2.1", "22", nullptr, "CONNECT 192.0.2.1:22 HTTP/1.0\r\n\r\n"},
        {"::1", "1", "dTpw", "CONNECT [::1]:1 HTTP/1.0\r\nProxy-Authorization: Basic dTpw\r\n\r\n"},
        {"h", "1", "dTpw", "CONNECT h:1 HTTP/1.0\r\nProxy-Authorization: Basic dTpw\r\n\r\n"},
        {"h", "1", "", "CONNECT h:1 HTTP/1.0\r\nProxy-Authorization: Basic \r\n\r\n"},
    };
    for (const auto& c : cases) {
        const composed r = compose(c.host, c.port, c.credentials);
        EXPECT_EQ(r.result, compose_result::ok);
        EXPECT_EQ(r.text, c.text);
    }
}

TEST(Request, RefusesControlBytesAndSpacesInDestination)
{
    const char* bad[] = {"a b", "a\r\nX-Injected: 1", "a\n", "\x1b[2J", "a\x7f", "a\t"};
    for (const char* word : bad) {
        EXPECT_EQ(compose(word, "22", nullptr).result, compose_result::unsafe_destination) << word;
        EXPECT_EQ(compose("h", word, nullptr).result, compose_result::unsafe_destination) << word;
    }
    // The explicit length 3 keeps the null byte, where a plain literal would end at "a".
    EXPECT_EQ(compose(std::string("a\0b", 3), "22", nullptr).result,
              compose_result::unsafe_destination);
    // Bytes above 0x7f are not control bytes here and pass.
    EXPECT_EQ(compose("h\xc3\xa9", "22", nullptr).result, compose_result::ok);
}

TEST(Request, RefusedNeverCutAtTheLimit)
{
    // "CONNECT " + host + ":1 HTTP/1.0\r\n\r\n" is host + 23 characters.
    const std::size_t overhead = std::string("CONNECT :1 HTTP/1.0\r\n\r\n").size();
    const std::size_t fitting = request_max_length - overhead;
    const composed at_limit = compose(std::string(fitting, 'h'), "1", nullptr);
    EXPECT_EQ(at_limit.result, compose_result::ok);
    // The limit is inclusive and leaves out the terminator, which the helper finds at
    // bytes[request_max_length].
    EXPECT_EQ(at_limit.text.size(), request_max_length);
    // With 1, 2 or 4 extra characters the host still fits and only the closing "\r\n\r\n" crosses
    // the limit; with 5000 the host alone exceeds it.
    for (std::size_t extra : {1u, 2u, 4u, 5000u}) {
        const composed r = compose(std::string(fitting + extra, 'h'), "1", nullptr);
        EXPECT_EQ(r.result, compose_result::too_long) << extra;
        // A refusal leaves no partial request behind.
        EXPECT_EQ(r.text, "");
    }
    // Host and port are short, so the credentials alone cause this refusal.
    const std::string long_credentials(request_max_length, 'A');
    EXPECT_EQ(compose("h", "1", long_credentials.c_str()).result, compose_result::too_long);
}

} // namespace
