// What the listener hears: the selected clip from its first frame at the block after the switch,
// cues once and then silence, pause, and the play position on the screen.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include "fixture.h"

namespace {

const long long CLOCK = 1362479467;

// The blocks from the switch in pass `pass` until the block before `until` play clip id from its start.
void expect_plays(const RunResult &r, int pass, int until_pass, int id, const std::string &what)
{
    int first = eb::first_block_after(pass), last = eb::first_block_after(until_pass) - 1;
    ASSERT_LE(first, last) << what << ": no block between the two switches";
    ASSERT_LE((last + 1) * 1024, r.frames()) << what;
    EXPECT_FALSE(eb::block_is(r, first - 1, id, 0)) << what << ": heard a block early";
    for (int b = first; b <= last; b++)
        EXPECT_TRUE(eb::block_is(r, b, id, (b - first) * 1024))
            << what << ": block " << b << " has clip " << eb::heard_at(r, b).id << " frame "
            << eb::heard_at(r, b).frame;
}

TEST(Playback, EachSelectionFromItsFirstFrameAtTheBlockAfterTheSwitch)
{
    TempFolder folder;
    eb::write_test(folder, eb::TestDef{});
    eb::Draws draws(CLOCK);
    eb::Layout layout = eb::draw_layout(draws, 3);
    int e = layout.align[1];
    int candidate = eb::clip_id(0, e), original = eb::clip_id(0, 0);
    bool x_is_candidate = layout.nonref[e] == 0;  // home: X and Y as the layout has them

    eb::Script s;
    s.press("l");      // home
    s.press("right");  // column 1
    struct Step {
        const char *buttons;
        int id;
        int pass;
    } steps[] = {
        {"square", original, 0},
        {"square", original, 0},  // the clip already playing starts again
        {"triangle", candidate, 0},
        {"cross", x_is_candidate ? candidate : original, 0},
        {"circle", x_is_candidate ? original : candidate, 0},
        {"down", -1, 0},  // grading does not switch: Y goes on
    };
    for (Step &step : steps) {
        step.pass = s.press(step.buttons);
        s.idle(4);
    }
    int end = s.press("left");  // column 0: silence
    s.idle(4);
    RunResult r = eb::run_earbench(folder, s);
    ASSERT_EQ(0, r.status) << r.err;
    for (size_t i = 0; i + 1 < sizeof steps / sizeof steps[0]; i++) {
        int until = steps[i + 1].id == -1 ? end : steps[i + 1].pass;
        if (steps[i].id != -1)
            expect_plays(r, steps[i].pass, until, steps[i].id, steps[i].buttons);
    }
    EXPECT_TRUE(eb::block_is_silent(r, eb::first_block_after(end)));
}

TEST(Playback, ColumnZeroPlaysOnlyTheOriginalAndIgnoresBXY)
{
    TempFolder folder;
    eb::write_test(folder, eb::TestDef{});
    eb::Script s;
    s.press("l");
    int a = s.press("square");
    s.idle(3);
    s.press("triangle");
    s.idle(3);
    s.press("cross");
    s.idle(3);
    int end = s.press("circle");
    s.idle(3);
    RunResult r = eb::run_earbench(folder, s);
    expect_plays(r, a, end + 3, eb::clip_id(0, 0), "A without restarts");
    EXPECT_EQ("Playing A(ref) []", eb::trimmed(r.row(9)).substr(44));
}

TEST(Playback, PauseGivesSilenceAndResumeStartsAgain)
{
    TempFolder folder;
    eb::write_test(folder, eb::TestDef{});
    eb::Script s;
    s.press("l");
    s.press("right");
    int play = s.press("triangle");
    s.idle(3);
    int pause = s.press("start");
    s.idle(5);
    int resume = s.press("start");
    s.idle(5);
    RunResult r = eb::run_earbench(folder, s);
    eb::Draws draws(CLOCK);
    int b = eb::clip_id(0, eb::draw_layout(draws, 3).align[1]);
    expect_plays(r, play, pause, b, "before the pause");
    for (int k = eb::first_block_after(pause); k < eb::first_block_after(resume); k++)
        EXPECT_TRUE(eb::block_is_silent(r, k)) << "block " << k;
    expect_plays(r, resume, resume + 5, b, "after the resume");
}

// The cue clips have 2500 frames: two whole blocks, part of a third, then silence for good.
TEST(Playback, CueOnceThenSilence)
{
    TempFolder folder;
    eb::write_test(folder, eb::TestDef{});
    folder.write_clip("syssound/collision.raw", eb::CUE_COLLISION, 300);  // shorter than a block
    eb::Script s;
    int room = s.press("l");
    s.idle(8);
    int refused = s.press("up");  // column 0 of the home room
    s.idle(5);
    RunResult r = eb::run_earbench(folder, s);
    int b = eb::first_block_after(room);
    EXPECT_TRUE(eb::block_is(r, b, eb::CUE_PERARI, 0));
    EXPECT_TRUE(eb::block_is(r, b + 1, eb::CUE_PERARI, 1024));
    EXPECT_EQ((eb::Heard{eb::CUE_PERARI, 2048}), eb::heard_at(r, b + 2));
    EXPECT_EQ(eb::CUE_PERARI, r.left(b * 1024 + 2499));
    EXPECT_EQ(0, r.left(b * 1024 + 2500));
    for (int k = b + 3; k < eb::first_block_after(refused); k++)
        EXPECT_TRUE(eb::block_is_silent(r, k)) << "block " << k;
    int c = eb::first_block_after(refused);
    EXPECT_EQ((eb::Heard{eb::CUE_COLLISION, 0}), eb::heard_at(r, c));
    EXPECT_EQ(eb::CUE_COLLISION, r.left(c * 1024 + 299));
    EXPECT_EQ(0, r.left(c * 1024 + 300));
    EXPECT_TRUE(eb::block_is_silent(r, c + 1));
}

TEST(Playback, NextSoundPlaysItsOwnClips)
{
    TempFolder folder;
    eb::write_test(folder, eb::TestDef{});
    eb::Script s;
    s.press("down");  // sound 1
    s.press("l");
    int a = s.press("square");
    s.idle(4);
    RunResult r = eb::run_earbench(folder, s);
    expect_plays(r, a, a + 4, eb::clip_id(1, 0), "A of bells");
    EXPECT_EQ("test_sample =  bells", eb::trimmed(r.row(14)).substr(7));
}

TEST(Playback, MissingClipIsSilentAndNamedOnTheScreen)
{
    TempFolder folder;
    eb::TestDef t;
    t.sounds = {std::string(40, 'w')};  // its message wraps; the name itself does not
    eb::write_test(folder, t);
    std::string path = t.sounds[0] + "_o.raw";
    unlink(folder.file(path).c_str());
    eb::Script s;
    s.press("l");
    s.idle(5);
    int play = s.press("square");
    s.idle(3);
    RunResult r = eb::run_earbench(folder, s);
    for (int b = eb::first_block_after(play); b < r.frames() / 1024; b++)
        EXPECT_TRUE(eb::block_is_silent(r, b)) << "block " << b;
    // Printed where the frame's drawing ended (row 23, column 21); the part past row 23 stays.
    std::string message = path + " Not Found.";
    EXPECT_EQ(message.substr(68 - 21), eb::trimmed(r.row(24)));
    EXPECT_EQ("Playing A(ref) []", r.row(9).substr(44, 17));
    EXPECT_EQ("              play =   0.0", eb::trimmed(r.row(12)));
}

// The play line counts the blocks the feed has read from the stream in play: 4096 bytes each.
TEST(Playback, PositionOnTheScreenAndZeroOnceTheClipEnded)
{
    for (int frames : {(int)eb::SOUND_FRAMES, 3000}) {
        TempFolder folder;
        eb::write_test(folder, eb::TestDef{});
        folder.write_clip("castanets_o.raw", eb::clip_id(0, 0), frames);
        eb::Script s;
        s.press("l");
        int play = s.press("square");
        s.idle(25);
        RunResult r = eb::run_earbench(folder, s);
        int last_pass = s.end() + 1;
        long blocks = last_pass * 1470 / 2048 - play * 1470 / 2048;
        long p = blocks * 4096 <= (long)frames * 4 ? blocks * 4096 : 0;
        char line[64];
        snprintf(line, sizeof line, "              play =%4ld.%1ld", p / 176400, (p / 17640) % 10);
        EXPECT_EQ(line, eb::trimmed(r.row(12))) << frames << " frames";
        EXPECT_EQ("Playing A(ref) []", r.row(9).substr(44, 17));
        if (frames == 3000)
            EXPECT_EQ(0, p);
        else
            EXPECT_GT(p, 17640);
    }
}

} // namespace
