// Port text conversion: decimal, atoi-style, in the native width of the build.
#pragma once

#include "text.h"

#include <cstdint>
#include <limits>
#include <string_view>

// Skips leading white space (" \t\n\v\f\r" only, whatever the locale), takes one
// optional sign and then decimal digits up to the first non-digit. No digits gives 0.
// A value beyond the range of Int saturates at its limits, as strtol does.
template <typename Int>
Int decimal_prefix_value(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && is_c_space(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    // Accumulate towards the sign so that the most negative value is reachable.
    Int value = 0;
    const Int limit = negative ? std::numeric_limits<Int>::min() : std::numeric_limits<Int>::max();
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const Int digit = static_cast<Int>(text[i] - '0');
        if (negative) {
            if (value < (limit + digit) / 10)
                return limit;
            value = static_cast<Int>(value * 10 - digit);
        } else {
            if (value > (limit - digit) / 10)
                return limit;
            value = static_cast<Int>(value * 10 + digit);
        }
    }
    return value;
}

// The proxy port as the command line gives it, converted in the width of `long`
// (64 bits on x86-64, 32 on i386).
long port_text_value(std::string_view text);

// The TCP port actually used: the low 16 bits of the converted value.
std::uint16_t port_number(long value);
