// Button scripts: "FRAME BUTTONS" lines, the buttons held from that frame on.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <sstream>

#include "ctrl.h"
#include "host.h"

// Entries stay in strictly rising frame order, because parse_line rejects any other order; the
// binary search in script_buttons_at relies on this.
std::vector<ScriptEntry> host_script __attribute__((init_priority(101)));  // ready before the entry

namespace {

struct ButtonName {
    const char *name;
    unsigned bit;
};

// Names are matched after the word is lowered, so "Cross" and "CROSS" both set PSP_CTRL_CROSS; "l"
// and "r" are the triggers.
const ButtonName button_names[] = {
    {"square", PSP_CTRL_SQUARE}, {"triangle", PSP_CTRL_TRIANGLE}, {"cross", PSP_CTRL_CROSS},
    {"circle", PSP_CTRL_CIRCLE}, {"start", PSP_CTRL_START},       {"select", PSP_CTRL_SELECT},
    {"l", PSP_CTRL_LTRIGGER},    {"r", PSP_CTRL_RTRIGGER},        {"up", PSP_CTRL_UP},
    {"down", PSP_CTRL_DOWN},     {"left", PSP_CTRL_LEFT},         {"right", PSP_CTRL_RIGHT},
};

// A leading digit is required so that strtoull never takes a sign or blanks ("-1" would wrap).
// Base 0 also reads hex and octal: "0x20" is 32, "010" is 8. It fails on overflow or on any
// trailing character.
bool parse_number(const std::string &s, unsigned long long &value)
{
    if (s.empty() || !isdigit((unsigned char)s[0]))
        return false;
    char *end = nullptr;
    errno = 0;
    value = strtoull(s.c_str(), &end, 0);
    return errno == 0 && *end == '\0';
}

// Names are tried before numbers, so a raw mask such as "0x8000" can set any bit that fits in 32
// bits. The result is ORed into bits, so one field builds up its mask word by word.
bool parse_button(const std::string &word, unsigned &bits, std::string &why)
{
    std::string lower;
    for (char c : word)
        lower += (char)tolower((unsigned char)c);
    for (const ButtonName &b : button_names) {
        if (lower == b.name) {
            bits |= b.bit;
            return true;
        }
    }
    unsigned long long n;
    if (parse_number(word, n) && n <= 0xffffffffull) {
        bits |= (unsigned)n;
        return true;
    }
    why = "unknown button \"" + word + "\"";
    return false;
}

// The field is split on '+', so "l+up" gives L|UP. "l++up" or a trailing '+' yields an empty word,
// which is an error.
bool parse_buttons(const std::string &field, unsigned &bits, std::string &why)
{
    bits = 0;
    if (field == "-")
        return true;
    size_t start = 0;
    for (;;) {
        size_t plus = field.find('+', start);
        std::string word = field.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        if (word.empty()) {
            why = "empty button name in \"" + field + "\"";
            return false;
        }
        if (!parse_button(word, bits, why))
            return false;
        if (plus == std::string::npos)
            return true;
        start = plus + 1;
    }
}

// One line of a script, without its line end; number counts from 1.
bool parse_line(std::string line, long number, std::vector<ScriptEntry> &out, std::string &error)
{
    // '#' starts a comment anywhere on the line. A line that is blank or only a comment adds
    // nothing and succeeds.
    size_t hash = line.find('#');
    if (hash != std::string::npos)
        line.erase(hash);
    std::istringstream words(line);
    std::string frame_word, buttons_word, extra;
    if (!(words >> frame_word))
        return true;
    std::string why;
    unsigned long long frame = 0;
    unsigned bits = 0;
    // The cap keeps the cast to long exact even where long has 32 bits. Each later check runs only
    // when the earlier ones passed. The parse_buttons branch is empty because that function writes
    // why itself.
    if (!parse_number(frame_word, frame) || frame > 0x7fffffffull)
        why = "bad frame number \"" + frame_word + "\"";
    else if (!(words >> buttons_word))
        why = "no buttons after the frame (use - for none)";
    else if (words >> extra)
        why = "unexpected \"" + extra + "\" after the buttons";
    else if (!parse_buttons(buttons_word, bits, why))
        ;
    else if (!out.empty() && (long)frame <= out.back().frame)
        why = "frame " + frame_word + " does not follow frame " + std::to_string(out.back().frame);
    if (!why.empty()) {
        error = std::to_string(number) + ": " + why;
        return false;
    }
    out.push_back({(long)frame, bits});
    return true;
}

std::string too_long(long number)
{
    return std::to_string(number) + ": line longer than " + std::to_string((int)SCRIPT_LINE_MAX) + " bytes";
}

std::string nul_byte(long number)
{
    return std::to_string(number) + ": NUL byte in the line";
}

} // namespace

bool script_parse(const std::string &text, std::vector<ScriptEntry> &out, std::string &error)
{
    out.clear();
    size_t start = 0;
    // A final '\n' adds no empty line: for "0 -\n" the first line has length 3, start becomes 4
    // and the loop ends.
    for (long number = 1; start < text.size(); number++) {
        size_t end = text.find('\n', start);
        size_t length = (end == std::string::npos ? text.size() : end) - start;
        size_t nul = text.find('\0', start);
        // Only the first SCRIPT_LINE_MAX + 1 bytes are searched, so a long line with a NUL past
        // the limit reports "too long". This matches script_read, which stops at the byte past the
        // limit.
        if (nul < start + std::min(length, (size_t)SCRIPT_LINE_MAX + 1)) {  // where a stream sees it
            error = nul_byte(number);
            return false;
        }
        if (length > SCRIPT_LINE_MAX) {
            error = too_long(number);
            return false;
        }
        if (!parse_line(text.substr(start, length), number, out, error))
            return false;
        // The +1 skips the '\n'. On a last line without one, start passes the text's size and ends
        // the loop.
        start += length + 1;
    }
    return true;
}

// Lines are read one byte at a time, so memory stays within SCRIPT_LINE_MAX. On an error, out
// keeps the entries read before it.
bool script_read(FILE *in, std::vector<ScriptEntry> &out, std::string &error)
{
    out.clear();
    std::string line;
    line.reserve(SCRIPT_LINE_MAX);
    for (long number = 1;; number++) {
        line.clear();
        int c;
        while ((c = getc(in)) != EOF && c != '\n') {
            if (c == '\0') {
                error = nul_byte(number);
                return false;
            }
            // The check comes before the append, so a line of exactly SCRIPT_LINE_MAX bytes
            // passes, and the next byte that is not a newline fails.
            if (line.size() == SCRIPT_LINE_MAX) {
                error = too_long(number);
                return false;
            }
            line += (char)c;
        }
        if (ferror(in)) {
            error = std::to_string(number) + ": cannot read the line: " + strerror(errno);
            return false;
        }
        // The file ended right after a '\n', or it is empty. A last line without a '\n' is still
        // parsed below.
        if (c == EOF && line.empty())
            return true;
        if (!parse_line(line, number, out, error))
            return false;
        if (c == EOF)
            return true;
    }
}

// upper_bound finds the first entry later than frame, and the entry before it holds from then on.
// With {30 cross} and {32 -}, frame 31 gives cross, and frame 29 gives 0.
unsigned script_buttons_at(const std::vector<ScriptEntry> &script, long long frame)
{
    auto after = std::upper_bound(script.begin(), script.end(), frame,
                                  [](long long f, const ScriptEntry &e) { return f < e.frame; });
    return after == script.begin() ? 0 : (after - 1)->buttons;
}
