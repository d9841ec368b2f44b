#include "credentials.h"

#include "fd.h"
#include "io.h"
#include "text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

bool auth_word_scanner::feed(const char* data, std::size_t size)
{
    for (std::size_t i = 0; i < size && !done_; ++i) {
        const char c = data[i];
        if (is_c_space(c)) {
            done_ = matched_; // leading white space is skipped
            continue;
        }
        matched_ = true;
        if (c == '\0')
            done_ = true; // the text ends here, though the word was there
        else
            word_[length_++] = c;
        if (length_ == auth_word_max)
            done_ = true;
    }
    word_[length_] = '\0';
    return done_;
}

const char* obtain_credentials(const char* auth_path, auth_word_scanner& storage)
{
    if (!auth_path)
        return std::getenv("QUORVEL_AUTH");

    unique_fd file(::open(auth_path, O_RDONLY | O_CLOEXEC));
    if (!file.valid())
        fail("Error opening %s: %s", auth_path, std::strerror(errno));
    char chunk[512];
    for (;;) {
        const ssize_t n = read_some(file.get(), chunk, sizeof chunk);
        if (n < 0)
            fail("Error reading auth file's content");
        if (n == 0 || storage.feed(chunk, static_cast<std::size_t>(n)))
            break;
    }
    if (!storage.found())
        fail("Error reading auth file's content");
    return storage.word();
}
