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
constexpr std::uint32_t unknown_word = UINT32_MAX; // no word of seccomp_data is there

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

// The branches of jumps written before the place they lead to, patched when it is
// written (filter_builder::land); each with the word the accumulator holds on it.
struct branches {
    struct branch {
        std::uint16_t at;
        bool on_true;
        std::uint32_t word;
    };
    static constexpr std::size_t capacity = 128;
    branch of[capacity];
    std::size_t count = 0;
};

// A rule's tests that test something.
struct rule_tests {
    const argument_test* of[3];
    std::size_t count = 0;
};

rule_tests tests_of(const call_rule& rule)
{
    rule_tests tests;
    for (const argument_test& t : rule.tests)
        if (t.what != argument_test::kind::none)
            tests.of[tests.count++] = &t;
    return tests;
}

bool same_test(const argument_test& a, const argument_test& b)
{
    return a.what == b.what && a.index == b.index && a.whole == b.whole && a.value == b.value;
}

// Consecutive rules whose first tests are the same: the later one's is not made again.
bool first_test_shared(const call_rule& earlier, const call_rule& later)
{
    const rule_tests a = tests_of(earlier);
    const rule_tests b = tests_of(later);
    return a.count > 0 && b.count > 0 && same_test(*a.of[0], *b.of[0]);
}

} // namespace

// Writes one program. Jumps in classic BPF only go forward, by at most 255: the returns
// that many rules share (ALLOW, TRAP) stand at the end of a region of the search, within
// reach of every jump to them; the whole search is one region unless it is too long.
class filter_builder {
public:
    // checks_share_trap: the first checks' refusals go to the search's TRAP, which
    // must then be in their reach.
    filter_builder(const descriptor_values& fds, bool checks_share_trap)
        : fds_(&fds), checks_share_trap_(checks_share_trap)
    {
    }
    filter_program build(const call_table& table);

private:
    // The rules of one call, which stand together in a table.
    struct call_group {
        long number;
        const call_rule* first;
        std::size_t rule_count;
    };
    static constexpr std::size_t max_groups = 128;
    static constexpr std::size_t leaf_size = 3; // numbers compared one by one

    void begin(const call_table& table); // the architecture and ABI checks
    void refused_when(std::uint16_t op, std::uint32_t k, bool on_true);
    void dispatch(const call_table& table);
    void socketcall_with_its_call();
    void search(const call_group* groups, std::size_t count);
    bool written_as_one_region(const call_group* groups, std::size_t count);
    void end_region();
    void leaf(const call_group* groups, std::size_t count);
    void allowed_under_rules(const call_group& call);
    void emit_rule(const call_rule& rule, bool first_test_made);
    void emit_test(const argument_test& t, branches* passed, branches& failed);
    void one_of_descriptors(const argument_test& t, branches* passed, branches& failed);

    bool emit(std::uint16_t op, std::uint32_t k, std::uint8_t jt = 0, std::uint8_t jf = 0);
    void load(std::uint32_t word);
    void jump(std::uint16_t op, std::uint32_t k, branches* on_true, branches* on_false);
    void ret(std::uint32_t verdict);
    void leave(branches& to, std::size_t at, bool on_true);
    void land(branches& from);
    void redirect(branches& from, branches& to);
    void arrive_with(std::uint32_t word);
    void set_jump(std::uint8_t& field, std::size_t target, std::size_t at);
    void found(filter_fault fault);

    filter_program p_;
    const descriptor_values* fds_;
    bool checks_share_trap_;
    // What the accumulator holds where the next instruction goes, if the one before
    // falls through to it.
    std::uint32_t accumulator_ = unknown_word;
    bool falls_through_ = true;
    bool in_region_ = false;
    branches to_allow_, to_trap_;          // the region's
    branches first_failed_, later_failed_; // the rule's, to the next rule
};

// The first checks share the search's TRAP where it is in their reach (a table of today's
// size); else they end in refusals of their own.
filter_program filter_program::allowing(const call_table& table, const descriptor_values& fds)
{
    filter_program shared = filter_builder(fds, true).build(table);
    if (shared.fault() != filter_fault::too_large)
        return shared;
    return filter_builder(fds, false).build(table);
}

filter_program filter_builder::build(const call_table& table)
{
    begin(table);
    dispatch(table);
    return p_;
}

