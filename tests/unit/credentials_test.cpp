#include "credentials.h"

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
