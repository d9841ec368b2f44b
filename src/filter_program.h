// A seccomp filter of classic BPF, put together from one of the tables of
// sandbox_table.h. The program checks the architecture first (and the x32 bit on
// x86-64), then finds the call's number among the table's by a binary search and
// checks that call's rules; a refused call raises SIGSYS (SECCOMP_RET_TRAP).
#pragma once

#include "sandbox_table.h"

#include <cstddef>
#include <linux/filter.h>
#include <sys/types.h>

// The values behind the descriptor bits of a table (descriptor_bit), -1 for one the
// tunnel does not have.
struct descriptor_values {
    int of_bit[descriptor_bit_count];
};

class filter_program {
public:
    static constexpr std::size_t capacity = 512;

    // Allows the table's calls under their rules; refuses the rest.
    static filter_program allowing(const call_table& table, const descriptor_values& fds);
    // Refuses the table's calls unless their rules hold; allows the rest.
    static filter_program refusing(const call_table& table, pid_t own_pid);

    // False when the program ran out of room or a jump is too long for BPF.
    bool fits() const { return fits_; }
    sock_fprog program() { return {static_cast<unsigned short>(size_), code_}; }
    std::size_t size() const { return size_; }

private:
    struct context {
        const descriptor_values* fds;
        pid_t pid;
    };
    // The rules of one call, which stand together in a table.
    struct call_group {
        long number;
        const call_rule* first;
        std::size_t rule_count;
    };
    // Writes what a call found by the search leads to.
    using block_writer = void (filter_program::*)(const call_group&, const context&);
    static constexpr std::size_t max_groups = 128;
    static constexpr std::size_t leaf_size = 3; // numbers compared one by one

    void emit(std::uint16_t op, std::uint32_t k, std::uint8_t jt = 0, std::uint8_t jf = 0);
    void begin(); // the architecture and ABI checks
    void dispatch(const call_table& table, std::uint32_t otherwise, block_writer write_block,
                  const context& c);
    void search(const call_group* groups, std::size_t count, std::uint32_t otherwise,
                block_writer write_block, const context& c);
    void allowed_under_rules(const call_group& call, const context& c);
    void refused_unless_rule(const call_group& call, const context& c);
    void emit_rule_tests(const call_rule& rule, const context& c);
    void emit_test(const argument_test& t, const context& c);
    void compare_word(std::uint32_t offset, std::uint32_t value);
    void no_bits_outside(std::uint32_t offset, std::uint32_t bits);
    void jump_to_next_rule(std::size_t at, bool on_true);
    void next_rule_here();
    void set_jump(std::uint8_t& field, std::size_t target, std::size_t at);

    sock_filter code_[capacity]{};
    std::size_t size_ = 0;
    // Jumps out of the rule being written (to the next rule) when a test fails.
    std::size_t failing_[32]{};
    bool failing_on_true_[32]{};
    std::size_t failing_count_ = 0;
    bool fits_ = true;
};
