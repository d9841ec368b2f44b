// The proxy's name looked up in a process of its own.
//
// The lookup is the first code to parse input from outside (DNS answers, the name
// service's files and modules), so it runs where a flaw in it reaches nothing worth
// having: a child forked for it, which wipes its copy of the credentials first thing,
// holds only /dev/null and its answer pipe, is no longer root, and runs under Landlock
// and its own system-call allow-list (lookup_calls in sandbox_table.cpp). It answers
// with one fixed-size message and ends; it ends with the main process too. A proxy
// given as a dotted address needs no lookup, and no child is made for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/types.h>

class held_credentials;

// The proxy's IPv4 address, or how there is none. Made only by look_up_proxy, so that
// whatever needs it (the request, the connect) comes after the lookup.
class proxy_address {
public:
    enum class outcome : std::uint32_t {
        found,
        not_found,          // detail: the resolver's h_errno
        not_confined,       // Landlock failed in the lookup; detail: errno
        not_filtered,       // its filter could not be set up; detail: errno
        unbuildable_filter, // its filter could not be built from its table
        refused_call,       // the filter refused a call; detail: its number, arch: its ABI
        no_answer,          // the lookup ended without a word
    };

    outcome what() const { return what_; }
    in_addr address() const { return address_; }
    // For not_found the resolver's text; for not_confined and not_filtered errno's.
    const char* error_text() const;
    std::uint32_t refused_call_number() const { return detail_; }
    std::uint32_t refused_call_arch() const { return arch_; }

private:
    friend class lookup_answer;
    proxy_address() = default;

    outcome what_ = outcome::no_answer;
    in_addr address_{};
    std::uint32_t detail_ = 0;
    std::uint32_t arch_ = 0;
};

// The lookup's process once it has answered: ended at once and reaped by the kernel,
// so that the main process never waits for its end. Under valgrind, whose report of the
// child is written as it ends, it ends by itself instead: end() waits (bounded) for that,
// ends it by its id if it has not, and reaps it. Call end() before the tunnel's filter,
// which allows none of that. A main process that ends before that (a failure) leaves it
// to end with it (its death signal), unwaited; under valgrind it waits.
class answered_lookup {
public:
    answered_lookup() = default;
    answered_lookup(const answered_lookup&) = delete;
    answered_lookup& operator=(const answered_lookup&) = delete;
    ~answered_lookup();
    void end();

private:
    void let_go();

    friend proxy_address look_up_proxy(const char*, std::uint16_t, held_credentials&,
                                       answered_lookup&);
    pid_t pid_ = -1;
    int answer_fd_ = -1;
};

// Looks host up: a dotted address here, any other text in a child confined as above
// (Landlock given the proxy's port), which wipes credentials first. Returns once the
// child has answered; child then owns it.
proxy_address look_up_proxy(const char* host, std::uint16_t port, held_credentials& credentials,
                            answered_lookup& child);
