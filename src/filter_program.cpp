#include "filter_program.h"

#if defined(QUORVEL_FILTER_TABLES)

#include <cstdint>
#include <linux/seccomp.h>

namespace {

constexpr std::uint32_t call_number = offsetof(seccomp_data, nr);
constexpr std::uint32_t call_arch = offsetof(seccomp_data, arch);

// The low and high 32 bits of argument i (every architecture here is little-endian).
constexpr std::uint32_t argument_low(int i)
{
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * i);
}

constexpr std::uint32_t argument_high(int i)
{
    return argument_low(i) + 4;
}

} // namespace

filter_program filter_program::allowing(const call_table& table, const descriptor_values& fds)
{
    filter_program p;
    const context c{&fds, 0};
    p.begin();
    for (const call_rule& first : table) {
        if (&first != table.begin() && (&first)[-1].number == first.number)
            continue; // the rules of one call stand together
        p.begin_call(first.number);
        for (const call_rule* rule = &first; rule != table.end() && rule->number == first.number;
             ++rule) {
            p.emit_rule_tests(*rule, c);
            p.emit(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
            p.next_rule_here();
        }
        p.end_call();
    }
    p.emit(BPF_RET | BPF_K, SECCOMP_RET_TRAP);
    return p;
}

// One comparison per refused call, each leading to the call's block after them: a call
// that is refused by none (nearly every call the lookup makes) is allowed after one
// comparison per row.
filter_program filter_program::refusing(const call_table& table, pid_t own_pid)
{
    filter_program p;
    const context c{nullptr, own_pid};
    p.begin();
    p.emit(BPF_LD | BPF_W | BPF_ABS, call_number);
    const std::size_t first_comparison = p.size_;
    for (const call_rule& rule : table)
        p.emit(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(rule.number));
    p.emit(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    std::size_t comparison = first_comparison;
    for (const call_rule& rule : table) {
        if (comparison < p.size_)
            p.set_jump(p.code_[comparison].jt, p.size_, comparison);
        ++comparison;
        if (rule.tests[0].what != argument_test::kind::none) {
            p.emit_rule_tests(rule, c);
            p.emit(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
            p.next_rule_here();
        }
        p.emit(BPF_RET | BPF_K, SECCOMP_RET_TRAP);
    }
    return p;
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

void filter_program::begin_call(long number)
{
    emit(BPF_LD | BPF_W | BPF_ABS, call_number);
    call_start_ = size_;
    emit(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number));
}

// The call's rules have all failed: refused. A call of another number goes on here.
void filter_program::end_call()
{
    emit(BPF_RET | BPF_K, SECCOMP_RET_TRAP);
    if (call_start_ < size_)
        set_jump(code_[call_start_].jf, size_, call_start_);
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
    case argument_test::kind::own_pid:
        compare_word(low, static_cast<std::uint32_t>(c.pid));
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
