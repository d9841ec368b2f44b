// Proxy credentials: the first word of the auth file, or QUORVEL_AUTH.
#pragma once

#include "secret.h"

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

// QUORVEL_AUTH's value, copied out of the environment. The text there is wiped in
// place once copied and the variable removed, so that /proc/PID/environ no longer
// shows it and no program started later could inherit it.
struct environment_credentials {
    char value[auth_word_max + 1];
    bool present;  // the variable was set, perhaps to an empty value
    bool too_long; // longer than value holds: more than any request can carry
};

// Copies QUORVEL_AUTH into out and wipes it from the environment; called once, at
// start, whether or not the credentials come from it.
void take_environment_credentials(environment_credentials& out);

struct credentials_result {
    int status;       // 0, or the exit status after the failure has been reported
    const char* word; // the credentials in use, null for none
};

// Finds the credentials. auth_path is null when no auth file was named; then the
// copy of QUORVEL_AUTH is used. A word from the file is kept in file_storage, which
// the caller owns and wipes, as it owns and wipes from_environment. An auth file that
// can't be opened or holds no word, and a QUORVEL_AUTH too long for any request, are
// reported.
credentials_result obtain_credentials(const char* auth_path, auth_word_scanner& file_storage,
                                      const environment_credentials& from_environment);

class proxy_address;

// The credentials from the start until they are encoded: QUORVEL_AUTH's copy, taken
// first thing, and the auth file's word. The lookup's process wipes them before it
// reads anything; the word comes out only with the lookup's answer in hand, so that
// the request can't be composed before the lookup.
class held_credentials {
public:
    environment_credentials& environment() { return environment_.get(); }
    // Reads the auth file at auth_path, or takes QUORVEL_AUTH's copy when it is null.
    int obtain(const char* auth_path);
    // The credentials in use, null for none.
    const char* word(const proxy_address&) const { return word_; }
    void wipe()
    {
        environment_.wipe();
        file_word_.wipe();
    }

private:
    wiping<environment_credentials> environment_;
    wiping<auth_word_scanner> file_word_;
    const char* word_ = nullptr;
};
