// A seccomp filter of classic BPF, put together from one of the tables of
// sandbox_table.h. The program checks the architecture first (and the x32 bit on
// x86-64), then finds the call's number among the table's by a binary search and
// checks that call's rules; a refused call raises SIGSYS (SECCOMP_RET_TRAP). The
// kernel's cost of taking a filter grows with its length, so the program is written
// short: the allowing and refusing returns are shared, a test that consecutive rules
// share is made once, and a word already in the accumulator is not loaded again.
#pragma once

#include "sandbox_table.h"

#include <cstddef>
#include <cstdint>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/types.h>

// Where one 32-bit half of argument `index` lies in the seccomp_data a filter reads:
// the kernel stores each argument as a 64-bit word in the machine's byte order, so
// the low half comes first on a little-endian machine and second on a big-endian one
// (s390x). Classic BPF loads 32 bits at a time.
enum class argument_half { low, high };
constexpr std::uint32_t argument_word(int index, argument_half half)
{
    constexpr bool big_endian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
    const auto word = static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * index);
    return (half == argument_half::high) == big_endian ? word : word + 4;
}

// The two halves as loaded make the argument: checked with the compiler's own view of
// the target's bytes.
namespace argument_layout_check {
struct words {
    std::uint32_t at[2];
};
constexpr words argument = __builtin_bit_cast(words, std::uint64_t{0x0123456789abcdef});
constexpr std::uint32_t loaded(argument_half half)
{
    return argument.at[(argument_word(0, half) - offsetof(seccomp_data, args)) / 4];
}
static_assert(sizeof(seccomp_data::args[0]) == 8);
static_assert(loaded(argument_half::low) == 0x89abcdef && loaded(argument_half::high) == 0x01234567,
              "a filter would read an argument's halves the wrong way round");
} // namespace argument_layout_check

// The values behind the descriptor bits of a table (descriptor_bit), -1 for one the
// tunnel does not have.
struct descriptor_values {
    int of_bit[descriptor_bit_count];
};

// Why a table gave no program the kernel can take. Both are faults of the table, not
// of the kernel, and show at the first run on the architecture.
enum class filter_fault : std::uint8_t {
    none,
    too_large,       // past capacity or max_groups, a jump past BPF's 255, too many tests
    unmeetable_rule, // a descriptor test that no descriptor of the tunnel meets
    split_rules,     // a call's rules apart in the table: the later ones would never be reached
};

class filter_program {
public:
    static constexpr std::size_t capacity = 512;

    // Allows the table's calls under their rules; refuses the rest.
    static filter_program allowing(const call_table& table, const descriptor_values& fds);

    // The program is whole only when there is no fault; the first fault found is kept.
    filter_fault fault() const { return fault_; }
    sock_fprog program() { return {static_cast<unsigned short>(size_), code_}; }
    std::size_t size() const { return size_; }

private:
    friend class filter_builder; // filter_program.cpp: writes the program

    sock_filter code_[capacity]{};
    std::size_t size_ = 0;
    filter_fault fault_ = filter_fault::none;
};
