// Button scripts: what parses, what is refused and with which line, and which buttons a frame holds.
#include <gtest/gtest.h>

#include "ctrl.h"
#include "host.h"

namespace {

// Pairs a script text with the entries script_parse must return, compared in order by frame and
// buttons only.
struct GoodScript {
    const char *text;
    std::vector<ScriptEntry> entries;
};

class ScriptParses : public ::testing::TestWithParam<GoodScript> {};

TEST_P(ScriptParses, Entries)
{
    std::vector<ScriptEntry> out;
    std::string error;
    // ASSERT ends the case on refusal, so nothing is compared against a partial result.
    ASSERT_TRUE(script_parse(GetParam().text, out, error)) << error;
    // The sizes must match first, so that the loop below can index both vectors.
    ASSERT_EQ(GetParam().entries.size(), out.size());
    for (size_t i = 0; i < out.size(); i++) {
        EXPECT_EQ(GetParam().entries[i].frame, out[i].frame) << "entry " << i;
        EXPECT_EQ(GetParam().entries[i].buttons, out[i].buttons) << "entry " << i;
    }
}

// Blank and comment-only lines give no entries; names match in any case and may be joined by +;
// tabs separate fields; a trailing # comment and a CR before the line feed are ignored; a number
// in place of a name is taken as a button word, written in hex or decimal, and may be mixed with
// names.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptParses,
    ::testing::Values(
        GoodScript{"", {}},
        GoodScript{"# only a comment\n\n   \n", {}},
        GoodScript{"0 -\n30 cross\n32 -\n40 l+up\n",
                   {{0, 0}, {30, PSP_CTRL_CROSS}, {32, 0}, {40, PSP_CTRL_LTRIGGER | PSP_CTRL_UP}}},
        GoodScript{"5\tSQUARE+Triangle  # two at once\n",
                   {{5, PSP_CTRL_SQUARE | PSP_CTRL_TRIANGLE}}},
        GoodScript{"1 0x4000\n2 start+0x20\n3 8\n",
                   {{1, PSP_CTRL_CROSS}, {2, PSP_CTRL_START | PSP_CTRL_RIGHT}, {3, PSP_CTRL_START}}},
        GoodScript{"0 circle+select+r+down+left+right\r\n",
                   {{0, PSP_CTRL_CIRCLE | PSP_CTRL_SELECT | PSP_CTRL_RTRIGGER | PSP_CTRL_DOWN | PSP_CTRL_LEFT |
                            PSP_CTRL_RIGHT}}}));

struct BadScript {
    const char *text;
    const char *error;  // what the error must begin with: the line number
};

class ScriptRefused : public ::testing::TestWithParam<BadScript> {};

TEST_P(ScriptRefused, NamesTheLine)
{
    std::vector<ScriptEntry> out;
    std::string error;
    EXPECT_FALSE(script_parse(GetParam().text, out, error));
    // rfind(prefix, 0) returns 0 only when the error begins with the expected text, so the message
    // may go on after it.
    EXPECT_EQ(0u, error.rfind(GetParam().error, 0)) << "got: " << error;
}

INSTANTIATE_TEST_SUITE_P(Cases, ScriptRefused,
                         ::testing::Values(BadScript{"0 cross\n0 -\n", "2: frame 0 does not follow frame 0"},
                                           BadScript{"5 cross\n3 -\n", "2: frame 3 does not follow"},
                                           BadScript{"# c\n\n1 jump\n", "3: unknown button \"jump\""},
                                           BadScript{"x cross\n", "1: bad frame number"},
                                           BadScript{"-1 cross\n", "1: bad frame number"},
                                           BadScript{"7\n", "1: no buttons"},
                                           BadScript{"1 cross circle\n", "1: unexpected \"circle\""},
                                           BadScript{"1 cross+\n", "1: empty button name"},
                                           BadScript{"1 0x1ffffffff\n", "1: unknown button"}));

// A line holds at most SCRIPT_LINE_MAX bytes before its line end, and no NUL; text and stream
// readers refuse the same line with the same words, the stream before reading past it.
TEST(Script, LineBoundAndNulAlikeInTextAndStream)
{
    // "1 cross #" is 9 bytes, so this line is exactly SCRIPT_LINE_MAX bytes long; one added "y"
    // puts it one byte over.
    const std::string at_bound = "1 cross #" + std::string(SCRIPT_LINE_MAX - 9, 'x');
    struct Case {
        std::string text;
        const char *error;  // "" when the script is good
    } cases[] = {
        {"0 -\n" + at_bound + "\n2 -\n", ""},
        {"0 -\n" + at_bound, ""},
        {"0 -\n" + at_bound + "y\n2 -\n", "2: line longer than 4096 bytes"},
        {"0 -\n" + at_bound + "y", "2: line longer than 4096 bytes"},
        {"0 -\n" + at_bound + std::string(1, '\0') + "\n", "2: NUL byte in the line"},
        {"0 -\n" + at_bound + "y" + std::string(1, '\0'), "2: line longer than 4096 bytes"},
        {std::string("0 -\n#\0\n", 7), "2: NUL byte in the line"},
        {std::string("\0", 1) + std::string(10000, 'x'), "1: NUL byte in the line"},
    };
    // Both readers get the same bytes; once a line is over the bound it is reported as too long
    // even when a NUL follows.
    for (const Case &c : cases) {
        std::vector<ScriptEntry> from_text, from_stream;
        std::string text_error, stream_error;
        bool text_ok = script_parse(c.text, from_text, text_error);
        // fmemopen wraps the same bytes, NULs included, as a read-only stream.
        FILE *in = fmemopen(const_cast<char *>(c.text.data()), c.text.size(), "rb");
        ASSERT_NE(nullptr, in);
        bool stream_ok = script_read(in, from_stream, stream_error);
        // Records how far script_read consumed the stream, for the bound check below.
        long stopped_at = ftell(in);
        fclose(in);
        // All cases run in one test, so each failure is labelled with its case's expected error.
        SCOPED_TRACE(c.error);
        EXPECT_EQ(*c.error == 0, text_ok) << text_error;
        EXPECT_EQ(c.error, text_error);
        EXPECT_EQ(text_ok, stream_ok);
        EXPECT_EQ(text_error, stream_error);
        // The entry counts must match even when both readers refuse the script.
        EXPECT_EQ(from_text.size(), from_stream.size());
        if (*c.error) {
            EXPECT_LE(stopped_at, 4 + SCRIPT_LINE_MAX + 1) << "read past the bad line";
        }
    }
}

TEST(Script, ButtonsHeldFromTheirFrameUntilTheNextLine)
{
    // Frames 0 to 2 come before any entry and hold nothing; the frame 5 entry releases cross; up
    // stays held past the last entry, up to frame 10.
    std::vector<ScriptEntry> script = {{3, PSP_CTRL_CROSS}, {5, 0}, {9, PSP_CTRL_UP}};
    const unsigned expected[] = {0, 0, 0, PSP_CTRL_CROSS, PSP_CTRL_CROSS, 0, 0, 0, 0, PSP_CTRL_UP, PSP_CTRL_UP};
    for (long frame = 0; frame < 11; frame++)
        EXPECT_EQ(expected[frame], script_buttons_at(script, frame)) << "frame " << frame;
}

} // namespace
