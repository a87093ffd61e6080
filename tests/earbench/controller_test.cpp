// The buttons: edge detection and table order, the rooms, answers and testing blocks, grading,
// column and sound changes, and the refusals, seen on the screen and heard in the audio.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.h"

namespace {

const long long CLOCK = 1362479467;

enum { ROOM_ROW = 0, PLAYING_ROW = 9, SOUND_ROW = 14, COUNTER_ROW = 16, HEADER_ROW = 19, GRADE_ROW = 21,
       SECOND_ROW = 23, HINT_ROW = 31 };

std::string playing(const RunResult &r) { return r.row(PLAYING_ROW).substr(44, 17); }
std::string room(const RunResult &r) { return eb::trimmed(r.row(ROOM_ROW).substr(0, 18)); }
std::string counter(const RunResult &r) { return eb::trimmed(r.row(COUNTER_ROW)).substr(22); }
std::string cell(const RunResult &r, int row, int column) { return r.row(row).substr(7 * column, 7); }

// What the block after a press starts with.
eb::Heard after(const RunResult &r, int pass) { return eb::heard_at(r, eb::first_block_after(pass)); }
eb::Heard cue(int id) { return {id, 0}; }

// The three encoders of the default test and what the generator gives them at CLOCK.
struct Model {
    eb::Draws draws{(unsigned)CLOCK};
    eb::Layout layout = eb::draw_layout(draws, 3);
    int pix = 0, piy = 1;
    void random_deal()
    {
        pix = (int)draws.below(2);
        piy = 1 - pix;
    }
    void layout_deal(int column)
    {
        piy = layout.nonref[layout.align[column]];
        pix = 1 - piy;
    }
    // The press that selects the sample carrying the candidate, or the other one.
    std::string pick(bool candidate) const { return (piy == 1) == candidate ? "circle" : "cross"; }
};

TEST(Controller, HeldButtonActsOnceAndAgainOnlyAfterARelease)
{
    TempFolder folder;
    eb::TestDef t;
    t.sounds = {"castanets", "bells", "cymbals"};
    eb::write_test(folder, t);
    eb::Script s;
    s.hold("down", 12);
    RunResult once = eb::run_earbench(folder, s);
    EXPECT_EQ("test_sample =  bells", eb::trimmed(once.row(SOUND_ROW)).substr(7));
    s.press("down");
    RunResult twice = eb::run_earbench(folder, s);
    EXPECT_EQ("test_sample =  cymbals", eb::trimmed(twice.row(SOUND_ROW)).substr(7));
}

// Cross and Circle pressed together: X in that frame, Y in the next if Circle is still held.
TEST(Controller, TwoNewButtonsActInTableOrderOnConsecutiveFrames)
{
    TempFolder folder;
    eb::write_test(folder, eb::TestDef{});
    Model m;
    m.layout_deal(1);
    int e = m.layout.align[1];
    int x = m.pix ? eb::clip_id(0, e) : eb::clip_id(0, 0), y = m.piy ? eb::clip_id(0, e) : eb::clip_id(0, 0);
    ASSERT_NE(x, y);

    eb::Script s;
    s.press("l");
    s.press("right");
    s.align_to_new_block();
    int both = s.hold("cross+circle", 2);
    s.idle(3);
    RunResult r = eb::run_earbench(folder, s);
    EXPECT_EQ(cue(x), after(r, both));
    EXPECT_EQ(cue(y), after(r, both + 1));
    EXPECT_EQ("Playing Y      O ", playing(r));

    eb::Script brief;  // released after one frame: Circle is never handled
    brief.press("l");
    brief.press("right");
    int one = brief.hold("cross+circle", 1);
    brief.idle(3);
    RunResult r2 = eb::run_earbench(folder, brief);
    EXPECT_EQ(cue(x), after(r2, one));
    EXPECT_EQ("Playing X      X ", playing(r2));
}

// A release is only noticed in a frame in which no new button acts.
TEST(Controller, ReleaseDuringAnotherPressIsNotNoticed)
{
    TempFolder folder;
    eb::write_test(folder, eb::TestDef{});
    eb::Script s;
    s.press("l");
    s.press("right");
    int f = s.end();
    s.set(f, "cross");             // X
    s.set(f + 2, "circle");        // Cross released while Circle acts: Y
    s.set(f + 3, "cross+circle");  // Cross again: not new to the controller
    s.set(f + 6, "-");
    s.idle(3);
    RunResult r = eb::run_earbench(folder, s);
    EXPECT_EQ("Playing Y      O ", playing(r));
    int y = eb::first_block_after(f + 2);
    for (int b = y; b < r.frames() / 1024; b++)
        EXPECT_EQ((eb::Heard{eb::heard_at(r, y).id, (b - y) * 1024}), eb::heard_at(r, b)) << "Y restarted";
    s.press("cross");
    EXPECT_EQ("Playing X      X ", playing(eb::run_earbench(folder, s)));
}

TEST(Controller, StartSavesInColumnZeroOfTheSampleSelectRoomElsePausesAndResumes)
{
    TempFolder folder;
    eb::write_test(folder, eb::TestDef{});
    eb::Script s;
    int save = s.press("start");
    s.idle(4);
    s.press("right");
    int nothing = s.press("start");  // silence selected: nothing to pause
    s.idle(4);
    RunResult r = eb::run_earbench(folder, s);
    std::vector<std::string> files = folder.list();
    EXPECT_EQ(1, std::count(files.begin(), files.end(), "demo_castanets_log1.txt"));
    EXPECT_EQ(9u, files.size()) << "one log, from the Start in column 0";
    EXPECT_EQ(cue(eb::CUE_KATAKATA), after(r, save));
    EXPECT_TRUE(eb::block_is_silent(r, eb::first_block_after(nothing)));
    EXPECT_EQ("  Ltrig:go home     Up:            Rtrig:           Start:", eb::trimmed(r.row(HINT_ROW)));

    s.press("square");
    int pause = s.press("start");
    s.idle(3);
    RunResult paused = eb::run_earbench(folder, s);
    EXPECT_TRUE(eb::block_is_silent(paused, eb::first_block_after(pause)));
    EXPECT_EQ("  Ltrig:            Up:            Rtrig:           Start:restart",
              eb::trimmed(paused.row(HINT_ROW)));
    EXPECT_EQ("Playing A(ref) []", playing(paused));
    int resume = s.press("start");
    s.idle(3);
    RunResult resumed = eb::run_earbench(folder, s);
    EXPECT_EQ(cue(eb::clip_id(0, 0)), after(resumed, resume));
    EXPECT_EQ("  Ltrig:go home     Up:            Rtrig:           Start:pause",
              eb::trimmed(resumed.row(HINT_ROW)));
}

// L is ignored while paused, and that press is used up: it does not act when the pause ends.
TEST(Controller, LTriggerWhilePausedIsUsedUp)
{
    TempFolder folder;
    eb::write_test(folder, eb::TestDef{});
    eb::Script s;
    s.press("l");
    s.press("right");
    s.press("cross");
    s.press("start");
    int f = s.end();
    s.set(f, "l");
    s.set(f + 2, "l+start");  // resume with L still held
    s.set(f + 5, "-");
    s.idle(2);
    RunResult r = eb::run_earbench(folder, s);
    EXPECT_EQ("home", room(r));
    EXPECT_EQ("Playing X      X ", playing(r));
    s.press("l");
    EXPECT_EQ("training room", room(eb::run_earbench(folder, s)));
}

// Answers count only with X or Y selected, in a candidate column, unpaused, in training or testing.
TEST(Controller, AnswerTakenOnlyWhenItCanBe)
{
    TempFolder folder;
    eb::write_test(folder, eb::TestDef{});
    eb::Script s;
    s.press("r");  // sample select room
    s.press("l");
    s.press("right");
    s.press("cross");
    s.press("r");  // home room
    s.press("l");  // training, column 1
    s.press("square");
    s.press("r");  // A selected
    s.press("triangle");
    s.press("r");  // B selected
    s.press("cross");
    s.press("start");
    s.press("r");  // paused
    s.press("start");
    int answer = s.press("r");  // taken
    int again = s.press("r");   // a cue is selected now
    s.idle(2);
    RunResult r = eb::run_earbench(folder, s);
    EXPECT_EQ("training room", room(r));
    std::string tally = counter(r);
    EXPECT_TRUE(tally == " 1/ 1" || tally == " 0/ 1") << tally;
    int heard = after(r, answer).id;
    EXPECT_TRUE(heard == eb::CUE_OK || heard == eb::CUE_NG) << heard;
    EXPECT_EQ(heard, after(r, again).id) << "the second R played something";
}

// A testing block of two answers: the right answer sounds OK, the last one PI whatever it was, and
// the listener is back home with the hidden pair of the layout; the tally stays with the column.
TEST(Controller, TestingBlockRunsToTheCriteriaAndReturnsHome)
{
    TempFolder folder;
    eb::TestDef t;
    t.criteria = "9/2";
    eb::write_test(folder, t);
    Model m;
    eb::Script s;
    s.press("l");
    s.press("right");
    s.press("l");  // training
    m.random_deal();
    s.press("l");  // testing
    m.random_deal();
    s.press(m.pick(true));
    int right = s.press("r");
    m.random_deal();
    s.press(m.pick(false));
    int last = s.press("r");
    m.random_deal();
    m.layout_deal(1);
    s.idle(4);
    RunResult r = eb::run_earbench(folder, s);
    EXPECT_EQ(cue(eb::CUE_OK), after(r, right));
    EXPECT_EQ(cue(eb::CUE_PI), after(r, last));
    EXPECT_EQ("home", room(r));
    EXPECT_EQ("   ref  * 1/ 2   0/ 0", eb::trimmed(r.row(HEADER_ROW)));

    // The column's block is complete: the L trigger in training goes back home, not to testing.
    int e = m.layout.align[1];
    s.press("cross");
    int x = s.press("l");  // training
    s.idle(2);
    RunResult training = eb::run_earbench(folder, s);
    EXPECT_EQ(cue(m.pix ? eb::clip_id(0, e) : eb::clip_id(0, 0)), after(training, x - 2));
    EXPECT_EQ("training room", room(training));
    EXPECT_EQ("  Ltrig:back home   Up:            Rtrig:           Start:", eb::trimmed(training.row(HINT_ROW)));
    s.press("l");
    EXPECT_EQ("home", room(eb::run_earbench(folder, s)));
}

TEST(Controller, NoTestingRoomWithCriteriaZero)
{
    TempFolder folder;
    eb::TestDef t;
    t.criteria = "9/0";
    eb::write_test(folder, t);
    eb::Script s;
    s.press("l");
    s.press("right");
    s.press("l");
    s.press("l");
    EXPECT_EQ("home", room(eb::run_earbench(folder, s)));
}

// Grading at the top still records the pick; training and testing change the grade whatever
// plays; home shows the grade in the row of the pick.
TEST(Controller, GradeAndPick)
{
    TempFolder folder;
    eb::write_test(folder, eb::TestDef{});
    eb::Script s;
    s.press("l");
    s.press("right");
    s.press("cross");
    s.press("down");  // 49, pick X
    s.press("circle");
    s.press("up");
    s.press("up");  // 50 and still 50, pick Y
    s.press("l");   // training: a cue is selected
    s.press("down");
    s.press("l");  // testing
    s.press("down");
    s.press("down");
    s.press("l");  // home
    RunResult r = eb::run_earbench(folder, s);
    EXPECT_EQ("home", room(r));
    EXPECT_EQ("     47", cell(r, GRADE_ROW, 1)) << "Y row";
    EXPECT_EQ("  50   ", cell(r, SECOND_ROW, 1)) << "X row";
    EXPECT_EQ("     50", cell(r, GRADE_ROW, 2));
    EXPECT_EQ("  50   ", cell(r, SECOND_ROW, 2));

    eb::Script down;
    down.press("l");
    down.press("right");
    down.press_times("down", 45);  // in home without X or Y selected: nothing
    down.press("cross");
    down.press_times("down", 45);  // stops at 10
    RunResult low = eb::run_earbench(folder, down);
    EXPECT_EQ(" *10   ", cell(low, SECOND_ROW, 1));
}

TEST(Controller, ColumnAndRoomChangesClearTheTrainingCounts)
{
    TempFolder folder;
    eb::write_test(folder, eb::TestDef{});
    eb::Script s;
    s.press("l");
    s.press("right");
    s.press("l");
    s.press("cross");
    s.press("r");
    RunResult answered = eb::run_earbench(folder, s);
    EXPECT_NE(" 0/ 0", counter(answered));
    eb::Script right = s, room_change = s;
    right.press("right");
    EXPECT_EQ(" 0/ 0", counter(eb::run_earbench(folder, right)));
    room_change.press("l");
    EXPECT_EQ(" 0/ 0", counter(eb::run_earbench(folder, room_change)));
}

// Stepping the sound draws a new layout even when refused; the grades start over.
TEST(Controller, SoundChangeDrawsANewLayout)
{
    TempFolder folder;
    eb::write_test(folder, eb::TestDef{});
    eb::Script s;
    s.press("l");
    s.press("right");
    s.press("cross");
    s.press("down");
    s.press("left");
    s.press("l");  // sample select
    int first = s.press("up");
    s.press("l");
    s.press("right");
    RunResult r = eb::run_earbench(folder, s);
    EXPECT_EQ(cue(eb::CUE_COLLISION), after(r, first));
    EXPECT_EQ("     50", cell(r, GRADE_ROW, 1));
    EXPECT_EQ("  50   ", cell(r, SECOND_ROW, 1));
    EXPECT_EQ("test_sample =  castanets", eb::trimmed(r.row(SOUND_ROW)).substr(7));

    eb::Script steps;
    int next = steps.press("down");
    int past = steps.press("down");
    steps.idle(2);
    RunResult r2 = eb::run_earbench(folder, steps);
    EXPECT_EQ(cue(eb::CUE_PERARI), after(r2, next));
    EXPECT_EQ(cue(eb::CUE_COLLISION), after(r2, past));
    EXPECT_EQ("test_sample =  bells", eb::trimmed(r2.row(SOUND_ROW)).substr(7));
    EXPECT_EQ("  Ltrig:go home     Up:back sample Rtrig:           Start:save log",
              eb::trimmed(r2.row(HINT_ROW)));
}

// At either end the column stays, and the pause, the counts and the selection are cleared all the same.
TEST(Controller, ColumnStaysAtEitherEnd)
{
    TempFolder folder;
    eb::write_test(folder, eb::TestDef{});
    eb::Script s;
    s.press("l");
    s.press("right");
    s.press("right");
    s.press("l");  // training, last column
    s.press("cross");
    s.press("r");
    s.press("circle");
    s.press("start");  // paused
    int end = s.press("right");
    s.idle(3);
    RunResult r = eb::run_earbench(folder, s);
    EXPECT_EQ("training room", room(r));
    EXPECT_EQ(" *", cell(r, HEADER_ROW, 2).substr(0, 2));
    EXPECT_EQ(" 0/ 0", counter(r));
    EXPECT_EQ("                 ", playing(r));
    EXPECT_EQ("  Ltrig:go testing  Up:            Rtrig:           Start:", eb::trimmed(r.row(HINT_ROW)));
    EXPECT_TRUE(eb::block_is_silent(r, eb::first_block_after(end)));

    eb::Script left;
    left.press("l");
    left.press("square");
    left.press("start");
    left.press("left");
    RunResult l = eb::run_earbench(folder, left);
    EXPECT_EQ(" *", cell(l, HEADER_ROW, 0).substr(0, 2));
    EXPECT_EQ("  Ltrig:samp select Up:            Rtrig:           Start:", eb::trimmed(l.row(HINT_ROW)));
}

struct RefusalCase {
    const char *name;
    std::vector<std::string> presses;  // the last one is refused
    const char *room;
    int column;
};

TEST(Controller, RefusedButtonsSoundTheCollisionCue)
{
    const RefusalCase cases[] = {
        {"up_in_column_0_at_home", {"l", "up"}, "home", 0},
        {"down_in_column_0_at_home", {"l", "down"}, "home", 0},
        {"up_in_column_0_in_training", {"l", "right", "l", "left", "up"}, "training room", 0},
        {"left_in_testing", {"l", "right", "l", "l", "left"}, "testing room", 1},
        {"right_in_testing", {"l", "right", "l", "l", "right"}, "testing room", 1},
        {"down_at_the_last_sound", {"down", "down"}, "sample select room", 0},
    };
    TempFolder folder;
    eb::write_test(folder, eb::TestDef{});
    for (const RefusalCase &c : cases) {
        eb::Script s;
        int last = 0;
        for (const std::string &p : c.presses)
            last = s.press(p);
        s.idle(2);
        RunResult r = eb::run_earbench(folder, s);
        EXPECT_EQ(cue(eb::CUE_COLLISION), after(r, last)) << c.name;
        EXPECT_EQ(c.room, room(r)) << c.name;
        EXPECT_EQ(" *", cell(r, HEADER_ROW, c.column).substr(0, 2)) << c.name;
    }
}

// A test without an encoder or a sound runs, says so once, and refuses to play or save.
TEST(Controller, TestWithoutEncoderOrSoundRefusesPlayAndSave)
{
    struct {
        const char *name;
        std::vector<eb::Encoder> encoders;
        std::vector<std::string> sounds;
        const char *message;
        int message_row;
        eb::Heard triangle;  // column 0 with no encoder: Right leaves it there, so B does nothing
    } cases[] = {
        {"no_encoder", {}, {"castanets"}, " The test has no encoder: nothing to play.", 9, {0, 0}},
        {"no_sound", {{"orig", "_o"}, {"enc", "_e"}}, {}, " The test has no sound: nothing to play.", 8,
         cue(eb::CUE_COLLISION)},
    };
    for (const auto &c : cases) {
        TempFolder folder;
        eb::TestDef t;
        t.encoders = c.encoders;
        t.sounds = c.sounds;
        eb::write_test(folder, t);
        eb::Script s;
        int save = s.press("start");
        s.press("down");
        s.press("up");
        s.press("l");
        int play = s.press("square");
        s.press("right");
        int b = s.press("triangle");
        s.idle(3);
        RunResult r = eb::run_earbench(folder, s);
        ASSERT_EQ(0, r.status) << c.name << r.err;
        EXPECT_EQ(cue(eb::CUE_COLLISION), after(r, save)) << c.name;
        EXPECT_EQ(cue(eb::CUE_COLLISION), after(r, play)) << c.name;
        EXPECT_EQ(c.triangle, after(r, b)) << c.name;
        EXPECT_EQ(c.message, eb::trimmed(r.row(c.message_row).substr(0, 44))) << c.name;
        for (const std::string &n : folder.list())
            EXPECT_EQ(std::string::npos, n.find("_log")) << c.name << ": " << n;
    }
}

} // namespace
