// readline: one line without its line end, at most capacity - 2 characters, the rest next time.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "earbench.h"

namespace {

// One readline case: the file's text, the capacity handed to readline, and what each successive
// call should leave in the buffer.
struct ReadlineCase {
    const char *name;
    std::string text;
    int capacity;
    std::vector<std::string> lines;  // successive calls; the end of the file reads as empty
};

std::string chars(char c, int n) { return std::string((size_t)n, c); }

// With capacity 240 at most 238 characters come back, so 250 a's read as 238 then 12; when the
// line end does not fit, it is left behind and the next call reads an empty line. Capacity 5 gives
// 3 characters per call.
const ReadlineCase readline_cases[] = {
    {"lf", "one\ntwo\n", 240, {"one", "two", "", ""}},
    {"crlf", "one\r\ntwo\r\n", 240, {"one", "two", ""}},
    {"cr_inside_cuts_the_line", "ab\rcd\nnext", 240, {"ab", "next", ""}},
    {"last_line_without_line_end", "x\nlast", 240, {"x", "last", ""}},
    {"empty_lines", "\n\r\n\nz", 240, {"", "", "", "z", ""}},
    {"longer_than_238_split", chars('a', 250) + "\nb\n", 240, {chars('a', 238), chars('a', 12), "b", ""}},
    {"237_and_lf_is_one_line", chars('a', 237) + "\nb\n", 240, {chars('a', 237), "b"}},
    {"238_and_lf_leaves_the_lf", chars('a', 238) + "\nb\n", 240, {chars('a', 238), "", "b"}},
    {"236_and_crlf_is_one_line", chars('a', 236) + "\r\nb\n", 240, {chars('a', 236), "b"}},
    {"237_and_crlf_leaves_the_lf", chars('a', 237) + "\r\nb\n", 240, {chars('a', 237), "", "b"}},
    {"small_capacity", "abcdef\n", 5, {"abc", "def", ""}},
    {"capacity_below_two", "abc\n", 1, {"", ""}},
};

class Readline : public ::testing::TestWithParam<ReadlineCase> {};

TEST_P(Readline, Lines)
{
    const ReadlineCase &c = GetParam();
    std::string text = c.text;
    // The text is copied into a mutable string because fmemopen takes a non-const buffer.
    FILE *f = fmemopen(text.empty() ? nullptr : &text[0], text.size(), "r");
    ASSERT_NE(nullptr, f);
    for (size_t i = 0; i < c.lines.size(); i++) {
        // 240 bytes covers the largest capacity in the table.
        char line[240];
        // Pre-filling with 'x' makes a missing terminator or untouched buffer show up as a
        // mismatch.
        memset(line, 'x', sizeof line);
        readline(line, c.capacity, f);
        EXPECT_EQ(c.lines[i], std::string(line)) << "call " << i + 1;
    }
    fclose(f);
}

// Each case's name becomes the test name, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, Readline, ::testing::ValuesIn(readline_cases),
                         [](const ::testing::TestParamInfo<ReadlineCase> &info) { return info.param.name; });

// Without a stream, readline must still clear the old contents.
TEST(Readline, NoStreamReadsAsEmpty)
{
    char line[240] = "old";
    readline(line, 240, nullptr);
    EXPECT_STREQ("", line);
}

} // namespace
