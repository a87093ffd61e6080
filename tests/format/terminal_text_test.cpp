// The one escaping of the tools' messages: every byte a terminal could act on, and nothing else.
#include <gtest/gtest.h>

#include <string>

#include "terminal_text.h"

namespace {

struct Case {
    const char *what;
    std::string text, shown;
};

const Case CASES[] = {
    {"plain ASCII", "GET /files/a b.raw", "GET /files/a b.raw"},
    {"empty", "", ""},
    {"accented and CJK letters stay", "caf\xc3\xa9 \xe9\x9f\xb3", "caf\xc3\xa9 \xe9\x9f\xb3"},
    {"a four-byte character stays", "\xf0\x9f\x8e\xb5", "\xf0\x9f\x8e\xb5"},
    {"newline and carriage return", "a\nb\rc", "a\\x0ab\\x0dc"},
    {"NUL, tab and escape", std::string("a\0b\tc\x1b[2J", 9), "a\\x00b\\x09c\\x1b[2J"},
    {"DEL", "a\x7f", "a\\x7f"},
    {"the backslash, so an escape is never ambiguous", "a\\x1b", "a\\x5cx1b"},
    {"C1 control CSI as UTF-8", "a\xc2\x9b" "31m", "a\\u009b31m"},
    {"C1 control NEL as UTF-8", "a\xc2\x85z", "a\\u0085z"},
    {"the first character past C1 stays", "\xc2\xa0", "\xc2\xa0"},
    {"C1 control as a raw byte", "a\x9b" "31m", "a\\x9b31m"},
    {"right-to-left override", "abc\xe2\x80\xaetxt.exe", "abc\\u202etxt.exe"},
    {"left-to-right embedding and pop", "\xe2\x80\xaa" "x\xe2\x80\xac", "\\u202ax\\u202c"},
    {"isolates", "\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069"},
    {"first strong isolate", "\xe2\x81\xa8", "\\u2068"},
    {"marks: LRM, RLM, Arabic letter mark", "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c"},
    {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028b\\u2029"},
    {"zero width joiner stays", "\xe2\x80\x8d", "\xe2\x80\x8d"},
    {"a stray continuation byte", "a\x80z", "a\\x80z"},
    {"a lead byte cut short at the end", "a\xe2\x80", "a\\xe2\\x80"},
    {"a lead byte followed by ASCII", "\xc3(", "\\xc3("},
    {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
    {"overlong three-byte NUL", "\xe0\x80\x80", "\\xe0\\x80\\x80"},
    {"overlong four-byte form", "\xf0\x82\x82\xac", "\\xf0\\x82\\x82\\xac"},
    {"a UTF-16 surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"bytes that never start a character", "\xf8\xfe\xff", "\\xf8\\xfe\\xff"},
    {"the last code point stays", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
};

TEST(TerminalText, EscapesEveryByteATerminalActsOnAndNothingElse)
{
    for (const Case &c : CASES)
        EXPECT_EQ(tool_common::terminal_safe(c.text), c.shown) << c.what;
}

// No single byte of 0x80 or above is a whole character, and bytes below 0x20 are controls, so each
// one alone must turn into an ASCII escape. Checking every output byte for the range 0x20 to 0x7e
// shows it is printable and contains no newline.
TEST(TerminalText, EveryByteAloneComesOutPrintableAndOnOneLine)
{
    for (int byte = 0; byte < 256; byte++) {
        std::string shown = tool_common::terminal_safe(std::string(1, (char)byte));
        for (unsigned char c : shown)
            EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << byte << " shown as " << shown;
    }
}

} // namespace
