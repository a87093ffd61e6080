// The legend of the sdl window: the keys, with the handheld's button symbols, and what they do in
// the program, in a strip below the handheld screen (never over it). F1 hides and shows it.
#pragma once

enum { LEGEND_LINES = 6, LEGEND_LINE_HEIGHT = 10, LEGEND_HEIGHT = 4 + LEGEND_LINES * LEGEND_LINE_HEIGHT };

// Bytes in a legend line that stand for the button symbols, drawn as shapes in a glyph's cell.
enum { SYMBOL_SQUARE = 1, SYMBOL_TRIANGLE = 2, SYMBOL_CROSS = 3, SYMBOL_CIRCLE = 4 };

// The legend's lines for a program, by its name: the tester's, pairtrial's, or the keys alone.
const char *const *legend_lines(const char *program);
