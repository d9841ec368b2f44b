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

// The credentials in use, or null for none. Ends the process with the matching
// message when the auth file can't be opened or holds no word. auth_path is null
// when no auth file was named; then QUORVEL_AUTH is consulted.
// A word from the file is kept in storage, which the caller keeps for the run.
const char* obtain_credentials(const char* auth_path, auth_word_scanner& storage);
