#include "reply.h"

#include "text.h"

#include <cstdio>
#include <cstring>

namespace {

bool is_blank_line(const char* begin, const char* end)
{
    for (const char* p = begin; p < end; ++p)
        if (!is_c_space(*p))
            return false;
    return true;
}

// A byte of proxy text that a message shows as '?': anything but printable ASCII and
// tab. Proxy text must not drive the user's terminal, and beyond ASCII it could: 0x9B
// is CSI to a terminal that takes 8-bit controls, and UTF-8 encodes the C1 controls
// (U+0080 to U+009F) and the bidirectional overrides (U+202E) that reorder a line.
// So every byte of a multi-byte character becomes a '?' of its own.
bool is_hidden_byte(char c)
{
    const unsigned char u = static_cast<unsigned char>(c);
    return (u < 0x20 || u > 0x7E) && u != '\t';
}

// Shows hidden bytes as '?', all but a final carriage return.
void make_printable(char* text)
{
    for (char* p = text; *p; ++p) {
        const bool final_cr = *p == '\r' && p[1] == '\0';
        if (is_hidden_byte(*p) && !final_cr)
            *p = '?';
    }
}

// How far into header the scan "%4095s%d%4095[^\n]" can read: to the end of the line
// on which the code's conversion starts, the first byte other than white space after
// the first word. The scan stops there at the latest (or sooner, at a NUL), so the
// long lines that follow the status line (Proxy-Authenticate, cookies) need no copy.
std::size_t scan_reach(std::string_view header)
{
    std::size_t i = 0;
    while (i < header.size() && is_c_space(header[i]))
        ++i;
    for (std::size_t word = 0;
         i < header.size() && !is_c_space(header[i]) && word + 1 < reply_field_capacity; ++word)
        ++i;
    while (i < header.size() && is_c_space(header[i]))
        ++i;
    const std::size_t line_end = header.find('\n', i);
    return line_end == std::string_view::npos ? header.size() : line_end + 1;
}

} // namespace

reply_reader::state reply_reader::commit(std::size_t count)
{
    if (state_ != state::need_more)
        return state_;
    filled_ += count;
    for (; scanned_ < filled_; ++scanned_) {
        if (buffer_[scanned_] != '\n')
            continue;
        const char* begin = buffer_ + line_start_;
        const char* end = buffer_ + scanned_;
        line_start_ = scanned_ + 1;
        if (!status_seen_) {
            // Blank lines before the status line are skipped, as the scan skips them.
            status_seen_ = !is_blank_line(begin, end);
            continue;
        }
        if (end > begin && end[-1] == '\r')
            --end;
        if (end == begin) {
            header_length_ = scanned_ + 1;
            return state_ = state::complete;
        }
    }
    if (filled_ == reply_header_capacity)
        state_ = state::too_long;
    return state_;
}

// The scan's field width: reply_field_capacity less the terminating NUL, as the text
// that the format takes (in two steps, so that the number becomes text, not its name).
#define FIELD_WIDTH 4095
#define TEXT_OF(x) #x
#define NUMBER_TEXT(x) TEXT_OF(x)
#define FIELD_WIDTH_TEXT NUMBER_TEXT(FIELD_WIDTH)
static_assert(FIELD_WIDTH + 1 == reply_field_capacity, "scan fields and buffers differ in size");

void judge_reply(std::string_view header, reply_verdict& verdict)
{
    // The scan needs the header ended by a NUL, so it reads a copy of what it can
    // reach. The copy is kept out of the stack: a 64 KiB frame would be touched whole
    // by the stack probes of a build that has them, while untouched pages of static
    // storage cost nothing.
    static char text[reply_header_capacity + 1];
    std::size_t length = scan_reach(header);
    if (length > reply_header_capacity)
        length = reply_header_capacity;
    std::memcpy(text, header.data(), length);
    text[length] = '\0';

    char version[reply_field_capacity] = "";
    int code = 0;
    verdict.reason[0] = '\0';
    // A code beyond the range of int is undefined for sscanf, and no test holds the
    // program to a result for one; with the C library the build links (glibc), for
    // the record: the digits are converted as strtol does, in the width of
    // long, and int keeps the low 32 bits. So 4294967496 (2^32 + 200) reads as 200 on
    // x86-64, while on i386 it saturates at LONG_MAX and is refused.
    const int fields = std::sscanf(text, "%" FIELD_WIDTH_TEXT "s%d%" FIELD_WIDTH_TEXT "[^\n]",
                                   version, &code, verdict.reason);
    verdict.accepted =
        fields >= 2 && std::strncmp(version, "HTTP/", 5) == 0 && code >= 200 && code <= 299;
    make_printable(verdict.reason);
}

namespace {

// The first n bytes of text, or all of it. string_view::substr would do, but its
// range check links the C++ exception run-time into a program that has no exceptions.
std::string_view first_bytes(std::string_view text, std::size_t n)
{
    return {text.data(), n < text.size() ? n : text.size()};
}

} // namespace

void first_reply_line(std::string_view received, reply_excerpt& out)
{
    std::size_t begin = 0;
    while (begin < received.size() && is_c_space(received[begin]))
        ++begin;
    if (begin == received.size()) {
        out.text[0] = '\0';
        return;
    }
    // Back to the start of the line that holds the first byte other than white space.
    begin = received.rfind('\n', begin);
    begin = begin == std::string_view::npos ? 0 : begin + 1;
    std::string_view line = received;
    line.remove_prefix(begin);
    line = first_bytes(line, line.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    line = first_bytes(line, reply_excerpt_max);
    std::size_t i = 0;
    for (const char c : line)
        out.text[i++] = is_hidden_byte(c) ? '?' : c;
    out.text[i] = '\0';
}
