#include "reply.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

struct read_result {
    reply_reader::state state;
    std::string header;
    std::string rest;
    std::size_t committed; // bytes taken before the reader stopped asking
};

// Feeds reply in the given pieces, as reads of at most space_size() bytes would.
read_result feed(const std::string& reply, const std::vector<std::size_t>& cuts)
{
    auto reader = std::make_unique<reply_reader>();
    reply_reader::state state = reply_reader::state::need_more;
    std::size_t at = 0;
    std::size_t cut_index = 0;
    while (state == reply_reader::state::need_more && at < reply.size()) {
        std::size_t end = cut_index < cuts.size() ? cuts[cut_index++] : reply.size();
        end = std::min(end, at + reader->space_size());
        if (end <= at)
            continue;
        std::copy(reply.begin() + at, reply.begin() + end, reader->space());
        state = reader->commit(end - at);
        at = end;
    }
    if (state != reply_reader::state::complete)
        return {state, "", "", at};
    return {state, std::string(reader->header()), std::string(reader->rest()), at};
}

struct reply_case {
    std::string header; // the whole reply when rest is null
    const char* rest;   // bytes after the header; null: the header never ends
    bool accepted;
    std::string reason;
};

const reply_case reply_cases[] = {
    {"HTTP/1.0 200 Connection established\r\n\r\n", "", true, " Connection established\r"},
    {"HTTP/1.1 200 OK\r\nProxy-Agent: x\r\n\r\n", "SSH-2.0", true, " OK\r"},
    {"HTTP/1.0 200 OK\n\n", "body\n\nmore", true, " OK"},
    {"HTTP/1.0 200 OK\r\nX: y\n\r\n", "\r\n", true, " OK\r"},
    {"HTTP/1.0 299 x\r\n\r\n", "", true, " x\r"},
    {"HTTP/1.0 200\r\n\r\n", "", true, "\r"},
    {"HTTP/1.0 200\n\n", "", true, ""},
    {"HTTP/ 204 fine\n\n", "", true, " fine"},
    {"HTTPS/1.0 200 OK\n\n", "", false, " OK"},
    {"\r\n\n  \r\nHTTP/1.0 200 OK\r\n\r\n", "", true, " OK\r"},
    {"HTTP/1.0\n200 next line\n\n", "", true, " next line"},
    {"HTTP/1.0 +200 plus\n\n", "", true, " plus"},
    {"HTTP/1.0 000200 zeros\n\n", "", true, " zeros"},
    {"HTTP/1.0 -200 minus\n\n", "", false, " minus"},
    {"HTTP/1.0 200OK\n\n", "", true, "OK"},
    {"HTTP/1.0 199 Early\r\n\r\n", "", false, " Early\r"},
    {"HTTP/1.0 300 Multiple\r\n\r\n", "", false, " Multiple\r"},
    {"HTTP/1.0 407 Proxy Authentication Required\r\nX: y\r\n\r\n", "", false,
     " Proxy Authentication Required\r"},
    {"http/1.0 200 OK\n\n", "", false, " OK"},
    {"HTTP 200 OK\n\n", "", false, " OK"},
    {"HTTP/1.0 OK\n\n", "", false, ""},
    {"HTTP/1.0 403 \x1b[31mred\x1b[0m\x07\r\r\n\r\n", "", false, " ?[31mred?[0m??\r"},
    {"HTTP/1.0 403 tab\there\n\n", "", false, " tab\there"},
    // Nothing outside printable ASCII reaches the terminal: not the 8-bit CSI (0x9B),
    // not C1 controls encoded in UTF-8 (U+009B), not a bidi override (U+202E), and
    // so no letter beyond ASCII either, each byte shown as a '?' of its own.
    {"HTTP/1.0 403 \x9b"
     "31m\xc2\x9b"
     "0m\xe2\x80\xae"
     "gpj.exe\r\n\r\n",
     "", false, " ?31m??0m???gpj.exe\r"},
    {"HTTP/1.0 407 Authentification requise \xc3\xa9\xff\x80\n\n", "", false,
     " Authentification requise ????"},
    {std::string("HTTP/1.0 200 a\0b\n\n", 18), "", true, " a"},
    {"garbage\n\n", "", false, ""},
    // The proxy's end before the empty line is no reply, whatever its status.
    {"HTTP/1.0 200 OK\r\n", nullptr, false, ""},
    {"HTTP/1.0 200 OK\r\nX: y\r\n\r", nullptr, false, ""},
    {"\r\n\r\n\n", nullptr, false, ""},
};

