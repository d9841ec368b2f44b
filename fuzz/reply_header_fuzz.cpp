// The reply header reader fed in pieces whose sizes come from the input, then the
// status test. Checks against a plain reference: where the header ends, that no
// header byte is handed on as tunnel data, and that the bytes after it are exact.

#include "fuzz_check.h"
#include "reply.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Where the header ends: just past the first empty line ("\n" or "\r\n") after the
// line holding the first non-blank byte. npos when the stream holds no such end.
std::size_t reference_header_end(const std::string& s)
{
    std::size_t p = 0;
    while (p < s.size() && is_space(s[p]))
        ++p;
    for (std::size_t i = s.find('\n', p); i != std::string::npos; i = s.find('\n', i + 1)) {
        if (s.compare(i + 1, 1, "\n") == 0)
            return i + 2;
        if (s.compare(i + 1, 2, "\r\n") == 0)
            return i + 3;
    }
    return std::string::npos;
}

// The "%4095s%d" part of the status test on text up to its first NUL. No verdict for
// a code beyond the range of int: sscanf's result for one is undefined, and the
// program is held to no particular one.
std::optional<bool> reference_accepted(std::string_view header)
{
    const std::string text(header.substr(0, header.find('\0')));
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i]))
        ++i;
    const std::size_t word = i;
    while (i < text.size() && !is_space(text[i]) && i - word < 4095)
        ++i;
    if (i == word || text.compare(word, 5, "HTTP/") != 0 || i - word < 5)
        return false;
    while (i < text.size() && is_space(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i == text.size() || text[i] < '0' || text[i] > '9')
        return false;
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    long long magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > limit)
            return std::nullopt;
    }
    const long long code = negative ? -magnitude : magnitude;
    return code >= 200 && code <= 299;
}

void check_verdict(std::string_view header)
{
    reply_verdict verdict;
    std::memset(verdict.reason, 'x', sizeof verdict.reason);
    judge_reply(header, verdict);
    const std::size_t length = strnlen(verdict.reason, sizeof verdict.reason);
    check(length < sizeof verdict.reason, "reason not terminated within its buffer");
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(verdict.reason[i]);
        const bool final_cr = c == '\r' && i + 1 == length;
        const bool printable = (c >= 0x20 && c <= 0x7E) || c == '\t';
        check(printable || final_cr, "byte outside printable ASCII in reason");
    }
    const std::optional<bool> expected = reference_accepted(header);
    check(!expected || verdict.accepted == *expected, "verdict differs from the reference");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const std::vector<std::size_t> pieces = consume_pieces(input, 1, reply_header_capacity + 16);
    const std::string stream = input.ConsumeRemainingBytesAsString();
    const std::size_t end = reference_header_end(stream);

    auto reader = std::make_unique<reply_reader>();
    reply_reader::state state = reply_reader::state::need_more;
    std::size_t fed = 0;
    for (std::size_t k = 0; state == reply_reader::state::need_more && fed < stream.size(); ++k) {
        check(reader->space_size() > 0, "no room while more is needed");
        std::size_t n = k < pieces.size() ? pieces[k] : stream.size();
        n = std::min({n, reader->space_size(), stream.size() - fed});
        std::memcpy(reader->space(), stream.data() + fed, n);
        state = reader->commit(n);
        fed += n;
        if (end != std::string::npos && end <= fed)
            check(state == reply_reader::state::complete, "header end missed");
        else if (fed == reply_header_capacity)
            check(state == reply_reader::state::too_long, "full buffer not refused");
        else
            check(state == reply_reader::state::need_more, "header ended too early");
    }
    if (state == reply_reader::state::complete) {
        // Tunnel data is rest() and then whatever the relay reads afterwards.
        check(reader->header() == std::string_view(stream).substr(0, end), "header bytes differ");
        check(reader->rest() == std::string_view(stream).substr(end, fed - end),
              "bytes after the header differ");
        check_verdict(reader->header());
    }
    // The status test must also stand texts that no complete header looks like.
    check_verdict(std::string_view(stream).substr(0, reply_header_capacity));
    return 0;
}
