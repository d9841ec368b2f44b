#include "filter_program.h"

#if defined(QUORVEL_FILTER_TABLES)

#include <algorithm>
#include <cstdint>
#include <linux/seccomp.h>
#include <sys/syscall.h>

#if defined(__s390x__)
#include "direct_calls.h"
#endif

namespace {

constexpr std::uint32_t call_number = offsetof(seccomp_data, nr);
constexpr std::uint32_t call_arch = offsetof(seccomp_data, arch);

// A call number as the filter sees it.
constexpr std::uint32_t number_word(long number)
{
    return static_cast<std::uint32_t>(number);
}

// The low and high 32 bits of argument i.
constexpr std::uint32_t argument_low(int i)
{
    return argument_word(i, argument_half::low);
}

constexpr std::uint32_t argument_high(int i)
{
    return argument_word(i, argument_half::high);
}

} // namespace

filter_program filter_program::allowing(const call_table& table, const descriptor_values& fds)
{
    filter_program p;
    p.begin();
    p.dispatch(table, {&fds});
    return p;
}

// The table's calls in order of their numbers, the rules of one call together (they
// must stand together in the table: split_rules otherwise), then a search over them: the kernel
// runs a new filter once for every call number to learn which it may allow without running it, and
// a number that no rule names leaves after a few comparisons instead of one per call.
void filter_program::dispatch(const call_table& table, const context& c)
{
    call_group groups[max_groups];
    std::size_t count = 0;
    for (const call_rule& rule : table) {
        if (count > 0 && groups[count - 1].number == rule.number) {
            ++groups[count - 1].rule_count;
            continue;
        }
        if (count == max_groups) {
            found(filter_fault::too_large);
            return;
        }
        groups[count++] = call_group{rule.number, &rule, 1};
    }
    std::sort(groups, groups + count, [](const call_group& a, const call_group& b) {
        return number_word(a.number) < number_word(b.number);
    });
    // The search finds one group a number: a second would be dead rules, not allowed ones.
    for (std::size_t i = 1; i < count; ++i) {
        if (groups[i].number == groups[i - 1].number) {
            found(filter_fault::split_rules);
            return;
        }
    }
    socketcall_with_its_call();
    emit(BPF_LD | BPF_W | BPF_ABS, call_number);
    search(groups, count, c);
}

// s390x's socketcall is refused like any call outside the table, but for the calls the
// SIGSYS handler stands in for (socketcall_stand_ins) the trap carries which call it is
// in its data (si_errno): the handler no longer finds that argument in the registers.
void filter_program::socketcall_with_its_call()
{
#if defined(__s390x__)
    constexpr std::size_t count = sizeof socketcall_stand_ins / sizeof socketcall_stand_ins[0];
    emit(BPF_LD | BPF_W | BPF_ABS, call_number);
    emit(BPF_JMP | BPF_JEQ | BPF_K, number_word(SYS_socketcall));
    const std::size_t other_call = size_ - 1;
    emit(BPF_LD | BPF_W | BPF_ABS, argument_low(0));
    for (std::size_t i = 0; i < count; ++i)
        emit(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(socketcall_stand_ins[i]),
             static_cast<std::uint8_t>(count - i));
    emit(BPF_RET | BPF_K, SECCOMP_RET_TRAP);
    emit(BPF_ALU | BPF_AND | BPF_K, SECCOMP_RET_DATA);
    emit(BPF_ALU | BPF_OR | BPF_K, SECCOMP_RET_TRAP);
    emit(BPF_RET | BPF_A, 0);
    if (other_call < size_)
        set_jump(code_[other_call].jf, size_, other_call);
#endif
}

// A node halves the numbers: the upper half's search starts after the lower half's, and
// a leaf compares a few numbers, each leading to its call's block after the leaf.
void filter_program::search(const call_group* groups, std::size_t count, const context& c)
{
    if (count <= leaf_size) {
        const std::size_t first = size_;
        for (std::size_t i = 0; i < count; ++i)
            emit(BPF_JMP | BPF_JEQ | BPF_K, number_word(groups[i].number));
        emit(BPF_RET | BPF_K, SECCOMP_RET_TRAP); // a call outside the table
        for (std::size_t i = 0; i < count && first + i < size_; ++i) {
            set_jump(code_[first + i].jt, size_, first + i);
            allowed_under_rules(groups[i], c);
        }
        return;
    }
    const std::size_t lower = count / 2;
    emit(BPF_JMP | BPF_JGE | BPF_K, number_word(groups[lower].number));
    const std::size_t node = size_ - 1;
    search(groups, lower, c);
    if (node < size_)
        set_jump(code_[node].jt, size_, node);
    search(groups + lower, count - lower, c);
}

