// Between the two halves of the lookup: the one message the lookup's process sends
// (a proxy_address's bytes), and that process's life (lookup_child.cpp).
#pragma once

#include "lookup.h"

#include <cstdint>
#include <sys/types.h>
#include <type_traits>

static_assert(std::is_trivially_copyable_v<proxy_address>, "the answer goes through a pipe");

class lookup_answer {
public:
    static proxy_address found(in_addr address)
    {
        proxy_address a;
        a.what_ = proxy_address::outcome::found;
        a.address_ = address;
        return a;
    }
    static proxy_address failed(proxy_address::outcome what, std::uint32_t detail,
                                std::uint32_t arch = 0)
    {
        proxy_address a;
        a.what_ = what;
        a.detail_ = detail;
        a.arch_ = arch;
        return a;
    }
};

// host looked up here, in this process: the resolver's first IPv4 address, else the
// text as a dotted address.
proxy_address resolve_here(const char* host);

// host as a dotted address, else not found with the resolver's lookup_error.
proxy_address dotted_address(const char* host, int lookup_error);

// The lookup's process, from the fork on: its confinement, the lookup, the answer on
// answer_fd, the end. parent is the main process's id.
[[noreturn]] void run_lookup(const char* host, std::uint16_t port, int answer_fd, pid_t parent);
