#include "message.h"

#include <cstdarg>
#include <cstdio>
#include <unistd.h>

namespace {

// Room for every message but one: a destination fits in the request and a proxy
// reason in the scan's field (under 4096 bytes each). The auth file's path is shown as
// given, bounded only by the length an argument may have (128 KiB): such a longer
// line is still written whole, but in several writes.
constexpr int line_capacity = 16 * 1024;

// The digits of n, at at; returns the end.
char* put_decimal(char* at, std::uint32_t n)
{
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n);
    while (count)
        *at++ = digits[--count];
    return at;
}

} // namespace

int report_failure(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    // Standard error is unbuffered: the line is put together first so that it goes
    // out in one write, not interleaved piece by piece with another writer's.
    char line[line_capacity];
    const int length = std::vsnprintf(line, sizeof line, format, args);
    if (length >= 0 && length < line_capacity) {
        std::fprintf(stderr, "%s\n", line);
    } else {
        std::vfprintf(stderr, format, again);
        std::fputc('\n', stderr);
    }
    va_end(again);
    va_end(args);
    return failure_status;
}

void report_failure_from_signal_handler(const char* format, std::uint32_t number,
                                        const char* text)
{
    char line[256];
    char* at = line;
    char* const last = line + sizeof line - 12; // room for a number and the line feed
    for (const char* f = format; *f && at < last; ++f) {
        if (f[0] == '%' && f[1] == 'u') {
            at = put_decimal(at, number);
            ++f;
        } else if (f[0] == '%' && f[1] == 's') {
            for (const char* t = text; *t && at < last; ++t)
                *at++ = *t;
            ++f;
        } else {
            *at++ = *f;
        }
    }
    *at++ = '\n';
    // Nothing is left to do if standard error takes nothing.
    [[maybe_unused]] const ssize_t written =
        ::write(STDERR_FILENO, line, static_cast<std::size_t>(at - line));
    _exit(failure_status);
}
