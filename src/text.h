// Character classes that must not follow the user's locale.
#pragma once

// The C locale's white space: blank, tab, line feed, vertical tab, form feed and
// carriage return, and nothing else.
inline bool is_c_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}
