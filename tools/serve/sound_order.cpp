/*
 * Gives each listener a fixed order of the test's sounds and writes config.txt's sound lines in
 * that order. sound_order seeds a SHA-256 counter stream with the test and the listener, so the
 * same pair always gets the same permutation. reorder_sounds splits the config into lines, checks
 * the sound section against the expected names, and swaps only the lines' text.
 */
#include "sound_order.h"

#include <algorithm>

#include "file_list.h"
#include "folder_format.h"

namespace serve {

namespace {

// text is what gets compared and replaced; rest keeps the original line end, so rewriting a line
// never changes its terminator.
struct Line {
    std::string text;  // as the tester reads it: up to the first CR or LF
    std::string rest;  // the rest up to and with the line feed
};

std::vector<Line> split_lines(const std::string &text)
{
    std::vector<Line> lines;
    for (size_t at = 0; at < text.size();) {
        size_t feed = text.find('\n', at);
        size_t end = feed == std::string::npos ? text.size() : feed + 1;
        std::string whole = text.substr(at, end - at);
        // For "a\r\nb" this yields {"a", "\r\n"} and {"b", ""}; a lone CR also ends the text.
        size_t cut = std::min(whole.find_first_of("\r\n"), whole.size());
        lines.push_back({whole.substr(0, cut), whole.substr(cut)});
        at = end;
    }
    return lines;
}

// 8 bytes of the stream SHA-256(SEED, counter) as a number.
struct Draws {
    std::string seed;
    unsigned counter = 0;
    unsigned long long next()
    {
        std::string hex = tool_common::sha256_hex(seed + "\n" + std::to_string(counter++));
        return std::stoull(hex.substr(0, 16), nullptr, 16);
    }
    // Below BOUND without a bias.
    size_t below(size_t bound)
    {
        // limit is the largest multiple of bound not above the maximum. Draws at or above it are
        // thrown away, so every remainder below bound is equally likely.
        unsigned long long limit = ~0ULL - ~0ULL % bound;
        for (;;) {
            unsigned long long draw = next();
            if (draw < limit)
                return (size_t)(draw % bound);
        }
    }
};

} // namespace

bool valid_listener_id(const std::string &id)
{
    return !id.empty() && id.size() <= 64 &&
           id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") ==
               std::string::npos;
}

std::vector<size_t> sound_order(const std::string &listener, const std::string &test, size_t count)
{
    std::vector<size_t> order(count);
    for (size_t i = 0; i < count; i++)
        order[i] = i;
    Draws draws{"earbench sound order\n" + test + "\n" + listener};
    // Fisher–Yates: for count 3, order[2] is swapped with order[below(3)], then order[1] with
    // order[below(2)].
    for (size_t i = count; i > 1; i--)
        std::swap(order[i - 1], order[draws.below(i)]);
    return order;
}

bool reorder_sounds(const std::string &config, const std::vector<std::string> &sounds,
                    const std::vector<size_t> &order, std::string &reordered)
{
    std::vector<Line> lines = split_lines(config);
    size_t first = 0;
    // Finds the first line whose first six characters equal SECTION_SOUNDS_READ.
    while (first < lines.size() && lines[first].text.compare(0, 6, SECTION_SOUNDS_READ) != 0)
        first++;
    // If no heading was found, first is now past the end and the size check below returns false.
    first++;  // the first sound's line
    if (order.size() != sounds.size() || first + sounds.size() > lines.size())
        return false;
    for (size_t i = 0; i < sounds.size(); i++)
        if (lines[first + i].text != sounds[i])
            return false;
    for (size_t i = 0; i < sounds.size(); i++)
        lines[first + i].text = sounds[order[i]];
    reordered.clear();
    for (const Line &line : lines)
        reordered += line.text + line.rest;
    return true;
}

} // namespace serve
