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

void make_printable(char* text)
{
    for (char* p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const bool final_cr = c == '\r' && p[1] == '\0';
        if ((c < 0x20 && c != '\t' && !final_cr) || c == 0x7F)
            *p = '?';
    }
}

void judge_reply(std::string_view header, reply_verdict& verdict)
{
    char text[reply_header_capacity + 1];
    const std::size_t length =
        header.size() < reply_header_capacity ? header.size() : reply_header_capacity;
    std::memcpy(text, header.data(), length);
    text[length] = '\0';

    char version[reply_field_capacity] = "";
    int code = 0;
    verdict.descr[0] = '\0';
    const int fields = std::sscanf(text, "%4095s%d%4095[^\n]", version, &code, verdict.descr);
    verdict.accepted =
        fields >= 2 && std::strncmp(version, "HTTP/", 5) == 0 && code >= 200 && code <= 299;
    make_printable(verdict.descr);
}
