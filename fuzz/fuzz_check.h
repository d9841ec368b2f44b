// What the fuzz targets share: a check that ends the run, C white space, and the
// points at which an input is cut into pieces.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>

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

// Up to 24 piece sizes from min to max, taken from the fuzzer's input, to feed a
// reader the rest of the input in pieces of those sizes.
inline std::vector<std::size_t> consume_pieces(FuzzedDataProvider& input, std::size_t min,
                                               std::size_t max)
{
    std::vector<std::size_t> pieces(input.ConsumeIntegralInRange<std::size_t>(0, 24));
    for (std::size_t& piece : pieces)
        piece = input.ConsumeIntegralInRange<std::size_t>(min, max);
    return pieces;
}

} // namespace