// Another architecture's calls (i386's int 0x80 from x86-64, AArch32 from arm64) and
// another ABI's numbers (x32) are refused before any rule is looked at. The latter need
// no test of their own where they are all past the table's highest number, which the
// search's first test refuses (dispatch).
void filter_builder::begin(const call_table& table)
{
    load(call_arch);
    refused_when(BPF_JEQ, own_architecture.audit_arch, false);
    const std::uint32_t bits = own_architecture.refused_bits;
    const std::uint32_t lowest_bit = bits & (~bits + 1);
    const bool past_the_table = std::all_of(table.begin(), table.end(), [&](const call_rule& r) {
        return number_word(r.number) < lowest_bit;
    });
    if (bits && !past_the_table) {
        load(call_number);
        refused_when(BPF_JSET, bits, true);
    }
}

// A jump whose branch on_true (or the other) refuses the call.
void filter_builder::refused_when(std::uint16_t op, std::uint32_t k, bool on_true)
{
    if (checks_share_trap_) {
        jump(op, k, on_true ? &to_trap_ : nullptr, on_true ? nullptr : &to_trap_);
        return;
    }
    const std::uint32_t word = accumulator_;
    emit(BPF_JMP | op | BPF_K, k, on_true ? 0 : 1, on_true ? 1 : 0);
    ret(SECCOMP_RET_TRAP);
    arrive_with(word);
}

// The table's calls in order of their numbers, the rules of one call together (they
// must stand together in the table: split_rules otherwise), then a search over them: the kernel
// runs a new filter once for every call number to learn which it may allow without running it, and
// a number that no rule names leaves after a few comparisons instead of one per call.
void filter_builder::dispatch(const call_table& table)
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
    load(call_number);
    // The numbers past the table's highest, a good part of the kernel's, leave at once (and
    // x32's with them, begin).
    if (count > 0)
        refused_when(BPF_JGT, number_word(groups[count - 1].number), true);
    search(groups, count);
}

// s390x's socketcall is refused like any call outside the table, but for the calls the
// SIGSYS handler stands in for (socketcall_stand_ins) the trap carries which call it is
// in its data (si_errno): the handler no longer finds that argument in the registers.
void filter_builder::socketcall_with_its_call()
{
#if defined(__s390x__)
    constexpr std::size_t count = sizeof socketcall_stand_ins / sizeof socketcall_stand_ins[0];
    load(call_number);
    if (!emit(BPF_JMP | BPF_JEQ | BPF_K, number_word(SYS_socketcall)))
        return;
    const std::size_t other_call = p_.size_ - 1;
    load(argument_low(0));
    for (std::size_t i = 0; i < count; ++i)
        emit(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(socketcall_stand_ins[i]),
             static_cast<std::uint8_t>(count - i));
    ret(SECCOMP_RET_TRAP);
    emit(BPF_ALU | BPF_AND | BPF_K, SECCOMP_RET_DATA);
    emit(BPF_ALU | BPF_OR | BPF_K, SECCOMP_RET_TRAP);
    emit(BPF_RET | BPF_A, 0);
    set_jump(p_.code_[other_call].jf, p_.size_, other_call);
    arrive_with(call_number);
#endif
}

// A node halves the numbers: the upper half's search starts after the lower half's. A
// part of the search is one region when its shared returns are in reach; else its
// halves are tried, down to a leaf, which is its own region.
void filter_builder::search(const call_group* groups, std::size_t count)
{
    if (!in_region_ && written_as_one_region(groups, count))
        return;
    if (count <= leaf_size) {
        leaf(groups, count);
        if (!in_region_)
            end_region(); // out of reach even alone: set_jump finds it too_large
        return;
    }
    const std::size_t lower = count / 2;
    if (!emit(BPF_JMP | BPF_JGE | BPF_K, number_word(groups[lower].number)))
        return;
    const std::size_t node = p_.size_ - 1;
    search(groups, lower);
    set_jump(p_.code_[node].jt, p_.size_, node);
    arrive_with(call_number);
    search(groups + lower, count - lower);
}

// Written on a copy first: kept when every jump reaches its place.
bool filter_builder::written_as_one_region(const call_group* groups, std::size_t count)
{
    filter_builder trial = *this;
    trial.in_region_ = true;
    trial.search(groups, count);
    trial.end_region();
    if (trial.p_.fault_ != filter_fault::none)
        return false;
    trial.in_region_ = false;
    *this = trial;
    return true;
}

