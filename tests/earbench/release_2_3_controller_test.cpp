// Release 2.3's buttons: three rooms, column 0 of every room for the sound and the log, the room
// changes of its L trigger, a pause that holds only against play and Start, and NG for a refusal.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.h"

namespace {

const long long CLOCK = 1362479467;
const char *const PROGRAM = "earbench-2.3";

enum { ROOM_ROW = 0, PLAYING_ROW = 9, NOW_TESTING_ROW = 14, SOUND_ROW = 15, COUNTER_ROW = 17, HEADER_ROW = 20 };

RunResult run(const TempFolder &folder, const eb::Script &s) { return eb::run_earbench(folder, s, CLOCK, PROGRAM); }

std::string room(const RunResult &r) { return eb::trimmed(r.row(ROOM_ROW).substr(0, 13)); }
int now_testing(const RunResult &r) { return std::stoi(r.row(NOW_TESTING_ROW).substr(20)); }
std::string sound(const RunResult &r) { return eb::trimmed(r.row(SOUND_ROW).substr(22)); }
std::string counter(const RunResult &r) { return r.row(COUNTER_ROW).substr(22, 5); }
int column(const RunResult &r) { return (int)r.row(HEADER_ROW).find('*') / 7; }

std::vector<std::string> logs_in(const TempFolder &folder)
{
    std::vector<std::string> logs;
    for (const std::string &n : folder.list())
        if (n.find("_log") != std::string::npos)
            logs.push_back(n);
    return logs;
}

// The default test (orig, enc1, enc2; castanets, bells) as release 2.3 draws it at CLOCK: the four
// draws of the start-up line, then the layout, then a draw per random deal.
struct Model {
    eb::Draws draws{(unsigned)CLOCK, eb::DrawRule::REMAINDER};
    eb::Layout layout;
    int pix = 0, piy = 1;
    Model()
    {
        for (int i = 0; i < 4; i++)
            draws.below(4);
        layout = eb::draw_layout(draws, 3);
    }
    void random_deal()
    {
        pix = (int)draws.below(2);
        piy = 1 - pix;
    }
    std::string pick(bool candidate) const { return (piy == 1) == candidate ? "circle" : "cross"; }
};

const int SILENCE = 0;

struct ButtonCase {
    const char *name;
    std::vector<std::string> presses;
    const char *room;  // after the presses
    int now_testing;
    int heard;  // the clip that starts in the block after the last press, or SILENCE
    int column;
    const char *sound = "castanets";
    int logs = 0;
};

class Release23Buttons : public ::testing::TestWithParam<ButtonCase> {};

TEST_P(Release23Buttons, RoomSelectionCueColumnAndSound)
{
    const ButtonCase &c = GetParam();
    TempFolder folder;
    eb::write_test(folder, eb::TestDef{});
    eb::Script s;
    int last = 0;
    for (const std::string &p : c.presses)
        last = s.press(p);
    s.idle(4);
    RunResult r = run(folder, s);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(c.room, room(r));
    EXPECT_EQ(c.now_testing, now_testing(r));
    int block = eb::first_block_after(last);
    if (c.heard == SILENCE)
        EXPECT_TRUE(eb::block_is_silent(r, block)) << "heard " << eb::heard_at(r, block).id;
    else
        EXPECT_EQ((eb::Heard{c.heard, 0}), eb::heard_at(r, block));
    EXPECT_EQ(c.column, column(r)) << r.row(HEADER_ROW);
    EXPECT_EQ(c.sound, sound(r));
    EXPECT_EQ((size_t)c.logs, logs_in(folder).size());
}

const ButtonCase button_cases[] = {
    // The L trigger by its table.
    {"LInColumnZeroOfHomeSoundsNgAndStaysHome", {"l"}, "home", -3, eb::CUE_NG, 0},
    {"LInACandidateColumnOfHomeGoesToTraining", {"right", "l"}, "training room", -4, eb::CUE_PERARI, 1},
    {"LInColumnZeroOfTrainingGoesHome", {"right", "l", "left", "l"}, "home", -4, eb::CUE_PERARI, 0},
    {"LInACandidateColumnOfTrainingGoesToTesting", {"right", "l", "l"}, "testing room", -4, eb::CUE_PERARI, 1},
    {"LInTestingGoesHome", {"right", "l", "l", "l"}, "home", -4, eb::CUE_PERARI, 1},
    // Up and Down in column 0 change the sound in every room; NG at either end.
    {"DownInColumnZeroOfHomeNextSound", {"down"}, "home", -4, eb::CUE_PERARI, 0, "bells"},
    {"UpAtTheFirstSoundSoundsNg", {"up"}, "home", -3, eb::CUE_NG, 0},
    {"DownAtTheLastSoundSoundsNg", {"down", "down"}, "home", -3, eb::CUE_NG, 0, "bells"},
    {"DownInColumnZeroOfTrainingNextSound", {"right", "l", "left", "down"}, "training room", -4, eb::CUE_PERARI, 0,
     "bells"},
    {"UpInColumnZeroOfTrainingPreviousSound", {"right", "l", "left", "down", "up"}, "training room", -4,
     eb::CUE_PERARI, 0},
    {"UpInColumnZeroOfTrainingAtTheFirstSoundSoundsNg", {"right", "l", "left", "up"}, "training room", -3,
     eb::CUE_NG, 0},
    // Play buttons in column 0: X and Y are both the original, B does nothing.
    {"CrossInColumnZeroPlaysTheOriginal", {"cross"}, "home", 2, eb::clip_id(0, 0), 0},
    {"CircleInColumnZeroPlaysTheOriginal", {"down", "circle"}, "home", 3, eb::clip_id(1, 0), 0, "bells"},
    {"TriangleInColumnZeroDoesNothing", {"triangle"}, "home", -1, SILENCE, 0},
    // Start in column 0 saves in every room and keeps the room.
    {"StartInColumnZeroOfHomeSaves", {"start"}, "home", -6, eb::CUE_KATAKATA, 0, "castanets", 1},
    {"StartInColumnZeroOfTrainingSaves", {"right", "l", "left", "start"}, "training room", -6, eb::CUE_KATAKATA, 0,
     "castanets", 1},
    {"StartInACandidateColumnWithNothingSelectedDoesNothing", {"right", "start"}, "home", -1, SILENCE, 1},
    // The testing room refuses a column change with NG.
    {"LeftInTestingSoundsNg", {"right", "l", "l", "left"}, "testing room", -3, eb::CUE_NG, 1},
    {"RightInTestingSoundsNg", {"right", "l", "l", "right"}, "testing room", -3, eb::CUE_NG, 1},
    // A pause keeps against the triggers and the column change: their cues are not heard.
    {"LWhilePausedChangesTheRoomSilently", {"right", "cross", "start", "l"}, "training room", -4, SILENCE, 1},
    {"LeftKeepsThePause", {"right", "cross", "start", "right", "l"}, "training room", -4, SILENCE, 2},
    {"SquareEndsThePause", {"right", "cross", "start", "square"}, "home", 0, eb::clip_id(0, 0), 1},
};

INSTANTIATE_TEST_SUITE_P(Table, Release23Buttons, ::testing::ValuesIn(button_cases),
                         [](const ::testing::TestParamInfo<ButtonCase> &info) { return std::string(info.param.name); });

// Paused in a candidate column, then to column 0: Start saves there while the pause stays set, so the
// save cue is silent, and saves again; Square ends the pause.
TEST(Release23Controller, SavesWhilePausedSilentlyUntilAPlayButton)
{
    TempFolder folder;
    eb::write_test(folder, eb::TestDef{});
    eb::Script s;
    s.press("right");
    s.press("cross");
    s.press("start");
    s.press("left");
    int first = s.press("start");
    int second = s.press("start");
    s.idle(4);
    RunResult r = run(folder, s);
    EXPECT_EQ((std::vector<std::string>{"demo_castanets_log1.txt", "demo_castanets_log2.txt"}), logs_in(folder));
    EXPECT_TRUE(eb::block_is_silent(r, eb::first_block_after(first)));
    EXPECT_TRUE(eb::block_is_silent(r, eb::first_block_after(second)));
    EXPECT_EQ(-6, now_testing(r));
    EXPECT_EQ("home", room(r));

    int play = s.press("square");
    s.idle(2);
    RunResult played = run(folder, s);
    EXPECT_EQ((eb::Heard{eb::clip_id(0, 0), 0}), eb::heard_at(played, eb::first_block_after(play)));
    EXPECT_EQ("[] A", played.row(PLAYING_ROW).substr(50, 4));
}

// R counts an answer while paused, and the answer is judged by the deal; nothing is heard until the
// pause ends.
TEST(Release23Controller, AnswerTakenWhilePaused)
{
    TempFolder folder;
    eb::write_test(folder, eb::TestDef{});
    Model m;
    eb::Script s;
    s.press("right");
    s.press("l");  // training: a random deal
    m.random_deal();
    s.press(m.pick(true));
    s.press("start");
    int answer = s.press("r");
    s.idle(4);
    RunResult r = run(folder, s);
    EXPECT_EQ(" 1/ 1", counter(r));
    EXPECT_EQ(-2, now_testing(r));
    EXPECT_TRUE(eb::block_is_silent(r, eb::first_block_after(answer)));

    s.press(m.pick(false));
    s.press("r");
    s.idle(2);
    RunResult wrong = run(folder, s);
    EXPECT_EQ(" 1/ 2", counter(wrong)) << "Circle or Cross ended the pause; the wrong pick counts none";
    EXPECT_EQ(-3, now_testing(wrong));
}

// A testing block of two answers ends at home with PI; the column's block being complete, the L
// trigger in training returns home. Grading in a candidate column of home needs X or Y selected.
TEST(Release23Controller, TestingBlockAndGrading)
{
    TempFolder folder;
    eb::TestDef t;
    t.criteria = "9/2";
    eb::write_test(folder, t);
    Model m;
    eb::Script s;
    s.press("right");
    s.press("up");  // home, nothing selected: no grade
    s.press("l");   // training
    m.random_deal();
    s.press("l");  // testing
    m.random_deal();
    s.press(m.pick(true));
    int right = s.press("r");
    m.random_deal();
    s.press(m.pick(false));
    int last = s.press("r");
    s.idle(4);
    RunResult r = run(folder, s);
    EXPECT_EQ((eb::Heard{eb::CUE_OK, 0}), eb::heard_at(r, eb::first_block_after(right)));
    EXPECT_EQ((eb::Heard{eb::CUE_PI, 0}), eb::heard_at(r, eb::first_block_after(last)));
    EXPECT_EQ("home", room(r));
    EXPECT_EQ("   0/ 0 * 1/ 2   0/ 0", eb::trimmed(r.row(HEADER_ROW)));
    EXPECT_EQ("     50     50     50", eb::trimmed(r.row(22))) << "Y row: no grade given";

    s.press("cross");
    s.press("down");
    s.press("l");  // training
    s.press("l");  // the block is complete: home
    s.idle(2);
    RunResult graded = run(folder, s);
    EXPECT_EQ("home", room(graded));
    EXPECT_EQ(-4, now_testing(graded));
    std::string x_row = graded.row(24);
    EXPECT_EQ("49", x_row.substr(9, 2)) << x_row;
}

} // namespace
