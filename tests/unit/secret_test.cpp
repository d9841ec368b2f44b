/*
 * Checks that wiped objects hold nothing but zero bytes, first by calling the wipe directly on a
 * composed request and a word scanner, then by running a handshake over a local socket pair. Both
 * tests fill the object first and then inspect its raw storage, so leftovers that accessors would
 * hide still count.
 */
#include "secret.h"

#include "credentials.h"
#include "reply.h"
#include "request.h"
#include "tunnel.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Looks at the whole object representation, padding included, so a value that merely reads as
// empty does not pass.
template <typename T>
bool all_zero(const T& value)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
    return std::all_of(bytes, bytes + sizeof value, [](unsigned char b) { return b == 0; });
}

// Returns void because ASSERT_EQ needs that; a failure leaves this helper, not the calling test.
void fill_request(request_text& request, const char* text)
{
    ASSERT_EQ(compose_request("h", "1", text, request), compose_result::ok);
}

TEST(Secret, WipeZeroesTheValueAndLeavesItUsable)
{
    auto request = std::make_unique<wiping<request_text>>();
    fill_request(request->get(), "dTpw");
    // Without this, the check after the wipe could pass on a request that was never filled.
    ASSERT_FALSE(all_zero(request->get()));
    request->wipe();
    EXPECT_TRUE(all_zero(request->get()));
    EXPECT_EQ(request->get().view(), "");

    auto word = std::make_unique<wiping<auth_word_scanner>>();
    // The length 10 is nine characters plus the newline, without the terminating null.
    word->get().feed("user:pass\n", 10);
    word->wipe();
    EXPECT_TRUE(all_zero(word->get()));
    EXPECT_FALSE(word->get().found());
    word->get().feed("again ", 6); // an all-zero scanner is a fresh one
    EXPECT_EQ(std::string(word->get().word()), "again");
}

// The handshake over a socket pair whose other end has the reply waiting, or has
// closed: either way the request, credentials and all, is wiped when it returns.
TEST(Secret, HandshakeWipesTheRequest)
{
    const struct {
        const char* reply;
        int status;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\n\r\n", 0},
        {"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", 255},
        {"", 255}, // closed before replying
    };
    for (const auto& c : cases) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        const std::size_t size = std::strlen(c.reply);
        ASSERT_EQ(::write(pair[1], c.reply, size), static_cast<ssize_t>(size));
        // Ends the stream after the reply, so the empty case reads end of file instead of
        // blocking; pair[1] can still receive the request.
        ASSERT_EQ(::shutdown(pair[1], SHUT_WR), 0);

        auto request = std::make_unique<wiping<request_text>>();
        fill_request(request->get(), "dTpw");
        // Copied beforehand, since the handshake clears the original.
        const std::string sent(request->get().view());
        auto reply = std::make_unique<reply_reader>();
        proxy_connection proxy(pair[0]);
        EXPECT_EQ(run_handshake(proxy, *request, "h", *reply), c.status) << c.reply;
        EXPECT_TRUE(all_zero(request->get())) << c.reply;

        if (c.status == 0) {
            // The spare byte exposes surplus output: anything sent beyond the request makes read
            // return more than sent.size().
            std::string received(sent.size() + 1, '\0');
            EXPECT_EQ(::read(pair[1], &received[0], received.size()),
                      static_cast<ssize_t>(sent.size()));
            EXPECT_EQ(received.substr(0, sent.size()), sent);
        }
        ::close(pair[0]);
        ::close(pair[1]);
    }
}

} // namespace
