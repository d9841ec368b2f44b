#include "message.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Room for every message but one: a destination fits in the request and a proxy
// reason in the scan's field (under 4096 bytes each). The auth file's path is shown as
// given, bounded only by the length an argument may have (128 KiB): such a longer
// line is still written whole, but in several writes.
constexpr int line_capacity = 16 * 1024;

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
