// The tester built for the handheld's CPU and run under the user-mode emulator gives the same
// screen, audio and result logs, byte for byte, as the PC build of the same release; so does the
// PC build with char unsigned. Word and pointer size, alignment, char signedness, time_t width and
// the byte order of the clips all differ between some of these builds.
#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "fixture.h"
#include "handheld_support.h"

namespace {

struct Release {
    const char *name;
    const char *program;        // in build/bin and in the handheld's build
    const char *unsigned_char;  // the PC build with char unsigned, in build/bin; 0 for none
    bool sample_select_room;    // saves and sound changes in the sample select room, not in column 0
};

const Release releases[] = {
    {"2.4", "earbench", "earbench_2_4_unsigned_char", true},
    {"2.3", "earbench-2.3", "earbench_2_3_unsigned_char", false},
};

// The session on the PC, then on the PC with char unsigned and under the emulator.
Outcome expect_same_everywhere(const Release &r, const MakeFolder &make_folder, const std::string &script,
                               long long clock)
{
    Outcome pc = run_session(Build::PC, r.program, make_folder, script, clock);
    EXPECT_EQ(0, pc.run.status) << pc.run.err;
    if (r.unsigned_char)
        expect_same(pc, run_session(Build::PC, r.unsigned_char, make_folder, script, clock), "char unsigned");
    expect_same(pc, run_session(Build::HANDHELD, r.program, make_folder, script, clock), "under the emulator");
    return pc;
}

// A long session through every room with two saves, a completed testing block and sound changes.
// The buttons that change the room are pressed where the room is known; between them, buttons
// that keep the room are drawn at random, and the column is followed.
class LongSession {
public:
    LongSession(const Release &r, int columns, int full) : release_(r), columns_(columns), full_(full) {}

    std::string script()
    {
        for (int round = 0; round < 7; round++)
            play_round(round == 2 || round == 5, round == 3);
        return s_.text();
    }

    int presses() const { return presses_; }

private:
    void press(const std::string &buttons)
    {
        s_.press(buttons);
        presses_++;
        if (rng_() % 8 == 0)
            s_.idle((int)(rng_() % 40));  // let it play a while
    }

    // From column 0 of the sample select room (2.4) or of home (2.3), and back there.
    void play_round(bool save, bool complete_block)
    {
        press(rng_() % 2 ? "down" : "up");  // another sound, or a refusal at either end: a new layout
        answers_ = 0;
        if (release_.sample_select_room)
            press("l");  // home
        random_presses(12, false);
        to_candidate_column();
        press("square");
        press("l");  // training
        random_presses(10, false);
        to_candidate_column();
        press("square");
        press("l");  // testing: no block is complete
        if (complete_block) {
            for (int i = 0; i < full_; i++) {
                press(i % 2 ? "cross" : "circle");
                press("r");  // the last answer completes the block: home
            }
        } else {
            random_presses(10, true);
            press("square");
            press("l");  // home
        }
        for (; column_ > 0; column_--)
            press("left");
        if (release_.sample_select_room)
            press("l");  // sample select
        if (save)
            press("start");
    }

    void to_candidate_column()
    {
        if (column_ == 0) {
            press("right");
            column_ = 1;
        }
    }

    // Phrases of buttons that keep the room: a pick of X or Y and an answer or some grading
    // steps, or one other button. Left and Right move the column except in the testing room; in
    // release 2.3 Start in column 0 would save, so it is left out there; answers in the testing
    // room stay below a block in all, so that the room after the next L is known.
    void random_presses(int phrases, bool testing)
    {
        static const char *const single[] = {"square", "triangle", "start", "up", "down", "left", "right", "r"};
        for (int i = 0; i < phrases; i++) {
            if (rng_() % 2) {
                press(rng_() % 2 ? "cross" : "circle");
                if (rng_() % 2 && (!testing || ++answers_ < full_)) {
                    press("r");
                } else {
                    const char *step = rng_() % 3 ? "down" : "up";
                    for (int n = 1 + (int)(rng_() % 6); n > 0; n--)
                        press(step);
                }
                continue;
            }
            std::string b = single[rng_() % 8];
            if (b == "start" && column_ == 0 && !release_.sample_select_room)
                b = "square";
            if (b == "r" && testing && ++answers_ >= full_)
                b = "triangle";
            if (!testing && b == "left")
                column_ = std::max(0, column_ - 1);
            if (!testing && b == "right")
                column_ = std::min(columns_ - 1, column_ + 1);
            press(b);
        }
    }

    const Release &release_;
    int columns_, full_;
    eb::Script s_;
    std::mt19937 rng_{20130305};
    int column_ = 0, answers_ = 0, presses_ = 0;
};

class OnTheHandheldsCpu : public ::testing::TestWithParam<Release> {};

TEST_P(OnTheHandheldsCpu, WorkedExampleOfTheResultLog)
{
    eb::WorkedExample w =
        eb::worked_example(GetParam().sample_select_room ? eb::DrawRule::MASK : eb::DrawRule::REMAINDER);
    ASSERT_NE(0, w.clock) << "no clock gives the example's layout";
    Outcome pc = expect_same_everywhere(GetParam(), eb::write_worked_example_test, w.script.text(), w.clock);
    ASSERT_EQ(1u, pc.logs.count("demo_castanets_log1.txt"));
    EXPECT_NE(std::string::npos, pc.logs["demo_castanets_log1.txt"].find("\r\n35 01/01 enc1  castanets_1.raw\r\n"))
        << pc.logs["demo_castanets_log1.txt"];
}

TEST_P(OnTheHandheldsCpu, LongSessionThroughEveryRoom)
{
    eb::TestDef t;
    t.criteria = "4/5";
    t.encoders = {{"orig", "_o"}, {"enc1", "_1"}, {"enc2", "_2"}, {"enc3", "_3"}};
    t.sounds = {"castanets", "bells", "caf\xc3\xa9"};  // bytes above 127 in names, paths and on the screen
    LongSession session(GetParam(), (int)t.encoders.size(), 5);
    std::string script = session.script();
    EXPECT_GE(session.presses(), 300);
    Outcome pc = expect_same_everywhere(GetParam(), [&](const TempFolder &f) { eb::write_test(f, t); }, script,
                                        1362479467);
    EXPECT_EQ(2u, pc.logs.size()) << "the session saves twice";
}

INSTANTIATE_TEST_SUITE_P(Releases, OnTheHandheldsCpu, ::testing::ValuesIn(releases),
                         [](const ::testing::TestParamInfo<Release> &info) {
                             return std::string("release_") + (info.param.name[0]) + "_" + (info.param.name[2]);
                         });

} // namespace
