/*
 * Checks how text becomes a number at two integer widths, then how that number is reduced to a
 * 16-bit port.
 */
#include "port.h"

#include <cstdint>
#include <gtest/gtest.h>

namespace {

struct port_case {
    const char* text;
    std::int64_t wide;   // value in a 64-bit long (x86-64)
    std::int32_t narrow; // value in a 32-bit long (i386)
};

// Parsing stops at the first character that doesn't fit, and values out of range clamp to the
// limits of the type: 4294967297 is kept in 64 bits but becomes 2147483647 in 32.
constexpr port_case port_cases[] = {
    {"8080", 8080, 8080},
    {"  \t\n\v\f\r3128", 3128, 3128},
    {"+80", 80, 80},
    {"-1", -1, -1},
    {"12ab", 12, 12},
    {"ab12", 0, 0},
    {"", 0, 0},
    {"010", 10, 10},
    {"0x50", 0, 0},
    {"- 5", 0, 0},
    {"+-5", 0, 0},
    {"2147483647", 2147483647, 2147483647},
    {"2147483648", 2147483648LL, 2147483647},
    {"4294967297", 4294967297LL, 2147483647},
    {"-2147483649", -2147483649LL, -2147483647 - 1},
    {"9223372036854775807", INT64_MAX, 2147483647},
    {"99999999999999999999", INT64_MAX, 2147483647},
    {"-99999999999999999999", INT64_MIN, -2147483647 - 1},
    {"\xa0\x38\x30", 0, 0}, // "80" after a no-break space, which is no white space
};

TEST(PortText, ConvertsLikeAtoiInEitherWidth)
{
    for (const port_case& c : port_cases) {
        EXPECT_EQ(decimal_prefix_value<std::int64_t>(c.text), c.wide) << '"' << c.text << '"';
        EXPECT_EQ(decimal_prefix_value<std::int32_t>(c.text), c.narrow) << '"' << c.text << '"';
    }
}

TEST(PortText, UsesLow16Bits)
{
    EXPECT_EQ(port_number(65536 + 22), 22);
    EXPECT_EQ(port_number(-1), 65535);
    // Clamping comes first: the 32-bit minimum has sixteen zero low bits, and the maximum used
    // next has sixteen ones.
    EXPECT_EQ(port_number(decimal_prefix_value<std::int32_t>("-2147483649")), 0);
    EXPECT_EQ(port_number(decimal_prefix_value<std::int32_t>("4294967297")), 65535);
    // With a 64-bit long nothing clamps, and 2^32 + 1 leaves 1.
    EXPECT_EQ(port_number(port_text_value("4294967297")), sizeof(long) == 8 ? 1 : 65535);
}

} // namespace