// The first of the call's rules that holds decides: the call runs, or fails with the
// rule's error. When none holds, it is refused.
void filter_program::allowed_under_rules(const call_group& call, const context& c)
{
    for (std::size_t i = 0; i < call.rule_count; ++i) {
        const call_rule& rule = call.first[i];
        emit_rule_tests(rule, c);
        emit(BPF_RET | BPF_K,
             rule.fails_with ? SECCOMP_RET_ERRNO | rule.fails_with : SECCOMP_RET_ALLOW);
        next_rule_here();
    }
    emit(BPF_RET | BPF_K, SECCOMP_RET_TRAP);
}

void filter_program::emit(std::uint16_t op, std::uint32_t k, std::uint8_t jt, std::uint8_t jf)
{
    if (size_ == capacity) {
        found(filter_fault::too_large);
        return;
    }
    code_[size_++] = sock_filter{op, jt, jf, k};
}

// Another architecture's calls (i386's int 0x80 from x86-64, AArch32 from arm64) and
// another ABI's numbers (x32) are refused before any rule is looked at.
void filter_program::begin()
{
    emit(BPF_LD | BPF_W | BPF_ABS, call_arch);
    emit(BPF_JMP | BPF_JEQ | BPF_K, own_architecture.audit_arch, 1, 0);
    emit(BPF_RET | BPF_K, SECCOMP_RET_TRAP);
    if (own_architecture.refused_bits) {
        emit(BPF_LD | BPF_W | BPF_ABS, call_number);
        emit(BPF_JMP | BPF_JSET | BPF_K, own_architecture.refused_bits, 0, 1);
        emit(BPF_RET | BPF_K, SECCOMP_RET_TRAP);
    }
}

void filter_program::emit_rule_tests(const call_rule& rule, const context& c)
{
    for (const argument_test& t : rule.tests)
        if (t.what != argument_test::kind::none)
            emit_test(t, c);
}

void filter_program::emit_test(const argument_test& t, const context& c)
{
    const std::uint32_t low = argument_low(t.index);
    const bool whole = t.whole && wide_arguments;
    const auto high_word = static_cast<std::uint32_t>(t.value >> 32);
    const auto low_word = static_cast<std::uint32_t>(t.value);
    switch (t.what) {
    case argument_test::kind::none:
        return;
    case argument_test::kind::equals:
        if (whole)
            compare_word(argument_high(t.index), high_word);
        compare_word(low, low_word);
        return;
    case argument_test::kind::within:
        if (whole)
            no_bits_outside(argument_high(t.index), high_word);
        no_bits_outside(low, low_word);
        return;
    case argument_test::kind::descriptor:
        break;
    }
    // One of a few values: each match jumps past the rest; the last mismatch fails.
    std::uint32_t values[descriptor_bit_count];
    std::size_t count = 0;
    for (int bit = 0; bit < descriptor_bit_count; ++bit)
        if ((t.value & (1u << bit)) && c.fds && c.fds->of_bit[bit] >= 0)
            values[count++] = static_cast<std::uint32_t>(c.fds->of_bit[bit]);
    if (count == 0) {
        found(filter_fault::unmeetable_rule);
        return;
    }
    emit(BPF_LD | BPF_W | BPF_ABS, low);
    for (std::size_t i = 0; i + 1 < count; ++i)
        emit(BPF_JMP | BPF_JEQ | BPF_K, values[i], static_cast<std::uint8_t>(count - 1 - i), 0);
    emit(BPF_JMP | BPF_JEQ | BPF_K, values[count - 1]);
    jump_to_next_rule(size_ - 1, false);
}

void filter_program::compare_word(std::uint32_t offset, std::uint32_t value)
{
    emit(BPF_LD | BPF_W | BPF_ABS, offset);
    emit(BPF_JMP | BPF_JEQ | BPF_K, value);
    jump_to_next_rule(size_ - 1, false);
}

void filter_program::no_bits_outside(std::uint32_t offset, std::uint32_t bits)
{
    emit(BPF_LD | BPF_W | BPF_ABS, offset);
    emit(BPF_JMP | BPF_JSET | BPF_K, ~bits);
    jump_to_next_rule(size_ - 1, true);
}

// The jump at `at` (its true branch, or its false one) leaves the rule being written.
void filter_program::jump_to_next_rule(std::size_t at, bool on_true)
{
    if (failing_count_ == sizeof failing_ / sizeof failing_[0] || at >= size_) {
        found(filter_fault::too_large);
        return;
    }
    failing_[failing_count_] = at;
    failing_on_true_[failing_count_] = on_true;
    ++failing_count_;
}

void filter_program::next_rule_here()
{
    for (std::size_t i = 0; i < failing_count_; ++i) {
        sock_filter& jump = code_[failing_[i]];
        set_jump(failing_on_true_[i] ? jump.jt : jump.jf, size_, failing_[i]);
    }
    failing_count_ = 0;
}

void filter_program::set_jump(std::uint8_t& field, std::size_t target, std::size_t at)
{
    const std::size_t distance = target - at - 1;
    if (distance > 255)
        found(filter_fault::too_large);
    field = static_cast<std::uint8_t>(distance);
}

void filter_program::found(filter_fault fault)
{
    if (fault_ == filter_fault::none)
        fault_ = fault;
}

#endif
