#include "base64.h"

#include <cstring>

namespace {

constexpr char base64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

void base64_encode_into(const unsigned char* in, std::size_t size, char* out)
{
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const unsigned long group = (in[i] << 16u) | (in[i + 1] << 8u) | in[i + 2];
        *out++ = base64[(group >> 18) & 63];
        *out++ = base64[(group >> 12) & 63];
        *out++ = base64[(group >> 6) & 63];
        *out++ = base64[group & 63];
    }
    if (size - i == 1) {
        const unsigned long group = in[i] << 16u;
        *out++ = base64[(group >> 18) & 63];
        *out++ = base64[(group >> 12) & 63];
        *out++ = '=';
        *out++ = '=';
    } else if (size - i == 2) {
        const unsigned long group = (in[i] << 16u) | (in[i + 1] << 8u);
        *out++ = base64[(group >> 18) & 63];
        *out++ = base64[(group >> 12) & 63];
        *out++ = base64[(group >> 6) & 63];
        *out++ = '=';
    }
    *out = '\0';
}

malloc_text base64_encode(const char* in)
{
    const std::size_t size = std::strlen(in);
    malloc_text out(static_cast<char*>(std::malloc(base64_length(size) + 1)));
    if (out)
        base64_encode_into(reinterpret_cast<const unsigned char*>(in), size, out.get());
    return out;
}
