// The baseline's statements are read out of the core's sources: the reader must join literals
// the way the compiler does and never take code, comments or includes for SQL.
#include "sql_source.h"

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

namespace tomekeep_bench {
namespace {

// Writes the code to a fresh temporary file whose name keeps the ".cpp" suffix (mkstemps leaves
// the last 4 characters of the template alone), reads the literals back by path, then deletes the
// file.
std::vector<SourceLiteral> literals_of(const std::string& code) {
    char path[] = "/tmp/bench-sql-source-XXXXXX.cpp";
    const int fd = mkstemps(path, 4);
    EXPECT_GE(fd, 0);
    std::ofstream(path) << code;
    auto out = read_source_literals(path);
    std::remove(path);
    if (fd >= 0) close(fd);
    return out;
}

// Only the texts are compared, so each case can list its expected literals as plain strings.
std::vector<std::string> texts(const std::vector<SourceLiteral>& lits) {
    std::vector<std::string> out;
    for (const auto& l : lits) out.push_back(l.text);
    return out;
}

// Each case checks one trap: include and comment text skipped, a block comment between literals
// still joining them, a raw string keeping its inner quotes, escapes decoded, a quote in a
// character literal or a digit separator not opening a string, and a suffix such as sv ending a
// literal.
TEST(SourceLiterals, JoinsAdjacentLiteralsAndSkipsTheRest) {
    const struct {
        const char* code;
        std::vector<std::string> want;
    } cases[] = {
        {"#include \"db/books.h\"\nauto s = \"SELECT a\"\n  \" FROM b\"; // \"not this\"\n",
         {"SELECT a FROM b"}},
        {"f(\"a\" /* \"no\" */ \"b\", \"c\");", {"ab", "c"}},
        {"auto q = R\"(x \"quoted\" y)\" \"z\";", {"x \"quoted\" yz"}},
        {"auto e = \"it\\'s \\\"q\\\"\";", {"it's \"q\""}},
        {"char c = '\"'; auto s = \"after\";", {"after"}},
        {"long n = 1'000'000; auto s = \"x\";", {"x"}},
        {"auto v = \"a\"sv; auto w = \"b\";", {"a", "b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(texts(literals_of(c.code)), c.want) << c.code;
}

// Runs of whitespace, the decoded "\n" among them, fold to one space, so "SELECT  x,\n  y" matches
// the needle "SELECT x, y"; the needle "FROM u" appears in no literal.
TEST(SourceLiterals, FindsByFoldedNeedles) {
    const auto lits = literals_of("auto a = \"SELECT  x,\\n  y FROM t\"; auto b = \" ORDER BY \";");
    ASSERT_TRUE(find_literal(lits, {"SELECT x, y", "FROM t"}));
    EXPECT_FALSE(find_literal(lits, {"SELECT x, y", "FROM u"}));
}

// Plain "?" take the values in order, "?1" reuses the first value wherever it appears, a "?"
// inside quotes stays, and too few or too many values give none; sql_quote doubles an embedded
// quote.
TEST(BindInline, ReplacesPlaceholdersOutsideQuotes) {
    EXPECT_EQ(bind_inline("a = ? AND b = ?", {"1", "'x'"}), "a = 1 AND b = 'x'");
    EXPECT_EQ(bind_inline("a = ?1 OR b = ?1", {"7"}), "a = 7 OR b = 7");
    EXPECT_EQ(bind_inline("a = '?' AND b = ?", {"2"}), "a = '?' AND b = 2");
    EXPECT_FALSE(bind_inline("a = ? AND b = ?", {"1"}));
    EXPECT_FALSE(bind_inline("a = ?", {"1", "2"}));
    EXPECT_EQ(sql_quote("it's"), "'it''s'");
}

}  // namespace
}  // namespace tomekeep_bench