// The region's shared returns. Nothing falls through to them: every path of a leaf
// ends in a return or a jump.
void filter_builder::end_region()
{
    if (falls_through_)
        ret(SECCOMP_RET_TRAP); // never so; a refusal all the same
    if (to_allow_.count > 0) {
        land(to_allow_);
        ret(SECCOMP_RET_ALLOW);
    }
    if (to_trap_.count > 0) {
        land(to_trap_);
        ret(SECCOMP_RET_TRAP);
    }
}

// A leaf compares a few numbers. A call allowed without a test jumps to the region's
// ALLOW; the others' rules follow the comparisons, the last compared first, so that its
// jump is the fall-through. A number that is none of them is refused.
void filter_builder::leaf(const call_group* groups, std::size_t count)
{
    if (count == 0) {
        ret(SECCOMP_RET_TRAP);
        return;
    }
    std::size_t to_rules[leaf_size];
    for (std::size_t i = 0; i < count; ++i) {
        const call_rule& first = groups[i].first[0];
        const bool outright = tests_of(first).count == 0 && first.fails_with == 0;
        to_rules[i] = p_.size_;
        jump(BPF_JEQ, number_word(groups[i].number), outright ? &to_allow_ : nullptr,
             i + 1 == count ? &to_trap_ : nullptr);
        if (outright)
            to_rules[i] = p_.capacity;
    }
    for (std::size_t i = count; i-- > 0;) {
        if (to_rules[i] >= p_.size_)
            continue;
        set_jump(p_.code_[to_rules[i]].jt, p_.size_, to_rules[i]);
        arrive_with(call_number);
        allowed_under_rules(groups[i]);
    }
}

// The first of the call's rules that holds decides: the call runs, or fails with the
// rule's error. When none holds, it is refused. A rule whose first test is its
// predecessor's starts after it: a failing first test fails both.
void filter_builder::allowed_under_rules(const call_group& call)
{
    for (std::size_t i = 0; i < call.rule_count; ++i) {
        const call_rule& rule = call.first[i];
        const bool shared = i > 0 && first_test_shared(call.first[i - 1], rule);
        if (i > 0 && rule.fails_with == 0 && tests_of(rule).count == (shared ? 1 : 0)) {
            // Holds wherever it is reached: those ways go to the region's ALLOW.
            redirect(later_failed_, to_allow_);
            if (!shared)
                redirect(first_failed_, to_allow_);
            continue;
        }
        land(later_failed_);
        if (!shared)
            land(first_failed_);
        if (!falls_through_)
            continue; // no way here: an earlier rule decides every call that would come
        emit_rule(rule, shared);
    }
    redirect(first_failed_, to_trap_);
    redirect(later_failed_, to_trap_);
}

// The rule's tests, a failing one leaving for the next rule; when all hold, its return.
// An allowing rule's last test jumps to the region's ALLOW.
void filter_builder::emit_rule(const call_rule& rule, bool first_test_made)
{
    const rule_tests tests = tests_of(rule);
    const std::size_t from = first_test_made ? 1 : 0;
    const bool allows = rule.fails_with == 0;
    for (std::size_t i = from; i < tests.count; ++i) {
        const bool to_allow = allows && i + 1 == tests.count;
        emit_test(*tests.of[i], to_allow ? &to_allow_ : nullptr,
                  i == 0 ? first_failed_ : later_failed_);
    }
    if (!allows)
        ret(SECCOMP_RET_ERRNO | rule.fails_with);
    else if (from == tests.count)
        ret(SECCOMP_RET_ALLOW);
}

// passed: where a test that holds goes, the next instruction when null.
void filter_builder::emit_test(const argument_test& t, branches* passed, branches& failed)
{
    const bool whole = t.whole && wide_arguments;
    const auto high_word = static_cast<std::uint32_t>(t.value >> 32);
    const auto low_word = static_cast<std::uint32_t>(t.value);
    switch (t.what) {
    case argument_test::kind::none:
        return;
    case argument_test::kind::equals:
        if (whole) {
            load(argument_high(t.index));
            jump(BPF_JEQ, high_word, nullptr, &failed);
        }
        load(argument_low(t.index));
        jump(BPF_JEQ, low_word, passed, &failed);
        return;
    case argument_test::kind::within:
        if (whole) {
            load(argument_high(t.index));
            jump(BPF_JSET, ~high_word, &failed, nullptr);
        }
        load(argument_low(t.index));
        jump(BPF_JSET, ~low_word, &failed, passed);
        return;
    case argument_test::kind::descriptor:
        one_of_descriptors(t, passed, failed);
        return;
    }
}

