/*
 * Gets the proxy credentials from the environment or a file as a NUL-terminated word. The
 * environment's copy must be taken first, since obtain_credentials looks only at that copy. A
 * named file takes precedence and is read in chunks through the scanner until the word is complete
 * or the file ends. The resulting pointer leads into the caller's storage and lasts no longer than
 * it.
 */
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
        // A longer word is cut here: of 5000 bytes the first 4095 are kept, which leaves the last
        // element for the NUL.
        if (length_ == auth_word_max)
            done_ = true;
    }
    // Done after every piece, since the file may end right behind the word, with no white space to
    // complete it.
    word_[length_] = '\0';
    return done_;
}

void take_environment_credentials(environment_credentials& out)
{
    char* const value = std::getenv("QUORVEL_AUTH");
    out.present = value != nullptr;
    if (!value)
        return;
    const std::size_t length = std::strlen(value);
    // 4095 bytes still fit with their NUL; at 4096 nothing is copied, but the text is wiped all
    // the same.
    out.too_long = length > auth_word_max;
    if (!out.too_long)
        std::memcpy(out.value, value, length + 1);
    // The text itself, in the process's initial stack, is what /proc/PID/environ
    // reads; unsetenv alone would only drop the pointer to it.
    wipe_bytes(value, length);
    ::unsetenv("QUORVEL_AUTH");
}

credentials_result obtain_credentials(const char* auth_path, auth_word_scanner& storage,
                                      const environment_credentials& from_environment)
{
    if (!auth_path) {
        // An over-long variable matters only here: with a file named it is ignored.
        if (from_environment.too_long)
            return {report_failure("Request too long"), nullptr};
        return {0, from_environment.present ? from_environment.value : nullptr};
    }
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

int held_credentials::obtain(const char* auth_path)
{
    const credentials_result result =
        obtain_credentials(auth_path, file_word_.get(), environment_.get());
    word_ = result.word;
    return result.status;
}
