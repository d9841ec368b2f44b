#include "message.h"

#include "io.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <unistd.h>

namespace {

// Room for every message whole: the longest text in one is an auth file's path as
// given, which the kernel bounds at 128 KiB (MAX_ARG_STRLEN, its terminating NUL
// included); a destination fits in the request and a proxy reason in the scan's
// field, under 4096 bytes each. The rest of a format is short.
constexpr std::size_t line_capacity = 128 * 1024 + 1024;

// The line is put together here. Static storage, not the stack: the program has one
// thread and writes one message at a time, and pages a message does not reach are
// never touched.
char line[line_capacity];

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
    // The whole line, its line break too, goes out in one write(2) (continued only if
    // standard error takes part of it): not piece by piece, as an unbuffered stdio
    // stream writes a long line, interleaved with another writer's.
    const int formatted = std::vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (formatted < 0)
        return failure_status;
    // Cut, should a text ever be longer than the bounds above.
    std::size_t length = static_cast<std::size_t>(formatted);
    if (length > sizeof line - 2)
        length = sizeof line - 2;
    line[length++] = '\n';
    // Nothing is left to do if standard error takes nothing.
    [[maybe_unused]] const bool written = write_all(STDERR_FILENO, line, length);
    return failure_status;
}

void report_failure_from_signal_handler(const char* format, std::uint32_t number, const char* text)
{
    char handler_line[256]; // its own: the handler may interrupt a message being made
    char* at = handler_line;
    char* const last =
        handler_line + sizeof handler_line - 12; // room for a number and the line feed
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
        ::write(STDERR_FILENO, handler_line, static_cast<std::size_t>(at - handler_line));
    _exit(failure_status);
}
