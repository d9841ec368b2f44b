/*
 * Turns port text into a long, then wraps it: 65616 gives port 80.
 */
#include "port.h"

long port_text_value(std::string_view text)
{
    return decimal_prefix_value<long>(text);
}

std::uint16_t port_number(long value)
{
    return static_cast<std::uint16_t>(static_cast<unsigned long>(value) & 0xFFFFu);
}
