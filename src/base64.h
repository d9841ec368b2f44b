// Standard Base64 (RFC 4648) with padding and no line breaks.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

struct free_deleter {
    void operator()(char* p) const { std::free(p); }
};
using malloc_text = std::unique_ptr<char, free_deleter>;

// Length of the encoding of size bytes, without the terminating NUL.
constexpr std::size_t base64_length(std::size_t size)
{
    return (size + 2) / 3 * 4;
}

// Encodes size bytes into out, which must hold base64_length(size) + 1 bytes.
void base64_encode_into(const unsigned char* in, std::size_t size, char* out);

// Encodes the NUL-terminated text in; null when memory can't be had.
malloc_text base64_encode(const char* in);
