// The legend's texts: the program's own, linked in beside its module, or the keys alone.
#include "legend.h"

#include "ctrl.h"
#include "host.h"
#include "keys.h"

extern "C" __attribute__((weak)) const char program_legend[];
extern "C" __attribute__((weak)) const char program_steps[];
extern "C" __attribute__((weak)) const char program_legend_compact[];

namespace {

// A cell of the default legend: the key (after its symbol) and what it is.
std::string key_cell(const HostKey &k)
{
    std::string cell;
    if (k.symbol)
        cell = std::string(1, (char)k.symbol) + " ";
    return cell + k.key + "  " + k.name;
}

// Without a legend of the program's own: the keys of the table, two to a line, the arrows together.
std::string keys_only_text()
{
    std::string text, left;
    auto add = [&](const std::string &cell) {
        if (left.empty()) {
            left = cell;
            return;
        }
        text += left + std::string(left.size() < 34 ? 34 - left.size() : 1, ' ') + cell + "\n";
        left.clear();
    };
    for (int i = 0; i < host_key_count; i++) {
        const HostKey &k = host_keys[i];
        if (k.button & (PSP_CTRL_UP | PSP_CTRL_DOWN | PSP_CTRL_LEFT | PSP_CTRL_RIGHT))
            continue;
        if (k.role == KEY_TURNS_LEGEND_PAGE)
            add(std::string(k.key) + "  hide this legend");
        else if (k.role == KEY_ASKS_TO_QUIT)
            add(std::string(k.key) + "  quit");
        else
            add(key_cell(k));
        if (k.button == PSP_CTRL_RTRIGGER)
            add("Arrows  directions");
    }
    return left.empty() ? text : text + left + "\n";
}

// Made on first use: the start-up that draws the legend runs before the statics of this file.
const std::string &keys_only()
{
    static const std::string text = keys_only_text();
    return text;
}

const std::string &keys_only_compact()
{
    static const std::string text = std::string("Keys: ") + key_list_text() + ", directions the arrows; Esc asks to quit\n";
    return text;
}

} // namespace

const char *legend_keys(void)
{
    return key_marks_removed(legend_keys_marked());
}

const char *legend_steps(void)
{
    return key_marks_removed(legend_steps_marked());
}

const char *legend_compact(void)
{
    return program_legend_compact ? key_marks_removed(program_legend_compact) : keys_only_compact().c_str();
}

const char *legend_keys_marked(void)
{
    return program_legend ? program_legend : keys_only().c_str();
}

const char *legend_steps_marked(void)
{
    return program_steps ? program_steps : "";
}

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
        if (*c || !line.empty())
            lines.push_back(line);
        line.clear();
        if (!*c)
            break;
    }
    return lines;
}

std::vector<std::string> quit_prompt_lines(int columns)
{
    std::string text = quit_prompt_text;
    size_t end = text.find(". ");
    if ((int)text.size() > columns && end != std::string::npos)
        text[end + 1] = '\n';
    return legend_split(text.c_str(), columns);
}
