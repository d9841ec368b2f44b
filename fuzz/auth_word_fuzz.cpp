// The auth file's word scanner fed in pieces whose sizes come from the input,
// against a plain reference of the first word.

#include "fuzz_check.h"
#include "credentials.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct reference_word {
    std::string word;
    // A word was there: some byte other than white space, a NUL included.
    bool found = false;
    // Bytes after which the word is known complete; npos when only the end of the
    // input completes it.
    std::size_t done_at = std::string::npos;
};

reference_word reference(const std::string& s)
{
    reference_word r;
    std::size_t i = s.find_first_not_of(" \t\n\v\f\r");
    r.found = i != std::string::npos;
    for (; i < s.size(); ++i) {
        if (s[i] == '\0' || is_space(s[i])) {
            r.done_at = i + 1;
            return r;
        }
        r.word += s[i];
        if (r.word.size() == auth_word_max) {
            r.done_at = i + 1;
            return r;
        }
    }
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const std::vector<std::size_t> pieces = consume_pieces(input, 0, auth_word_max + 16);
    const std::string text = input.ConsumeRemainingBytesAsString();
    const reference_word want = reference(text);

    auto scanner = std::make_unique<auth_word_scanner>();
    std::size_t fed = 0;
    bool done = false;
    // Pieces, then the rest in one, as a file read in chunks until the word is complete.
    for (std::size_t k = 0; !done && (fed < text.size() || k < pieces.size()); ++k) {
        const std::size_t n = std::min(k < pieces.size() ? pieces[k] : text.size(), text.size() - fed);
        done = scanner->feed(text.data() + fed, n);
        fed += n;
        check(done == (want.done_at <= fed), "completion reported at the wrong point");
        check(std::strlen(scanner->word()) <= auth_word_max, "word too long");
    }
    check(scanner->word() == want.word, "word differs from the reference");
    check(scanner->found() == want.found, "found() differs from the reference");
    // Further input once complete changes nothing.
    if (done && fed > 0) {
        check(scanner->feed(text.data(), fed), "completion forgotten");
        check(scanner->word() == want.word, "word changed after completion");
    }
    return 0;
}
