/*
 * Checks, over real loopback connections, that a proxy_connection can still tell an orderly end of
 * stream from a reset once the reset's error has been consumed. For each case the peer sends data
 * and ends the connection in its own way; the stream is then drained through the proxy_connection,
 * and last comes the question of how it ended. That order matters: asked before the drain, the
 * error would still be pending and the case would prove nothing. A system whose TCP_INFO is too
 * short skips the test.
 */
#include "proxy_connection.h"

#include "fd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A connected pair of TCP sockets on 127.0.0.1.
struct tcp_pair {
    unique_fd ours;
    unique_fd theirs;
};

tcp_pair connected_pair()
{
    unique_fd listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener.get(), 1), 0);
    // The bind asked for port 0, so the kernel picked a free one; this puts it into addr for the
    // connect below.
    EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &length), 0);
    tcp_pair pair{unique_fd(::socket(AF_INET, SOCK_STREAM, 0)), unique_fd()};
    // The kernel completes the handshake from the listen queue, so a blocking connect returns
    // before accept is called and one thread can play both ends.
    EXPECT_EQ(::connect(pair.ours.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    pair.theirs.reset(::accept(listener.get(), nullptr, nullptr));
    EXPECT_TRUE(pair.theirs.valid());
    return pair;
}

void reset_by_peer(unique_fd& theirs)
{
    // Lingering on with a timeout of zero makes the close send a reset instead of a FIN.
    const linger abort_on_close{1, 0};
    ASSERT_EQ(
        ::setsockopt(theirs.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close),
        0);
    theirs.reset();
}

// Reads to the end of the stream through proxy, with read and splice in turn, so that
// each takes a part; the first error is taken and not reported again, as when a splice
// that had moved some bytes takes it. Returns the bytes read.
std::uint64_t read_to_end_taking_error(proxy_connection& proxy)
{
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    const unique_fd pipe_out(ends[0]);
    const unique_fd pipe_in(ends[1]);
    std::uint64_t total = 0;
    char buffer[1000]; // less than was sent
    // The bound turns a stream that keeps giving errors or bytes, but never 0, into a failure
    // instead of an endless loop.
    for (int i = 0; i < 1000; ++i) {
        const bool by_splice = i % 2 == 1;
        const ssize_t n = by_splice ? proxy.splice_to(pipe_in.get(), sizeof buffer, 0)
                                    : proxy.read(buffer, sizeof buffer);
        if (n == 0)
            return total;
        if (n < 0) {
            EXPECT_EQ(errno, ECONNRESET);
            continue;
        }
        total += static_cast<std::uint64_t>(n);
        if (by_splice) {
            // Emptying the pipe after each splice keeps it from filling and blocking a later one,
            // and shows that n bytes really went through.
            EXPECT_EQ(::read(pipe_out.get(), buffer, sizeof buffer), n);
        }
    }
    ADD_FAILURE() << "no end of stream";
    return total;
}

// The length of the TCP_INFO this system gives. qemu-user 7.2 gives 4 bytes, without
// the count of received bytes that tells a reset from an orderly end.
socklen_t tcp_info_length()
{
    const tcp_pair pair = connected_pair();
    tcp_info info{};
    socklen_t length = sizeof info;
    EXPECT_EQ(::getsockopt(pair.ours.get(), IPPROTO_TCP, TCP_INFO, &info, &length), 0);
    return length;
}

// Which side shuts down first decides the TCP states our socket passes through, so both orders are
// tried.
enum class end_kind {
    fin,
    fin_after_our_shutdown,
    fin_before_our_shutdown,
    reset,
    reset_after_our_shutdown
};

TEST(ProxyEnd, TellsAnOrderlyEndFromAResetWhoseErrorWasTaken)
{
    // The length TCP_INFO must reach to include the whole counter: its offset plus its size.
    constexpr std::size_t counted =
        offsetof(tcp_info, tcpi_bytes_received) + sizeof(tcp_info::tcpi_bytes_received);
    if (const socklen_t length = tcp_info_length(); length < counted)
        GTEST_SKIP() << "TCP_INFO gives " << length << " bytes here (qemu-user gives 4):"
                     << " a reset can't be told from an orderly end";
    const struct {
        end_kind kind;
        bool in_order;
    } cases[] = {
        {end_kind::fin, true},
        {end_kind::fin_after_our_shutdown, true},
        {end_kind::fin_before_our_shutdown, true},
        {end_kind::reset, false},
        {end_kind::reset_after_our_shutdown, false},
    };
    for (const auto& c : cases) {
        tcp_pair pair = connected_pair();
        const char data[3000] = {};
        // With at most 1000 bytes a call, 3000 take at least three: read, splice, read.
        ASSERT_EQ(::write(pair.theirs.get(), data, sizeof data), ssize_t{sizeof data});
        switch (c.kind) {
        case end_kind::fin:
            ASSERT_EQ(::shutdown(pair.theirs.get(), SHUT_WR), 0);
            break;
        case end_kind::fin_after_our_shutdown:
            ASSERT_EQ(::shutdown(pair.ours.get(), SHUT_WR), 0);
            ASSERT_EQ(::shutdown(pair.theirs.get(), SHUT_WR), 0);
            break;
        case end_kind::fin_before_our_shutdown:
            ASSERT_EQ(::shutdown(pair.theirs.get(), SHUT_WR), 0);
            ASSERT_EQ(::shutdown(pair.ours.get(), SHUT_WR), 0);
            break;
        case end_kind::reset:
            reset_by_peer(pair.theirs);
            break;
        case end_kind::reset_after_our_shutdown:
            ASSERT_EQ(::shutdown(pair.ours.get(), SHUT_WR), 0);
            reset_by_peer(pair.theirs);
            break;
        }
        // The pair still owns the descriptor and outlives proxy.
        proxy_connection proxy(pair.ours.get());
        const std::uint64_t read = read_to_end_taking_error(proxy);
        EXPECT_EQ(read, 3000u) << "case " << static_cast<int>(c.kind);
        EXPECT_EQ(proxy.ended_in_order(), c.in_order)
            << "case " << static_cast<int>(c.kind) << ", " << read << " bytes read";
    }
}

} // namespace