// One of a few values: each match jumps past the rest; the last mismatch fails.
void filter_builder::one_of_descriptors(const argument_test& t, branches* passed, branches& failed)
{
    std::uint32_t values[descriptor_bit_count];
    std::size_t count = 0;
    for (int bit = 0; bit < descriptor_bit_count; ++bit)
        if ((t.value & (1u << bit)) && fds_->of_bit[bit] >= 0)
            values[count++] = static_cast<std::uint32_t>(fds_->of_bit[bit]);
    if (count == 0) {
        found(filter_fault::unmeetable_rule);
        return;
    }
    load(argument_low(t.index));
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (passed)
            jump(BPF_JEQ, values[i], passed, nullptr);
        else
            emit(BPF_JMP | BPF_JEQ | BPF_K, values[i], static_cast<std::uint8_t>(count - 1 - i));
    }
    jump(BPF_JEQ, values[count - 1], passed, &failed);
}

bool filter_builder::emit(std::uint16_t op, std::uint32_t k, std::uint8_t jt, std::uint8_t jf)
{
    if (p_.size_ == p_.capacity) {
        found(filter_fault::too_large);
        return false;
    }
    p_.code_[p_.size_++] = sock_filter{op, jt, jf, k};
    switch (BPF_CLASS(op)) {
    case BPF_LD:
        accumulator_ = BPF_MODE(op) == BPF_ABS ? k : unknown_word;
        break;
    case BPF_ALU:
        accumulator_ = unknown_word;
        break;
    case BPF_RET:
        falls_through_ = false;
        break;
    }
    return true;
}

// Left out where the accumulator holds the word on every way here.
void filter_builder::load(std::uint32_t word)
{
    if (falls_through_ && accumulator_ == word)
        return;
    emit(BPF_LD | BPF_W | BPF_ABS, word);
}

// A null branch goes on to the next instruction (or is set by the caller).
void filter_builder::jump(std::uint16_t op, std::uint32_t k, branches* on_true, branches* on_false)
{
    if (!emit(BPF_JMP | op | BPF_K, k))
        return;
    if (on_true)
        leave(*on_true, p_.size_ - 1, true);
    if (on_false)
        leave(*on_false, p_.size_ - 1, false);
    falls_through_ = !on_true || !on_false;
}

void filter_builder::ret(std::uint32_t verdict)
{
    emit(BPF_RET | BPF_K, verdict);
}

void filter_builder::leave(branches& to, std::size_t at, bool on_true)
{
    if (to.count == to.capacity) {
        found(filter_fault::too_large);
        return;
    }
    to.of[to.count++] = {static_cast<std::uint16_t>(at), on_true, accumulator_};
}

// The branches lead here; the accumulator is known here if it holds the same word on
// all of them and on the fall-through.
void filter_builder::land(branches& from)
{
    if (from.count == 0)
        return;
    std::uint32_t word = falls_through_ ? accumulator_ : from.of[0].word;
    for (std::size_t i = 0; i < from.count; ++i) {
        const branches::branch& b = from.of[i];
        sock_filter& jump = p_.code_[b.at];
        set_jump(b.on_true ? jump.jt : jump.jf, p_.size_, b.at);
        if (b.word != word)
            word = unknown_word;
    }
    from.count = 0;
    accumulator_ = word;
    falls_through_ = true;
}

void filter_builder::redirect(branches& from, branches& to)
{
    for (std::size_t i = 0; i < from.count; ++i) {
        if (to.count == to.capacity) {
            found(filter_fault::too_large);
            break;
        }
        to.of[to.count++] = from.of[i];
    }
    from.count = 0;
}

// Here only by jumps set by hand (set_jump), each with the word in the accumulator.
void filter_builder::arrive_with(std::uint32_t word)
{
    accumulator_ = word;
    falls_through_ = true;
}

void filter_builder::set_jump(std::uint8_t& field, std::size_t target, std::size_t at)
{
    const std::size_t distance = target - at - 1;
    if (distance > 255)
        found(filter_fault::too_large);
    field = static_cast<std::uint8_t>(distance);
}

void filter_builder::found(filter_fault fault)
{
    if (p_.fault_ == filter_fault::none)
        p_.fault_ = fault;
}

#endif
