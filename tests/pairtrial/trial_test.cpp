// The trial controller end to end: several buttons in one frame, pause rules, the running block
// and its restart, blocks of twenty answers with the tally and the move to the next cell.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "pairtrial_support.h"

namespace {

std::string line(const char *format, int a, int b = 0)
{
    char text[80];
    snprintf(text, sizeof text, format, a, b);
    return row_text(text);
}

struct FrameCase {
    const char *name;
    const char *buttons;  // all pressed in pass 30
    int slot;             // heard after it, -1 for silence
    const char *now_testing;
    int fpi;
};

class OneFrame : public ::testing::TestWithParam<FrameCase> {};

// Every newly pressed button acts in one pass, in the order Square, Triangle, Cross, Circle,
// Start, L, R, each with its own switch.
TEST_P(OneFrame, ButtonsActInTableOrder)
{
    const FrameCase &c = GetParam();
    TempFolder folder;
    write_bank(folder);
    RunResult r = run_pairtrial(folder, press(30, c.buttons), 40);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(c.slot < 0 ? "0/0" : clip_frame(c.slot, 0), heard(r, heard_from(30)));
    EXPECT_EQ(row_text(std::string("     now_testing =  ") + c.now_testing), r.row(18));
    EXPECT_EQ(line("             fpi =   %d", c.fpi), r.row(15));
}

INSTANTIATE_TEST_SUITE_P(
    Presses, OneFrame,
    ::testing::Values(FrameCase{"SquareAndTriangleEndOnB", "square+triangle", 5, "01", 0},
                      FrameCase{"CrossAndCircleEndOnY", "cross+circle", 5, "03", 0},
                      FrameCase{"AllFourEndOnY", "square+triangle+cross+circle", 5, "03", 0},
                      FrameCase{"SquareThenStartPauses", "square+start", -1, "00", 0},
                      FrameCase{"CircleThenRAnswers", "circle+r", 0, "-2", 0},
                      FrameCase{"TriangleThenLGoesToTheNextCell", "triangle+l", 6, "01", 0},
                      FrameCase{"StartLAndRDuringSilence", "start+l+r", -1, "-1", 1}),
    [](const ::testing::TestParamInfo<FrameCase> &info) { return std::string(info.param.name); });

struct StartCase {
    const char *name;
    std::string before;
};

class StartNoPause : public ::testing::TestWithParam<StartCase> {};

// Start pauses only while A, B, X or Y is selected: after a Start during silence or a cue, the next
// selection is heard at once.
TEST_P(StartNoPause, NextSelectionIsHeard)
{
    TempFolder folder;
    write_bank(folder);
    RunResult r = run_pairtrial(folder, GetParam().before + press(20, "start") + press(30, "square"), 40);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(clip_frame(4, 0), heard(r, heard_from(30)));
}

INSTANTIATE_TEST_SUITE_P(Cases, StartNoPause,
                         ::testing::Values(StartCase{"DuringSilence", ""},
                                           StartCase{"DuringACue", press(10, "circle") + press(12, "r")}),
                         [](const ::testing::TestParamInfo<StartCase> &info) { return std::string(info.param.name); });

struct RestartCase {
    const char *name;
    const char *select;  // pressed before the R, "" for none (the cue of the answer stays selected)
    const char *now_testing;
};

class RestartBlock : public ::testing::TestWithParam<RestartCase> {};

// One correct answer (Y plays candidate 1 in the first trial), then R without X or Y selected: the
// running block starts over, and the tally, the totals, the cell and the selection stay.
TEST_P(RestartBlock, RWithoutXOrYClearsTheRunningBlockOnly)
{
    const RestartCase &c = GetParam();
    TempFolder folder;
    write_bank(folder);
    std::string script = press(10, "circle") + press(12, "r") + (*c.select ? press(20, c.select) : "");
    RunResult before = run_pairtrial(folder, script, 30);
    RunResult after = run_pairtrial(folder, script + press(22, "r"), 30);
    ASSERT_EQ(0, before.status) << before.err;
    ASSERT_EQ(0, after.status) << after.err;
    EXPECT_EQ(row_text("     test_count  =  01   01"), before.row(20));
    EXPECT_EQ(row_text("     test_count  =  00   00"), after.row(20));
    EXPECT_EQ(row_text(std::string("     now_testing =  ") + c.now_testing), after.row(18));
    for (int row : {19, 21, 22, 23, 24, 25})
        EXPECT_EQ(before.row(row), after.row(row)) << "row " << row;
}

INSTANTIATE_TEST_SUITE_P(Selections, RestartBlock,
                         ::testing::Values(RestartCase{"OnA", "square", "00"}, RestartCase{"OnB", "triangle", "01"},
                                           RestartCase{"OnTheCue", "", "-2"}),
                         [](const ::testing::TestParamInfo<RestartCase> &info) { return std::string(info.param.name); });

// Answers are always given on X here. X plays the candidate in the first trial never, and after
// answer k when bit 0 of the k-th rand() is set (the start time seeds it).
std::vector<bool> x_answers_right(int count)
{
    srand(1362479467);
    std::vector<bool> right;
    int x = 0;
    for (int k = 0; k < count; k++) {
        right.push_back(x == 1);
        x = rand() & 1;
    }
    return right;
}

int correct_in(const std::vector<bool> &right, int from, int to)
{
    int n = 0;
    for (int k = from; k < to; k++)
        n += right[k];
    return n;
}

struct BlockCase {
    const char *name;
    int ls;       // L presses before the answers
    int answers;
    const char *cell;  // the t_sample,candi values after the answers
    int grid_row;      // the row that gains the blocks' tallies
    const char *grid;  // that row, %02d for the first and second block's correct counts
    int marker_row;    // the row that has the marker after the answers
    const char *marker;
};

class Blocks : public ::testing::TestWithParam<BlockCase> {};

TEST_P(Blocks, TwentyAnswersAddToTheCellAndMoveOn)
{
    const BlockCase &c = GetParam();
    std::string script;
    for (int i = 0; i < c.ls; i++)
        script += press(2 * i, "l");
    int first = 2 * c.ls + 10;
    for (int k = 0; k < c.answers; k++)
        script += press(first + 4 * k, "cross") + press(first + 4 * k + 2, "r");
    int last_r = first + 4 * (c.answers - 1) + 2;
    TempFolder folder;
    write_bank(folder);
    RunResult r = run_pairtrial(folder, script, last_r + 10);
    ASSERT_EQ(0, r.status) << r.err;

    std::vector<bool> right = x_answers_right(c.answers);
    int blocks = c.answers / 20, running = c.answers % 20;
    int block1 = correct_in(right, 0, 20 < c.answers ? 20 : c.answers), block2 = correct_in(right, 20, 40 < c.answers ? 40 : c.answers);
    int in_running = correct_in(right, blocks * 20, c.answers);
    int cue = running == 0 ? 2 : right.back() ? 0 : 1;
    EXPECT_EQ(clip_frame(cue, 0), heard(r, heard_from(last_r)));
    EXPECT_EQ(row_text(std::string("     now_testing =  ") + (running == 0 ? "-4" : right.back() ? "-2" : "-3")), r.row(18));
    EXPECT_EQ(row_text(std::string("  t_sample,candi =  ") + c.cell), r.row(19));
    EXPECT_EQ(line("     test_count  =  %02d   %02d", in_running, running), r.row(20));
    EXPECT_EQ(line("test_count_total = %03d  %03d", correct_in(right, 0, blocks * 20), blocks * 20), r.row(21));
    EXPECT_EQ(line(c.grid, block1, block2), r.row(c.grid_row));
    if (c.marker_row != c.grid_row) {
        EXPECT_EQ(row_text(c.marker), r.row(c.marker_row));
    }
    for (int row = 22; row <= 25; row++) {
        if (row != c.grid_row && row != c.marker_row) {
            EXPECT_EQ(row_text(" 00/00 00/00 00/00"), r.row(row)) << "row " << row;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cells, Blocks,
    ::testing::Values(BlockCase{"NineteenAnswersStayInTheBlock", 0, 19, "10    1", 22, "*00/00 00/00 00/00", 22, ""},
                      BlockCase{"FirstCellToTheSecond", 0, 20, "10    2", 22, " %02d/20*00/00 00/00", 22, ""},
                      BlockCase{"EndOfARowToTheNextRow", 2, 20, "11    1", 22, " 00/00 00/00 %02d/20", 23,
                                "*00/00 00/00 00/00"},
                      BlockCase{"LastCellToTheFirst", 11, 20, "10    1", 25, " 00/00 00/00 %02d/20", 22,
                                "*00/00 00/00 00/00"},
                      BlockCase{"TwoBlocksInARow", 0, 40, "10    3", 22, " %02d/20 %02d/20*00/00", 22, ""}),
    [](const ::testing::TestParamInfo<BlockCase> &info) { return std::string(info.param.name); });

// The whole screen after the first block, the answers given on Y this time.
TEST(Blocks, ScreenAfterTheFirstBlock)
{
    std::string script;
    for (int k = 0; k < 20; k++)
        script += press(10 + 4 * k, "circle") + press(12 + 4 * k, "r");
    TempFolder folder;
    write_bank(folder);
    RunResult r = run_pairtrial(folder, script, 100);
    ASSERT_EQ(0, r.status) << r.err;
    expect_golden(r.screen, "pairtrial/after_first_block.txt");
}

struct CellCase {
    int ls;
    const char *cell;
    int marker_row;
    const char *marker;
};

class NextCell : public ::testing::TestWithParam<CellCase> {};

// L moves to the next candidate, then the next sound, from the last cell back to the first; the
// running block's counts and the selection stay.
TEST_P(NextCell, LMovesTheMarker)
{
    const CellCase &c = GetParam();
    std::string script = press(2, "circle") + press(4, "r");
    for (int i = 0; i < c.ls; i++)
        script += press(10 + 2 * i, "l");
    TempFolder folder;
    write_bank(folder);
    RunResult r = run_pairtrial(folder, script, 40);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(row_text(std::string("  t_sample,candi =  ") + c.cell), r.row(19));
    EXPECT_EQ(row_text("     now_testing =  -2"), r.row(18));
    EXPECT_EQ(row_text("     test_count  =  01   01"), r.row(20));
    for (int row = 22; row <= 25; row++)
        EXPECT_EQ(row_text(row == c.marker_row ? c.marker : " 00/00 00/00 00/00"), r.row(row)) << "row " << row;
}

INSTANTIATE_TEST_SUITE_P(Presses, NextCell,
                         ::testing::Values(CellCase{1, "10    2", 22, " 00/00*00/00 00/00"},
                                           CellCase{2, "10    3", 22, " 00/00 00/00*00/00"},
                                           CellCase{3, "11    1", 23, "*00/00 00/00 00/00"},
                                           CellCase{11, "13    3", 25, " 00/00 00/00*00/00"},
                                           CellCase{12, "10    1", 22, "*00/00 00/00 00/00"}));

} // namespace
