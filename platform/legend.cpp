// The legend's texts: the program's own, linked in beside its module, or the keys alone.
#include "legend.h"

#include "host.h"

// These are weak, so a name's address is null when no program defines it; each getter below checks
// for that.
extern "C" __attribute__((weak)) const char program_legend[];
extern "C" __attribute__((weak)) const char program_steps[];
extern "C" __attribute__((weak)) const char program_legend_compact[];

namespace {

// The bytes \1 to \4 are SYMBOL_SQUARE to SYMBOL_CIRCLE, which are drawn as the button shapes.
const char keys_only[] =
    "\1 A  Square                        \2 B  Triangle\n"
    "\3 X  Cross                         \4 Y  Circle\n"
    "L  L trigger                      R  R trigger\n"
    "Arrows  directions                Enter  Start   Backspace  Select\n"
    "F1  hide this legend              Esc  quit\n";

const char keys_only_compact[] =
    "Keys: Square A, Triangle B, Cross X, Circle Y, L trigger L, R trigger R, Start Enter, "
    "Select Backspace, directions the arrows; Esc asks to quit\n";

} // namespace

const char *legend_keys(void)
{
    return program_legend ? program_legend : keys_only;
}

const char *legend_steps(void)
{
    return program_steps ? program_steps : "";
}

const char *legend_compact(void)
{
    return program_legend_compact ? program_legend_compact : keys_only_compact;
}

// Each newline-separated piece is wrapped at the last blank at or before columns, and that blank
// is dropped. With no usable blank the piece is cut hard at columns. At 10 columns, "aaaa bbbbbbb"
// becomes "aaaa" and "bbbbbbb".
std::vector<std::string> legend_split(const char *text, int columns)
{
    std::vector<std::string> lines;
    std::string line;
    for (const char *c = text;; c++) {
        if (*c && *c != '\n') {
            line += *c;
            continue;
        }
        while ((int)line.size() > columns) {
            size_t blank = line.rfind(' ', (size_t)columns);
            size_t cut = blank == std::string::npos || blank == 0 ? (size_t)columns : blank;
            lines.push_back(line.substr(0, cut));
            line.erase(0, line[cut] == ' ' ? cut + 1 : cut);
        }
        // Blank lines in the middle are kept, but the empty piece after a final '\n' is not.
        if (*c || !line.empty())
            lines.push_back(line);
        line.clear();
        if (!*c)
            break;
    }
    return lines;
}

// When the prompt is too wide, the space after its first ". " becomes a newline, so the second
// sentence starts its own line before wrapping.
std::vector<std::string> quit_prompt_lines(int columns)
{
    std::string text = quit_prompt_text;
    size_t end = text.find(". ");
    if ((int)text.size() > columns && end != std::string::npos)
        text[end + 1] = '\n';
    return legend_split(text.c_str(), columns);
}
