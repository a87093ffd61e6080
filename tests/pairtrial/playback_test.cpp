// Playback end to end: which clip each selection plays, pause and resume at the same frame, the
// position kept per handle, clip ends and missing files. The audio file tells what played: the
// left channel is the clip's id, the right its frame.
#include <gtest/gtest.h>

#include <cstdlib>

#include "pairtrial_support.h"

namespace {

// count presses of one button, two passes apart from pass first on.
std::string presses(int first, int count, const std::string &button)
{
    std::string script;
    for (int i = 0; i < count; i++)
        script += press(first + 2 * i, button);
    return script;
}

struct SlotCase {
    const char *name;
    std::string before;  // what happens before the last press
    std::string last;    // the press in pass 30
    int slot;
};

class SlotChoice : public ::testing::TestWithParam<SlotCase> {};

// The selection in pass 30 is heard from its clip's first frame on, at the next audio block.
TEST_P(SlotChoice, PlaysTheSlotsClipFromItsStart)
{
    const SlotCase &c = GetParam();
    TempFolder folder;
    write_bank(folder);
    RunResult r = run_pairtrial(folder, c.before + press(30, c.last), 40);
    ASSERT_EQ(0, r.status) << r.err;
    int at = heard_from(30);
    EXPECT_EQ(clip_frame(c.slot, 0), heard(r, at)) << slot_file[c.slot];
    EXPECT_EQ(clip_frame(c.slot, 2000), heard(r, at + 2000));
}

INSTANTIATE_TEST_SUITE_P(
    Selections, SlotChoice,
    ::testing::Values(SlotCase{"ASound10", "", "square", 4},
                      SlotCase{"BSound10Candidate1", "", "triangle", 5},
                      SlotCase{"BSound10Candidate3", presses(0, 2, "l"), "triangle", 7},
                      SlotCase{"ASound12", presses(0, 6, "l"), "square", 12},
                      SlotCase{"BSound13Candidate2", presses(0, 10, "l"), "triangle", 18},
                      SlotCase{"XFirstTrialIsReference", "", "cross", 4},
                      SlotCase{"YFirstTrialIsCandidate1", "", "circle", 5},
                      SlotCase{"XOnCandidate2IsReference", presses(0, 1, "l"), "cross", 4},
                      SlotCase{"YOnCandidate2", presses(0, 1, "l"), "circle", 6},
                      SlotCase{"YSound11Candidate3", presses(0, 5, "l"), "circle", 11},
                      SlotCase{"LRestartsTheSelectionOnTheNextCell", press(10, "triangle"), "l", 6},
                      SlotCase{"WrongAnswerOnXPlaysNg", press(10, "cross"), "r", 1},
                      SlotCase{"CorrectAnswerOnYPlaysOk", press(10, "circle"), "r", 0}),
    [](const ::testing::TestParamInfo<SlotCase> &info) { return std::string(info.param.name); });

// Every answer deals X and Y anew from the lowest bit of rand(), seeded with the start time.
TEST(Layout, AfterAnAnswerComesFromRand)
{
    srand(1362479467);
    int candidate_on_x = rand() & 1;
    TempFolder folder;
    write_bank(folder);
    RunResult r = run_pairtrial(folder, press(10, "circle") + press(12, "r") + press(30, "cross") + press(50, "circle"), 60);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(clip_frame(candidate_on_x ? 5 : 4, 0), heard(r, heard_from(30)));
    EXPECT_EQ(clip_frame(candidate_on_x ? 4 : 5, 0), heard(r, heard_from(50)));
}

// A plays on handle 1 from pass 10; Start pauses it in pass 40 and resumes it in pass 60, where it
// left off: blocks 8 to 28 played, so it goes on at frame 21 * 1024.
TEST(Pause, ResumeContinuesTheSameClipAtTheSameFrame)
{
    TempFolder folder;
    write_bank(folder);
    RunResult r = run_pairtrial(folder, press(10, "square") + press(40, "start") + press(60, "start"), 80);
    ASSERT_EQ(0, r.status) << r.err;
    int paused = heard_from(40), resumed = heard_from(60);
    int played = paused - heard_from(10);
    ASSERT_EQ(21 * 1024, played);
    EXPECT_EQ(clip_frame(4, played - 1), heard(r, paused - 1));
    for (int f = paused; f < resumed; f += 512)
        EXPECT_EQ("0/0", heard(r, f)) << "frame " << f;
    EXPECT_EQ("0/0", heard(r, resumed - 1));
    EXPECT_EQ(clip_frame(4, played), heard(r, resumed));
    EXPECT_EQ(clip_frame(4, played + 3000), heard(r, resumed + 3000));
}

// B plays on handle 1 (pass 10), A on handle 0 (pass 20); the pause makes handle 1 active and
// silent, keeping B's position. Cross while paused only zeroes and silences handle 0, and the
// resume prepares X, the reference, on handle 1: from the position B had reached there.
TEST(Pause, SelectionWhilePausedPlaysFromItsHandlesPosition)
{
    TempFolder folder;
    write_bank(folder);
    std::string script = press(10, "triangle") + press(20, "square") + press(40, "start") + press(50, "cross") +
                         press(60, "start");
    RunResult r = run_pairtrial(folder, script, 80);
    ASSERT_EQ(0, r.status) << r.err;
    int b_position = heard_from(20) - heard_from(10);
    ASSERT_EQ(7 * 1024, b_position);
    EXPECT_EQ("0/0", heard(r, heard_from(50)));
    EXPECT_EQ("0/0", heard(r, heard_from(60) - 1));
    EXPECT_EQ(clip_frame(4, b_position), heard(r, heard_from(60)));
    EXPECT_EQ(row_text("             fpi =   1"), r.row(15));
    EXPECT_EQ(row_text("     now_testing =  02"), r.row(18));
}

// While paused every switch stays silent and opens nothing, so a missing file is not reported.
TEST(Pause, SwitchesWhilePausedAreSilent)
{
    TempFolder folder;
    write_bank(folder, 44100, {"10xh_.32b.wav.raw"});
    std::string script = press(10, "triangle") + press(20, "start") + press(28, "square") + "30 l\n";
    RunResult r = run_pairtrial(folder, script, 31);
    ASSERT_EQ(0, r.status) << r.err;
    for (int f = heard_from(20); f < r.frames(); f += 256)
        ASSERT_EQ("0/0", heard(r, f)) << "frame " << f;
    EXPECT_EQ(row_text("  play_raw_index =  -1"), r.row(16));
    EXPECT_EQ(row_text(""), r.row(26));
}

// Held buttons act once: A keeps playing while Square stays down, and starts again from its first
// frame when Square is pressed anew.
TEST(Buttons, HoldingActsOncePressingAgainActsAgain)
{
    TempFolder folder;
    write_bank(folder);
    RunResult r = run_pairtrial(folder, "10 square\n40 -\n" + press(50, "square"), 60);
    ASSERT_EQ(0, r.status) << r.err;
    int start = heard_from(10), again = heard_from(50);
    EXPECT_EQ(clip_frame(4, again - 1 - start), heard(r, again - 1));
    EXPECT_EQ(clip_frame(4, 0), heard(r, again));
}

// A clip that ends inside a block: its frames are played, the rest is silence (a trailing partial
// frame included), and its handle goes to no slot at position 0 while A stays selected.
TEST(ClipEnd, RestOfTheBlockIsSilenceAndTheHandleIsEmptied)
{
    TempFolder folder;
    write_bank(folder);
    folder.write_clip("10xh_.32b.wav.raw", clip_id(4), 1500);
    std::string partial = folder.read("10xh_.32b.wav.raw") + "\x7f\x7f";
    folder.write("10xh_.32b.wav.raw", partial);
    RunResult r = run_pairtrial(folder, press(10, "square"), 30);
    ASSERT_EQ(0, r.status) << r.err;
    int start = heard_from(10);
    EXPECT_EQ(clip_frame(4, 1499), heard(r, start + 1499));
    for (int f = start + 1500; f < r.frames(); f += 97)
        ASSERT_EQ("0/0", heard(r, f)) << "frame " << f;
    EXPECT_EQ(row_text("  play_raw_index =  -1"), r.row(16));
    EXPECT_EQ(row_text("  play_raw_point = 0000000"), r.row(17));
    EXPECT_EQ(row_text("     now_testing =  00"), r.row(18));
}

// A stored position past the end of the clip prepared at resume gives silence at once.
TEST(ClipEnd, ResumePastTheEndOfTheNewClipIsSilent)
{
    TempFolder folder;
    write_bank(folder);
    folder.write_clip("10xh_.32b.wav.raw", clip_id(4), 3000);
    std::string script = press(10, "triangle") + press(20, "square") + press(40, "start") + press(50, "cross") +
                         press(60, "start");
    RunResult r = run_pairtrial(folder, script, 70);
    ASSERT_EQ(0, r.status) << r.err;
    for (int f = heard_from(60); f < r.frames(); f += 97)
        ASSERT_EQ("0/0", heard(r, f)) << "frame " << f;
    EXPECT_EQ(row_text("  play_raw_index =  -1"), r.row(16));
}

// A missing clip is reported on every switch to it, below the tally grid, and plays silence; the
// switch is made all the same and the program runs on.
TEST(MissingFile, ReportedOnEverySwitchToIt)
{
    TempFolder folder;
    write_bank(folder, 44100, {"10xh_.32b.wav.raw"});
    RunResult r = run_pairtrial(folder, press(10, "triangle") + "30 square+cross\n", 31);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(row_text("10xh_.32b.wav.raw not found."), r.row(0));
    EXPECT_EQ(row_text("10xh_.32b.wav.raw Not Found."), r.row(26));
    EXPECT_EQ(row_text("10xh_.32b.wav.raw Not Found."), r.row(27));
    EXPECT_EQ(row_text(""), r.row(28));
    EXPECT_EQ(clip_frame(5, 0), heard(r, heard_from(10)));
    for (int f = heard_from(30); f < r.frames(); f += 97)
        ASSERT_EQ("0/0", heard(r, f)) << "frame " << f;
}

TEST(MissingFile, ProgramRunsOn)
{
    TempFolder folder;
    write_bank(folder, 44100, {"10xh_.32b.wav.raw"});
    RunResult r = run_pairtrial(folder, press(10, "square") + press(30, "triangle"), 40);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("0/0", heard(r, heard_from(10)));
    EXPECT_EQ(clip_frame(5, 0), heard(r, heard_from(30)));
    EXPECT_EQ(row_text("     now_testing =  01"), r.row(18));
    EXPECT_EQ(row_text(""), r.row(26));  // the message was cleared by the next redraw
}

} // namespace
