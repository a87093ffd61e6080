// The screen font: every printable character has a glyph of its own, inside its cell.
#include <gtest/gtest.h>

#include <string>

#include "font.h"

namespace {

// Builds one byte per pixel row from font_row, for rows 0 to GLYPH_HEIGHT-1, so two glyphs compare
// equal only when every row matches; an empty row adds a '\0' byte rather than ending the string.
std::string glyph(unsigned char c)
{
    std::string g;
    for (int y = 0; y < GLYPH_HEIGHT; y++)
        g += std::string(1, (char)font_row(c, y));
    return g;
}

// Each pair of printable codes 0x20 to 0x7e is compared once, since b starts just above a.
TEST(Font, PrintableCharactersAllLookDifferent)
{
    for (int a = 0x20; a < 0x7f; a++)
        for (int b = a + 1; b < 0x7f; b++)
            EXPECT_NE(glyph((unsigned char)a), glyph((unsigned char)b)) << "'" << (char)a << "' and '" << (char)b << "'";
}

TEST(Font, OnlyTheBlankIsEmpty)
{
    EXPECT_EQ(glyph(' '), std::string(GLYPH_HEIGHT, '\0'));
    for (int c = 0x21; c < 0x7f; c++)
        EXPECT_NE(glyph((unsigned char)c), std::string(GLYPH_HEIGHT, '\0')) << (char)c;
}

// Every byte value 0 to 255 is checked, including those that draw the box, so the first and last
// columns stay dark for each.
TEST(Font, GlyphsKeepClearOfTheCellsSides)
{
    for (int c = 0; c < 256; c++)
        for (int y = 0; y < GLYPH_HEIGHT; y++) {
            EXPECT_FALSE(font_pixel((unsigned char)c, 0, y)) << c;
            EXPECT_FALSE(font_pixel((unsigned char)c, GLYPH_WIDTH - 1, y)) << c;
        }
}

// The glyph of 0x01 is taken as the box; the listed control and high bytes must draw exactly it,
// and no printable character may.
TEST(Font, OtherBytesShowOneBoxUnlikeAnyCharacter)
{
    std::string box = glyph(0x01);
    EXPECT_NE(box, std::string(GLYPH_HEIGHT, '\0'));
    for (int c : {0x00, 0x0a, 0x1f, 0x7f, 0x80, 0xe9, 0xff})
        EXPECT_EQ(glyph((unsigned char)c), box) << c;
    for (int c = 0x20; c < 0x7f; c++)
        EXPECT_NE(glyph((unsigned char)c), box) << (char)c;
}

TEST(Font, PixelsFollowTheRowBits)
{
    // 'T': a full bar over one stem in the middle column.
    for (int x = 1; x <= 5; x++)
        EXPECT_TRUE(font_pixel('T', x, 0)) << x;
    // In row 3 only column 3 may be lit.
    for (int x = 0; x < GLYPH_WIDTH; x++)
        EXPECT_EQ(font_pixel('T', x, 3), x == 3) << x;
}

} // namespace
