// What the keys do in the program and how its test runs, as the program gives them: the sdl window
// shows them in a strip below the handheld screen (never over it), the terminal below its screen.
#pragma once
#include <string>
#include <vector>

#include "keys.h"

enum { LEGEND_LINES = 8, LEGEND_COLUMNS = 68, LEGEND_LINE_HEIGHT = 10, LEGEND_HEIGHT = 4 + LEGEND_LINES * LEGEND_LINE_HEIGHT };

// Texts of lines ending in "\n"; a program that gives none gets the keys alone. Symbols are the
// SYMBOL_* bytes of keys.h.
const char *legend_keys(void);     // the window's legend: each key and what it does
const char *legend_steps(void);    // the page F1 leads to: how the test runs; "" for none
const char *legend_compact(void);  // the few lines below the terminal's screen
// The same two as the program wrote them, each key it names marked (keys.h), for the web page.
const char *legend_keys_marked(void);
const char *legend_steps_marked(void);
// A text's lines, each longer than columns broken at its last blank that fits.
std::vector<std::string> legend_split(const char *text, int columns);
// The question before quitting in lines of at most columns: its two sentences on lines of their own
// where the whole does not fit.
std::vector<std::string> quit_prompt_lines(int columns);
