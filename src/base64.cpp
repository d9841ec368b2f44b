/*
 * Packs up to three bytes at a time into a 24-bit group and cuts it into four 6-bit table indexes;
 * the text form measures and allocates, then hands over to the buffer form.
 */
#include "base64.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr char base64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

void base64_encode_into(const unsigned char* in, std::size_t size, char* out)
{
    for (std::size_t i = 0; i < size; i += 3) {
        // A short last group is padded with '='.
        const std::size_t n = size - i < 3 ? size - i : 3;
        // Missing bytes stay zero bits: a lone 0x4D gives indexes 19 and 16, so "TQ==".
        std::uint32_t group = std::uint32_t{in[i]} << 16;
        if (n > 1)
            group |= std::uint32_t{in[i + 1]} << 8;
        if (n > 2)
            group |= in[i + 2];
        out[0] = base64[(group >> 18) & 63];
        out[1] = base64[(group >> 12) & 63];
        out[2] = n > 1 ? base64[(group >> 6) & 63] : '=';
        out[3] = n > 2 ? base64[group & 63] : '=';
        out += 4;
    }
    *out = '\0';
}

malloc_text base64_encode(const char* in)
{
    // Stops at the first NUL, so data that may hold one needs base64_encode_into.
    const std::size_t size = std::strlen(in);
    malloc_text out(static_cast<char*>(std::malloc(base64_length(size) + 1)));
    if (out)
        base64_encode_into(reinterpret_cast<const unsigned char*>(in), size, out.get());
    return out;
}
