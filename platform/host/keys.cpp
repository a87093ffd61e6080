// The one table of keys (keys.h).
#include "keys.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "ctrl.h"

// Directions last: they are the arrow keys together wherever a text names them at once.
const HostKey host_keys[] = {
    {KEY_PRESSES_BUTTON, PSP_CTRL_SQUARE, "A", 2, SYMBOL_SQUARE, "Square"},
    {KEY_PRESSES_BUTTON, PSP_CTRL_TRIANGLE, "B", 3, SYMBOL_TRIANGLE, "Triangle"},
    {KEY_PRESSES_BUTTON, PSP_CTRL_CROSS, "X", 0, SYMBOL_CROSS, "Cross"},
    {KEY_PRESSES_BUTTON, PSP_CTRL_CIRCLE, "Y", 1, SYMBOL_CIRCLE, "Circle"},
    {KEY_PRESSES_BUTTON, PSP_CTRL_START, "Enter", 9, 0, "Start"},
    {KEY_PRESSES_BUTTON, PSP_CTRL_SELECT, "Backspace", 8, 0, "Select"},
    {KEY_PRESSES_BUTTON, PSP_CTRL_LTRIGGER, "L", 4, 0, "L trigger"},
    {KEY_PRESSES_BUTTON, PSP_CTRL_RTRIGGER, "R", 5, 0, "R trigger"},
    {KEY_PRESSES_BUTTON, PSP_CTRL_UP, "Up", 12, 0, "Up"},
    {KEY_PRESSES_BUTTON, PSP_CTRL_DOWN, "Down", 13, 0, "Down"},
    {KEY_PRESSES_BUTTON, PSP_CTRL_LEFT, "Left", 14, 0, "Left"},
    {KEY_PRESSES_BUTTON, PSP_CTRL_RIGHT, "Right", 15, 0, "Right"},
    {KEY_TURNS_LEGEND_PAGE, 0, "F1", -1, 0, "legend"},
    {KEY_ASKS_TO_QUIT, 0, "Esc", -1, 0, "quit"},
};
// The entry count comes from the array's size, so a new row in the table needs no other change.
const int host_key_count = sizeof host_keys / sizeof host_keys[0];

// Linear search with an exact, case-sensitive match: "Esc" is found, "esc" is not.
const HostKey *key_by_label(const char *label)
{
    for (const HostKey &k : host_keys)
        if (strcmp(k.key, label) == 0)
            return &k;
    return nullptr;
}

// Rows with pad -1 are skipped, so asking for -1 returns nullptr rather than the F1 or Esc row.
const HostKey *key_by_pad(int pad)
{
    for (const HostKey &k : host_keys)
        if (k.pad >= 0 && k.pad == pad)
            return &k;
    return nullptr;
}

unsigned key_button(const char *label)
{
    const HostKey *k = key_by_label(label);
    return k ? k->button : 0;
}

const char *key_list_text(void)
{
    // Built once on first call: rows of other roles and the four directions are left out, so the
    // text begins "Square A, Triangle B, Cross X".
    static const std::string text = [] {
        std::string out;
        for (const HostKey &k : host_keys) {
            if (k.role != KEY_PRESSES_BUTTON || k.button & (PSP_CTRL_UP | PSP_CTRL_DOWN | PSP_CTRL_LEFT | PSP_CTRL_RIGHT))
                continue;
            out += std::string(out.empty() ? "" : ", ") + k.name + " " + k.key;
        }
        return out;
    }();
    return text.c_str();
}

// Kept for the life of the program: a text's marks are taken out once.
const char *key_marks_removed(const char *text)
{
    // The cache is keyed by the text's address, not its contents, and nothing is erased, so each
    // returned pointer lasts for the program's life and the same text at two addresses is stripped
    // twice.
    static std::mutex lock;
    static std::map<const char *, std::string> removed;
    std::lock_guard<std::mutex> hold(lock);
    auto found = removed.find(text);
    if (found != removed.end())
        return found->second.c_str();
    std::string out;
    // Each mark is one byte, so comparing with the first byte of each macro removes the marks
    // whole.
    for (const char *c = text; *c; c++)
        if (*c != KEY_MARK[0] && *c != KEY_MARK_END[0])
            out += *c;
    return removed.emplace(text, out).first->second.c_str();
}
