// Reading and judging the proxy's reply header.
#pragma once

#include <cstddef>
#include <string_view>

// The reply header must end within this many bytes; a longer one is refused. Proxies
// send long Proxy-Authenticate and cookie lines; pages of the buffer that a reply
// does not reach are never touched and cost no memory.
inline constexpr std::size_t reply_header_capacity = 64 * 1024;

// Collects the reply until its header ends: the first empty line after the status
// line, lines ending in CRLF or LF, empty lines before the status line skipped.
// The caller reads straight into space() and reports the count with commit(), so no
// read ever asks for more than the header may still take.
class reply_reader {
public:
    enum class state { need_more, complete, too_long };

    char* space() { return buffer_ + filled_; }
    std::size_t space_size() const { return reply_header_capacity - filled_; }
    state commit(std::size_t count);

    // Everything committed so far.
    std::string_view received() const { return {buffer_, filled_}; }
    // Valid once commit() returned complete.
    std::string_view header() const { return {buffer_, header_length_}; }
    // Bytes that followed the header in the same reads: the first tunnel data.
    std::string_view rest() const { return {buffer_ + header_length_, filled_ - header_length_}; }

private:
    char buffer_[reply_header_capacity];
    std::size_t filled_ = 0;
    std::size_t scanned_ = 0;
    std::size_t line_start_ = 0;
    std::size_t header_length_ = 0;
    bool status_seen_ = false;
    state state_ = state::need_more;
};

// Longest status-line field kept, as the scan's field widths.
inline constexpr std::size_t reply_field_capacity = 4096;

struct reply_verdict {
    bool accepted;
    // The rest of the status line after the code, every byte outside printable ASCII
    // (0x20 to 0x7E) other than tab and a final carriage return shown as '?'.
    char reason[reply_field_capacity];
};

// Scans the header text with "%s%d%[^\n]": accepted when the first word begins with
// "HTTP/" and the code is from 200 to 299. Not reentrant: the scan's copy of the
// header is a static buffer (the program has one thread).
void judge_reply(std::string_view header, reply_verdict& verdict);

// Longest part of an unfinished reply that a message shows.
inline constexpr std::size_t reply_excerpt_max = 80;

struct reply_excerpt {
    char text[reply_excerpt_max + 1];
};

// What answered, when the proxy closed before its reply header ended (a port that is
// no proxy, such as an SSH server's banner): the first line of received, blank lines
// before it skipped as the reader skips them, its final carriage return dropped, cut
// to reply_excerpt_max bytes, bytes outside printable ASCII other than tab shown as
// '?'. Empty when
// nothing but white space came.
void first_reply_line(std::string_view received, reply_excerpt& out);
