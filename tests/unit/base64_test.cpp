/*
 * Compares the encoder's output with known pairs and with one long input, through a helper that
 * also checks the terminating NUL.
 */
#include "base64.h"

#include <gtest/gtest.h>
#include <string>

namespace {

std::string encode(const std::string& in)
{
    // One byte more than the encoded length, for the NUL; the '#' filling makes a terminator that
    // was not written show up.
    std::string out(base64_length(in.size()) + 1, '#');
    base64_encode_into(reinterpret_cast<const unsigned char*>(in.data()), in.size(), out.data());
    EXPECT_EQ(out.back(), '\0');
    out.pop_back();
    return out;
}

TEST(Base64, MatchesReferenceVectors)
{
    const std::pair<std::string, std::string> cases[] = {
        // RFC 4648, section 10
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        // high bytes are unsigned octets
        {"\x80", "gA=="},
        {"\xff\xfe\xfd", "//79"},
        {std::string("\0\0", 2), "AAA="},
        {"user:p\xc3\xa4ss", "dXNlcjpww6Rzcw=="},
        {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(encode(in), out) << in;
}

TEST(Base64, LongInputIsOneUnbrokenLine)
{
    const std::string in(3000, '\xab');
    const std::string out = encode(in);
    // 3000 bytes are 1000 groups of three, each giving four characters; a line break would change
    // the size.
    ASSERT_EQ(out.size(), 4000u);
    for (std::size_t i = 0; i < out.size(); i += 4)
        ASSERT_EQ(out.substr(i, 4), "q6ur") << i;
}

} // namespace
