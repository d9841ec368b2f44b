// Proxy credentials: the first word of the auth file, or QUORVEL_AUTH.
#pragma once

#include <cstddef>

// Longest credentials word taken from an auth file.
inline constexpr std::size_t auth_word_max = 4095;

// Picks the first white-space-delimited word out of bytes fed in pieces. White space
// is " \t\n\v\f\r" whatever the locale; a NUL ends the word too.
class auth_word_scanner {
public:
    // Returns true once the word is complete and no more input is needed.
    bool feed(const char* data, std::size_t size);
    // A word was there, even one that a NUL cut to nothing.
    bool found() const { return matched_; }
    const char* word() const { return word_; }

private:
    char word_[auth_word_max + 1] = {};
    std::size_t length_ = 0;
    bool matched_ = false;
    bool done_ = false;
};

struct credentials_result {
    int status;       // 0, or the exit status after the failure has been reported
    const char* word; // the credentials in use, null for none
};

// Finds the credentials. auth_path is null when no auth file was named; then
// QUORVEL_AUTH is consulted, and the word is the variable's value in the process's
// environment (which this program does not scrub: the text getenv gives is not the
// program's to change). A word from the file is kept in storage, which the caller
// owns and wipes. An auth file that can't be opened or holds no word is reported.
credentials_result obtain_credentials(const char* auth_path, auth_word_scanner& storage);
