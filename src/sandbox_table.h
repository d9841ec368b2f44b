// The two system-call filters as data, in sandbox_table.cpp, one table of each per
// architecture: the tunnel's, for the main process from the connect on, and the name
// lookup's, for the process that looks the proxy's name up (lookup.h).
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
    answer_pipe = 1 << 6,       // the name lookup's way back to the main process
};
inline constexpr int descriptor_bit_count = 7;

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

// A call and the conditions under which its rule holds, all of them. A call may have
// several rules (one per use); the first that holds decides: the call runs, or, for a
// rule with an error, fails with that error without running (a source of the name
// lookup that needs it is then skipped, as on a system without it).
struct call_rule {
    long number;
    const char* name;
    argument_test tests[3];
    std::uint16_t fails_with = 0; // an errno value, 0 to let the call run
    // Only where Landlock confines connects to UNIX sockets by path to the name
    // services' (landlock_confines_unix_connect); elsewhere the rule is left out.
    bool where_unix_connects_confined = false;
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

// The name lookup's process, from before it reads anything to its answer: the calls
// allowed, each under its rules. Everything else, and every call through another ABI,
// is refused.
extern const call_table lookup_calls;

// lookup_calls as the lookup's filter takes them: without the rules that need UNIX
// connects confined where they are not. The rules are copied into rules.
inline constexpr std::size_t lookup_rule_capacity = 96;
call_table lookup_rules_for(bool unix_connects_confined, call_rule (&rules)[lookup_rule_capacity]);
