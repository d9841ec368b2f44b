// What the fuzz targets share: a check that ends the run, and C white space.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace {

// Stops the run at a wrong result, so that libFuzzer keeps the input that caused it.
inline void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

// " \t\n\v\f\r", whatever the locale.
inline bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace
