// The text screen's font: one glyph of 7 x 8 pixels per byte.
#pragma once

enum { GLYPH_WIDTH = 7, GLYPH_HEIGHT = 8 };

// Row y (0 at the top) of the glyph for byte c: bit 6 is the leftmost pixel, bit 0 the rightmost.
// Printable ASCII has its own glyphs; every other byte shows as a hollow box.
unsigned char font_row(unsigned char c, int y);

// Whether pixel (x, y) of the glyph for byte c is lit.
inline bool font_pixel(unsigned char c, int x, int y)
{
    return (font_row(c, y) >> (GLYPH_WIDTH - 1 - x)) & 1;
}