TEST(ReplyHeader, EverySplitGivesTheSameHeaderRestAndVerdict)
{
    for (const reply_case& c : reply_cases) {
        const std::string reply = c.header + (c.rest ? c.rest : "");
        std::vector<std::vector<std::size_t>> splits = {{}};
        for (std::size_t i = 1; i < reply.size(); ++i)
            splits.push_back({i});
        std::vector<std::size_t> byte_by_byte;
        for (std::size_t i = 1; i <= reply.size(); ++i)
            byte_by_byte.push_back(i);
        splits.push_back(byte_by_byte);

        for (const auto& cuts : splits) {
            const read_result r = feed(reply, cuts);
            if (!c.rest) {
                EXPECT_EQ(r.state, reply_reader::state::need_more) << reply;
                continue;
            }
            ASSERT_EQ(r.state, reply_reader::state::complete) << reply;
            EXPECT_EQ(r.header, c.header) << reply;
            // Bytes past the header that came in the same read are kept, never lost.
            EXPECT_EQ(r.header + r.rest, reply.substr(0, r.committed)) << reply;
        }
        if (!c.rest)
            continue;
        reply_verdict verdict;
        judge_reply(c.header, verdict);
        EXPECT_EQ(verdict.accepted, c.accepted) << reply;
        EXPECT_EQ(std::string(verdict.reason), c.reason) << reply;
    }
}

TEST(ReplyHeader, RefusesAHeaderLongerThanItsCapacity)
{
    const std::string fits =
        "HTTP/1.0 200 OK\r\nX: " + std::string(reply_header_capacity - 24, 'x') + "\r\n\r\n";
    ASSERT_EQ(fits.size(), reply_header_capacity);
    EXPECT_EQ(feed(fits, {}).state, reply_reader::state::complete);
    EXPECT_EQ(feed(fits + "tunnel", {}).state, reply_reader::state::complete);

    const std::string too_long =
        "HTTP/1.0 200 OK\r\nX: " + std::string(reply_header_capacity, 'x') + "\r\n\r\n";
    const read_result r = feed(too_long, {100, 5000});
    EXPECT_EQ(r.state, reply_reader::state::too_long);
    EXPECT_EQ(r.committed, reply_header_capacity); // never asked for more than it may take
}

TEST(ReplyHeader, TheScanReachesAsFarAsItsFieldsTakeIt)
{
    // The code may follow the first word across lines; the first word is 4095
    // characters at most, and what follows it starts the code; lines after the code's
    // line count for nothing, however long.
    const std::string word_4095 = "HTTP/" + std::string(4090, 'a');
    const struct {
        std::string header;
        bool accepted;
        std::string reason;
    } cases[] = {
        {"HTTP/1.0\r\n \t\r\n200 later\r\n\r\n", true, " later\r"},
        {word_4095 + "200 x\n\n", true, " x"},
        {word_4095 + "a200 x\n\n", false, ""},
        {"\r\n \n" + word_4095 + "\n\n", false, ""},
        {"HTTP/1.0 407 Auth\r\nX: " + std::string(reply_header_capacity - 40, 'r') + "\r\n\r\n",
         false, " Auth\r"},
    };
    for (const auto& c : cases) {
        reply_verdict verdict;
        judge_reply(c.header, verdict);
        EXPECT_EQ(verdict.accepted, c.accepted) << c.header.substr(0, 40);
        EXPECT_EQ(std::string(verdict.reason), c.reason) << c.header.substr(0, 40);
    }
}

TEST(ReplyHeader, ALongStatusLineKeepsItsReasonBounded)
{
    // The scan's fields are 4095 characters wide, whatever the header's capacity.
    const std::string reason(reply_header_capacity - 100, 'r');
    reply_verdict verdict;
    judge_reply("HTTP/1.1 407 " + reason + "\r\n\r\n", verdict);
    EXPECT_FALSE(verdict.accepted);
    EXPECT_EQ(std::string(verdict.reason), " " + reason.substr(0, reply_field_capacity - 2));
}

TEST(ReplyHeader, FirstLineOfAnUnfinishedReply)
{
    const std::string eighty(reply_excerpt_max, 'x');
    const struct {
        std::string received;
        std::string shown;
    } cases[] = {
        {"SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n", "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3"},
        {"HTTP/1.0 200 OK\r\nX: y\r\n\r", "HTTP/1.0 200 OK"},
        {"line\nsecond\n", "line"},
        {"no line break at all", "no line break at all"},
        {"ends in CR\r", "ends in CR"},
        {"\r\n \n\t\r\n  indented\r\nnext", "  indented"},
        {"a\x1b[2J\x07"
         "b\x7f\tc\rd\r\n",
         "a?[2J?b?\tc?d"},
        {std::string("nul\0byte\n", 9), "nul?byte"},
        {"\xc3\xa9t\xc3\xa9\n", "??t??"},
        {"\x9b"
         "2J\xc2\x9b"
         "2J\xe2\x80\xae"
         "x\xff\r\n",
         "?2J??2J???x?"},
        {eighty + "\r\n", eighty},
        {eighty + "yz\r\n", eighty},
        {eighty + std::string(5000, 'y'), eighty},
        {std::string(reply_excerpt_max - 1, 'x') + "\r\r\n",
         std::string(reply_excerpt_max - 1, 'x') + "?"},
        {"", ""},
        {" \r\n\n\t", ""},
    };
    for (const auto& c : cases) {
        reply_excerpt excerpt;
        first_reply_line(c.received, excerpt);
        EXPECT_EQ(std::string(excerpt.text), c.shown) << c.received;
    }
}

} // namespace
