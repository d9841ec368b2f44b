/*
 * Checks both sources of credentials: a scanner that takes the first word from a file's bytes, and
 * a function that moves the text out of the environment. The file cases go through scan(), which
 * hands over the input in two pieces, so the result must not depend on where a read ends. The
 * environment cases change this process's own QUORVEL_AUTH, set or unset afresh for each row.
 */
#include "credentials.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

struct word_case {
    std::string file;
    std::string word; // "(none)": no word at all
};

std::string scan(const std::string& file, std::size_t split)
{
    auto scanner = std::make_unique<auth_word_scanner>();
    const bool done = scanner->feed(file.data(), split);
    // A scanner that is done gets no more bytes. No call marks the end of input, so a word that
    // runs to the last byte, as in "user:pass", must already count as found.
    if (!done)
        scanner->feed(file.data() + split, file.size() - split);
    return scanner->found() ? scanner->word() : "(none)";
}

TEST(AuthWord, TakesTheFirstWordInAnySplit)
{
    const word_case cases[] = {
        {"user:pass", "user:pass"},
        {"user:pass\n", "user:pass"},
        {"user:pass\r\n", "user:pass"},
        {" \t\r\n\v\fuser:pass", "user:pass"},
        {"user:pass second\nline two", "user:pass"},
        {"us\tr:pass", "us"},
        {std::string("ab\0cd", 5), "ab"},
        {"\xa0user", "\xa0user"}, // only the C white space separates words
        {"", "(none)"},
        {" \n\t\r\n", "(none)"},
        {std::string("\0abc", 4), ""}, // a word that a NUL cut to nothing
    };
    // Nine characters give ten splits, 0 to 9; at either extreme one piece is empty.
    for (const word_case& c : cases)
        for (std::size_t split = 0; split <= c.file.size(); ++split)
            EXPECT_EQ(scan(c.file, split), c.word) << "split " << split;
}

TEST(AuthWord, TakesAtMost4095Characters)
{
    const std::string file = std::string(5000, 'x') + " tail";
    auto scanner = std::make_unique<auth_word_scanner>();
    EXPECT_TRUE(scanner->feed(file.data(), file.size()));
    EXPECT_EQ(std::string(scanner->word()), std::string(auth_word_max, 'x'));
}

} // namespace

namespace {

TEST(EnvironmentCredentials, CopiedThenWipedFromTheEnvironment)
{
    const struct {
        const char* value; // null: not set
        bool too_long;
    } cases[] = {
        {"alice:s3cret", false}, {"with space:and\ttab", false}, {"", false}, {nullptr, false},
        {nullptr, true}, // set below to auth_word_max + 1 characters
    };
    const std::string longest(auth_word_max + 1, 'p');
    for (const auto& c : cases) {
        const std::string value = c.too_long ? longest : c.value ? c.value : "";
        if (c.value || c.too_long) {
            ASSERT_EQ(setenv("QUORVEL_AUTH", value.c_str(), 1), 0);
        } else {
            ASSERT_EQ(unsetenv("QUORVEL_AUTH"), 0);
        }
        // Fetched before the call, since afterwards getenv gives null and the old bytes could not
        // be reached.
        char* const in_environment = std::getenv("QUORVEL_AUTH");
        auto taken = std::make_unique<environment_credentials>();
        take_environment_credentials(*taken);
        // A variable set to the empty string still counts as present.
        EXPECT_EQ(taken->present, in_environment != nullptr) << value;
        EXPECT_EQ(taken->too_long, c.too_long) << value;
        if (in_environment && !c.too_long) {
            EXPECT_EQ(std::string(taken->value), value);
        }
        EXPECT_EQ(std::getenv("QUORVEL_AUTH"), nullptr) << value;
        // The text the environment held is zeroed where it was.
        if (in_environment) {
            // Compared by length, as a C string would stop at the first zero: "alice:s3cret" must
            // leave 12 zero bytes.
            EXPECT_EQ(std::string(in_environment, value.size()), std::string(value.size(), '\0'));
        }
    }
}

} // namespace
