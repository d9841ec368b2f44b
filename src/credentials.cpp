#include "credentials.h"

#include "fd.h"
#include "io.h"
#include "message.h"
#include "secret.h"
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

credentials_result obtain_credentials(const char* auth_path, auth_word_scanner& storage)
{
    if (!auth_path)
        return {0, std::getenv("QUORVEL_AUTH")};

    unique_fd file(::open(auth_path, O_RDONLY | O_CLOEXEC));
    if (!file.valid())
        return {report_failure("Error opening %s: %s", auth_path, std::strerror(errno)), nullptr};
    wiping<char[512]> chunk; // the file's bytes, the word among them
    for (;;) {
        const ssize_t n = read_some(file.get(), chunk.get(), sizeof chunk.get());
        if (n < 0)
            return {report_failure("Error reading auth file's content"), nullptr};
        if (n == 0 || storage.feed(chunk.get(), static_cast<std::size_t>(n)))
            break;
    }
    if (!storage.found())
        return {report_failure("Error reading auth file's content"), nullptr};
    return {0, storage.word()};
}
