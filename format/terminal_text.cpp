#include "terminal_text.h"

#include <cstdio>

namespace tool_common {

namespace {

void append_byte_escape(std::string &out, unsigned char byte)
{
    char code[8];
    snprintf(code, sizeof code, "\\x%02x", byte);
    out += code;
}

void append_code_point_escape(std::string &out, unsigned code_point)
{
    char code[12];
    snprintf(code, sizeof code, "\\u%04x", code_point);
    out += code;
}

// The length of the valid UTF-8 sequence at TEXT[at] and its code point; 0 when the bytes there
// are no valid sequence (a stray continuation, an overlong form, a surrogate, beyond U+10FFFF,
// cut short).
size_t decode_utf8(const std::string &text, size_t at, unsigned &code_point)
{
    unsigned char lead = (unsigned char)text[at];
    size_t length;
    unsigned smallest;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2, smallest = 0x80, code_point = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3, smallest = 0x800, code_point = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4, smallest = 0x10000, code_point = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    for (size_t i = 1; i < length; i++) {
        unsigned char next = (unsigned char)text[at + i];
        if ((next & 0xc0) != 0x80)
            return 0;
        code_point = code_point << 6 | (next & 0x3f);
    }
    bool surrogate = code_point >= 0xd800 && code_point <= 0xdfff;
    if (code_point < smallest || surrogate || code_point > 0x10ffff)
        return 0;
    return length;
}

// Characters that a terminal acts on rather than shows, or that reorder or break the line.
bool acted_on(unsigned code_point)
{
    return code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f) ||  // C0, DEL, C1
           code_point == 0x061c ||                                              // Arabic letter mark
           code_point == 0x200e || code_point == 0x200f ||                      // LRM, RLM
           (code_point >= 0x2028 && code_point <= 0x202e) ||  // line, paragraph separator; embeddings, overrides
           (code_point >= 0x2066 && code_point <= 0x2069);   // isolates
}

} // namespace

std::string terminal_safe(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        unsigned code_point;
        size_t length = decode_utf8(text, at, code_point);
        if (length == 0) {
            append_byte_escape(out, (unsigned char)text[at]);
            at++;
            continue;
        }
        if (code_point == '\\' || (length == 1 && acted_on(code_point)))
            append_byte_escape(out, (unsigned char)code_point);
        else if (acted_on(code_point))
            append_code_point_escape(out, code_point);
        else
            out.append(text, at, length);
        at += length;
    }
    return out;
}

} // namespace tool_common
