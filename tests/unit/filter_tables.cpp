// Prints the filters' tables as this architecture's build has them, one rule a line,
// for the tests that hold the tables against the program (tests/e2e/test_table_use.py)
// and against each other (tests/unit/tables_agree.py):
//
//     arch NAME
//     role BIT NAME                                  (the descriptor bits, by name)
//     rule TABLE allows|refuses NUMBER NAME TEST... [fails:ERRNO]
//
// where a TEST is KIND:INDEX:WIDTH:VALUE, KIND one of descriptor, equals, within (or
// another condition's name), WIDTH "int" (the low 32 bits) or "long" (the whole
// argument: 64 bits where arguments are 64 bits wide), VALUE in hexadecimal (a mask of
// role bits for descriptor); "fails:ERRNO" ends a rule whose call fails with that error
// without running. Prints "arch NAME none" where the architecture has no tables.

#include "sandbox_table.h"

#include <cstdio>

#if defined(QUORVEL_FILTER_TABLES)

namespace {

const char* kind_name(argument_test::kind k)
{
    switch (k) {
    case argument_test::kind::descriptor:
        return "descriptor";
    case argument_test::kind::equals:
        return "equals";
    case argument_test::kind::within:
        return "within";
    case argument_test::kind::none:
        break;
    }
    return "none";
}

// The error a rule's call fails with, where rules have one.
template <typename Rule>
auto error_of(const Rule& rule, int) -> decltype(static_cast<unsigned>(rule.fails_with))
{
    return rule.fails_with;
}
template <typename Rule>
unsigned error_of(const Rule&, long)
{
    return 0;
}

void print_table(const char* name, const char* verdict, const call_table* table)
{
    if (!table)
        return;
    for (const call_rule& rule : *table) {
        std::printf("rule %s %s %ld %s", name, verdict, rule.number, rule.name);
        for (const argument_test& t : rule.tests)
            if (t.what != argument_test::kind::none)
                std::printf(" %s:%u:%s:%#llx", kind_name(t.what), t.index, t.whole ? "long" : "int",
                            static_cast<unsigned long long>(t.value));
        if (const unsigned error = error_of(rule, 0))
            std::printf(" fails:%u", error);
        std::printf("\n");
    }
}

} // namespace

#endif

int main()
{
#if defined(QUORVEL_FILTER_TABLES)
    std::printf("arch %s\n", own_architecture.name);
    const char* const roles[] = {"standard_input", "standard_output",  "standard_error",
                                 "proxy_socket",   "staging_read_end", "staging_write_end",
                                 "answer_pipe"};
    static_assert(descriptor_bit_count <= sizeof roles / sizeof roles[0], "a role without a name");
    for (int bit = 0; bit < descriptor_bit_count; ++bit)
        std::printf("role %d %s\n", bit, roles[bit]);
    print_table("tunnel_calls", "allows", &tunnel_calls);
    print_table("lookup_calls", "allows", &lookup_calls);
#else
    std::printf("arch other none\n");
#endif
    return 0;
}
