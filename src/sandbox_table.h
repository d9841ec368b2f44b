// The two system-call filters as data, in sandbox_table.cpp: the tunnel's table once
// per architecture, the name lookup's once for all (each architecture's numbers).
// filter_program.cpp turns a table into the BPF program the kernel runs; nothing else
// decides what a filter lets through, and the filter's table test
// (tests/unit/sandbox_test.cpp) reads the same tables to prove that every call and
// every argument outside them is refused.
#pragma once

#include "sandbox_arch.h"

#include <cstddef>
#include <cstdint>


// The descriptors a rule may name. A set of them is a mask of these bits; the values
// behind the names are known once the proxy connection is made (tunnel_descriptors).
enum descriptor_bit : std::uint8_t {
    standard_input = 1 << 0,
    standard_output = 1 << 1,
    standard_error = 1 << 2,
    proxy_socket = 1 << 3,
    staging_read_end = 1 << 4,  // the pipe between the proxy and a regular file
    staging_write_end = 1 << 5, // standard output, when there is one
};
inline constexpr int descriptor_bit_count = 6;

// Whether a filter sees all 64 bits of an argument: on a 64-bit architecture it does,
// on a 32-bit one only the low 32 (argument_test::whole).
inline constexpr bool wide_arguments = sizeof(long) == 8;

// On x86-64, a call number with this bit is x32's (the kernel's __X32_SYSCALL_BIT).
inline constexpr std::uint32_t x32_call_bit = 0x40000000;

// One condition on one argument of a call.
struct argument_test {
    enum class kind : std::uint8_t {
        none,       // no condition (an unused slot)
        descriptor, // the argument is one of the descriptors in value's mask
        equals,     // the argument is value
        within,     // the argument has no bit outside value
        own_pid,    // the argument is the process's own id
    };
    kind what = kind::none;
    std::uint8_t index = 0; // argument 0 to 5
    // All 64 bits on a 64-bit architecture (an unsigned long or a pointer), else the
    // low 32 bits only (an int, which the kernel reads so).
    bool whole = false;
    std::uint64_t value = 0;
};

constexpr argument_test descriptor_in(int index, unsigned mask)
{
    return {argument_test::kind::descriptor, static_cast<std::uint8_t>(index), false, mask};
}
constexpr argument_test int_is(int index, std::uint32_t value)
{
    return {argument_test::kind::equals, static_cast<std::uint8_t>(index), false, value};
}
constexpr argument_test long_is(int index, std::uint64_t value)
{
    return {argument_test::kind::equals, static_cast<std::uint8_t>(index), true, value};
}
constexpr argument_test int_within(int index, std::uint32_t bits)
{
    return {argument_test::kind::within, static_cast<std::uint8_t>(index), false, bits};
}
constexpr argument_test long_within(int index, std::uint64_t bits)
{
    return {argument_test::kind::within, static_cast<std::uint8_t>(index), true, bits};
}
constexpr argument_test own_process(int index)
{
    return {argument_test::kind::own_pid, static_cast<std::uint8_t>(index), false, 0};
}

// A call and the conditions under which its rule holds, all of them. A call may have
// several rules (one per use); any one that holds is enough.
struct call_rule {
    long number;
    const char* name;
    argument_test tests[3];
};

struct call_table {
    const call_rule* rules;
    std::size_t size;
    const call_rule* begin() const { return rules; }
    const call_rule* end() const { return rules + size; }
};

// The architecture the executable is built for, as the kernel tells it to a filter.
struct architecture {
    std::uint32_t audit_arch;
    const char* name;           // in the refusal line
    std::uint32_t refused_bits; // a call number with any of these is another ABI's (x32)
};

extern const architecture own_architecture;

// From the connect on: the calls allowed, each under its rules. Everything else,
// and every call through another ABI, is refused.
extern const call_table tunnel_calls;

// From the start to the connect, around the name lookup: the calls refused, each
// unless the tests of its rule hold (a rule without tests always refuses). Everything
// else of the architecture is allowed (the lookup opens files and sockets and loads
// modules); other ABIs are refused.
extern const call_table lookup_refusals;
