// The text screen's cursor rules, as a table: each case prints from a fresh screen and checks rows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host.h"
#include "screen.h"

namespace {

struct Step {
    int x, y;              // SetXY before the text; -100 to skip
    std::string text;
};

struct RowCheck {
    int row;
    std::string text;      // the row from column 0, padded with blanks to 68
};

struct ScreenCase {
    const char *name;
    std::vector<Step> steps;
    std::vector<RowCheck> rows;
};

std::string row_of(int y)
{
    char cells[SCREEN_ROWS][SCREEN_COLS];
    screen_snapshot(cells);
    return std::string(cells[y], SCREEN_COLS);
}

std::string padded(std::string s)
{
    s.resize(SCREEN_COLS, ' ');
    return s;
}

std::string repeat(char c, int n) { return std::string((size_t)n, c); }

class ScreenRules : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(ScreenRules, RowsAfterPrinting)
{
    pspDebugScreenInit();
    for (const Step &s : GetParam().steps) {
        if (s.x != -100)
            pspDebugScreenSetXY(s.x, s.y);
        pspDebugScreenPrintf("%s", s.text.c_str());
    }
    for (const RowCheck &r : GetParam().rows)
        EXPECT_EQ(padded(r.text), row_of(r.row)) << "row " << r.row;
}

const std::string full_row = repeat('a', 68);

INSTANTIATE_TEST_SUITE_P(
    Cases, ScreenRules,
    ::testing::Values(
        ScreenCase{"plain_text_at_origin", {{-100, 0, "hello"}}, {{0, "hello"}, {1, ""}}},
        ScreenCase{"set_xy_places_text", {{10, 5, "x"}}, {{5, repeat(' ', 10) + "x"}}},
        // A line feed clears the row it moves onto, and only that row.
        ScreenCase{"newline_clears_next_row",
                   {{0, 1, "old1"}, {0, 2, "old2"}, {0, 0, "new\n"}},
                   {{0, "new"}, {1, ""}, {2, "old2"}}},
        // Carriage return goes back to column 0 of the same row without clearing it.
        ScreenCase{"carriage_return_overwrites", {{0, 0, "abcdef\rXY"}}, {{0, "XYcdef"}, {1, ""}}},
        // A tab writes five blanks over what was there and moves five columns.
        ScreenCase{"tab_writes_five_blanks", {{0, 0, "0123456789"}, {0, 0, "a\tb"}}, {{0, "a     b789"}}},
        // A tab near the right edge does not wrap: the cursor stays on the row.
        ScreenCase{"tab_at_edge_does_not_wrap",
                   {{0, 0, full_row}, {0, 1, "keep"}, {60, 0, "\t"}, {65, 0, "\t"}},
                   {{0, repeat('a', 60) + repeat(' ', 8)}, {1, "keep"}}},
        ScreenCase{"tab_at_edge_leaves_cursor_on_last_column",
                   {{65, 0, "\tz"}},
                   {{0, repeat(' ', 67) + "z"}, {1, ""}}},
        // Writing column 67 wraps to the next row at once and clears it.
        ScreenCase{"wrap_after_column_67",
                   {{0, 1, "gone"}, {0, 0, full_row + "b"}},
                   {{0, full_row}, {1, "b"}}},
        ScreenCase{"exact_row_wraps_and_clears",
                   {{0, 1, "gone"}, {0, 0, full_row}},
                   {{0, full_row}, {1, ""}}},
        // After row 33 comes row 0, which is cleared too.
        ScreenCase{"newline_on_last_row_goes_to_row_0",
                   {{0, 0, "top"}, {0, 33, "bottom\nnew"}},
                   {{33, "bottom"}, {0, "new"}}},
        ScreenCase{"wrap_on_last_row_goes_to_row_0",
                   {{0, 0, "top"}, {0, 33, full_row + "c"}},
                   {{33, full_row}, {0, "c"}}},
        // Each coordinate is taken only when it lies on the grid.
        ScreenCase{"set_xy_x_off_grid_keeps_x",
                   {{5, 3, ""}, {68, 4, "q"}},
                   {{4, repeat(' ', 5) + "q"}, {3, ""}}},
        ScreenCase{"set_xy_y_off_grid_keeps_y",
                   {{5, 3, ""}, {7, 34, "q"}},
                   {{3, repeat(' ', 7) + "q"}}},
        ScreenCase{"set_xy_negative_keeps_both",
                   {{5, 3, ""}, {-1, -1, "q"}},
                   {{3, repeat(' ', 5) + "q"}}},
        ScreenCase{"set_xy_last_cell", {{0, 0, "top"}, {67, 33, "z"}}, {{33, repeat(' ', 67) + "z"}, {0, ""}}}),
    [](const ::testing::TestParamInfo<ScreenCase> &info) { return std::string(info.param.name); });

TEST(Screen, FormatsLikePrintf)
{
    pspDebugScreenInit();
    pspDebugScreenPrintf("%2d/%2d|%02d|%-4s|%07d", 3, 12, 7, "ab", 42);
    EXPECT_EQ(padded(" 3/12|07|ab  |0000042"), row_of(0));
}

TEST(Screen, LongTextIsCutAt2047Characters)
{
    pspDebugScreenInit();
    std::string text(3000, 'x');
    EXPECT_EQ(2047, pspDebugScreenPrintf("%s", text.c_str()));
}

TEST(Screen, InitClearsEverythingAndHomesTheCursor)
{
    pspDebugScreenInit();
    pspDebugScreenSetXY(30, 20);
    pspDebugScreenPrintf("left behind");
    pspDebugScreenInit();
    pspDebugScreenPrintf("A");
    EXPECT_EQ(padded("A"), row_of(0));
    EXPECT_EQ(padded(""), row_of(20));
}

} // namespace
