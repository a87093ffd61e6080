// The tester built for the handheld's CPU and run under the user-mode emulator gives the same
// screen, audio and result logs, byte for byte, as the PC build of the same release; so does the
// PC build with char unsigned. Word and pointer size, alignment, char signedness, time_t width and
// the byte order of the clips all differ between some of these builds.
#include <algorithm>
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "fixture.h"
#include "handheld_support.h"
#include "pairtrial_support.h"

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
    LongSession(const Release &r, int columns, int full, unsigned seed = 20130305)
        : release_(r), columns_(columns), full_(full), rng_(seed)
    {
    }

    std::string script()
    {
        for (int round = 0; round < 7; round++)
            play_round(round == 2 || round == 5, round == 3);
        return s_.text();
    }

    // Rounds that save every other time and more at random, some with a completed testing block.
    std::string random_script(int rounds)
    {
        for (int round = 0; round < rounds; round++)
            play_round(round % 2 == 1 || rng_() % 3 == 0, rng_() % 3 == 0);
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
    std::mt19937 rng_;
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

// A new seed each run, so that the runs go on finding sessions never tried; HANDHELD_SEED=N repeats one.
unsigned session_seed()
{
    const char *given = getenv("HANDHELD_SEED");
    return given ? (unsigned)strtoul(given, nullptr, 10) : std::random_device()();
}

std::string seed_note(unsigned seed)
{
    return "session seed " + std::to_string(seed) + " (HANDHELD_SEED=" + std::to_string(seed) + " repeats it)";
}

// A clock drawn between 2000 and 2037, far enough from both builds' ends.
long long draw_clock(std::mt19937 &draw)
{
    return 946684800LL + draw() % 1136073600u;
}

// A folder and a session drawn from the seed: one to five candidates, blocks of one to six
// answers, one to four sounds, names with bytes above 127 or not; eight rounds through every room,
// four saves or more.
TEST_P(OnTheHandheldsCpu, RandomLongSession)
{
    unsigned seed = session_seed();
    SCOPED_TRACE(seed_note(seed));
    std::mt19937 draw(seed);
    eb::TestDef t;
    int candidates = 1 + (int)(draw() % 5), full = 1 + (int)(draw() % 6);
    bool high_bytes = draw() % 2;
    t.criteria = std::to_string((full + 1) / 2) + "/" + std::to_string(full);
    t.encoders = {{"orig", "_o"}};
    for (int i = 1; i <= candidates; i++)
        t.encoders.push_back({(high_bytes ? "\xc3\xa9nc" : "enc") + std::to_string(i), "_" + std::to_string(i)});
    const char *const names[] = {"castanets", "bells", high_bytes ? "caf\xc3\xa9" : "cafe", "chord"};
    t.sounds.assign(names, names + 1 + draw() % 4);
    long long clock = draw_clock(draw);
    LongSession session(GetParam(), candidates + 1, full, draw());
    std::string script = session.random_script(8);
    Outcome pc = expect_same_everywhere(GetParam(), [&](const TempFolder &f) { eb::write_test(f, t); }, script, clock);
    EXPECT_GE(pc.logs.size(), 4u);
    EXPECT_GE(pc.run.frames() / 735, 2000) << "passes";
}

INSTANTIATE_TEST_SUITE_P(Releases, OnTheHandheldsCpu, ::testing::ValuesIn(releases),
                         [](const ::testing::TestParamInfo<Release> &info) {
                             return std::string("release_") + (info.param.name[0]) + "_" + (info.param.name[2]);
                         });

// pairtrial: presses of every button drawn from the seed, with pauses to let a clip play, over
// several blocks of answers.
TEST(PairtrialOnTheHandheldsCpu, RandomLongSession)
{
    unsigned seed = session_seed();
    SCOPED_TRACE(seed_note(seed));
    std::mt19937 draw(seed);
    static const char *const buttons[] = {"square", "triangle", "cross", "circle", "start", "select",
                                          "l",      "r",        "up",    "down",   "left",  "right"};
    eb::Script script;
    for (int i = 0; i < 500; i++) {
        // Answers more often than the rest, so that blocks of twenty complete.
        if (draw() % 3 == 0) {
            script.press(draw() % 2 ? "cross" : "circle");
            script.press("r");
        } else {
            script.press(buttons[draw() % 12]);
        }
        if (draw() % 6 == 0)
            script.idle((int)(draw() % 60));
    }
    long long clock = draw_clock(draw);
    Outcome pc = run_session(Build::PC, "pairtrial", [](const TempFolder &f) { write_bank(f); }, script.text(), clock);
    EXPECT_EQ(0, pc.run.status) << pc.run.err;
    EXPECT_GE(pc.run.frames() / 735, 2000) << "passes";
    expect_same(pc, run_session(Build::HANDHELD, "pairtrial", [](const TempFolder &f) { write_bank(f); }, script.text(), clock),
                "under the emulator");
}

} // namespace
