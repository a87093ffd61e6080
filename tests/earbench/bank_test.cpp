// The sample bank at start-up: which clip files it looks for, in which order, and what a missing
// or unusable clip does later.
#include <gtest/gtest.h>

#include "fixture.h"

namespace {

TEST(SampleBank, EveryMissingFileReportedInRegistrationOrderAndTheLoopStillRuns)
{
    TempFolder folder;
    eb::TestDef t;
    t.encoders = {{"orig", "_o"}, {"enc", "_e"}};
    t.sounds = {"x"};
    folder.write("config.txt", eb::config_text(t));
    std::vector<std::string> expected = {
        "File syssound/ok.raw not found.",       "File syssound/ng.raw not found.",
        "File syssound/perari.raw not found.",   "File syssound/pi.raw not found.",
        "File syssound/katakata.raw not found.", "File syssound/collision.raw not found.",
        "  testname = demo",                     "  criteria 9 / 10",
        "  1 encoders 1 sounds",                 "File x_o.raw not found.",
        "File x_e.raw not found.",               "",
    };
    EXPECT_EQ(expected, eb::rows_from(eb::run_startup_only(folder), 5, (int)expected.size()));

    ::Run run;
    run.folder = folder.path();
    RunResult r = run_program(run);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("sample select room", eb::trimmed(r.row(0)));
}

// A clip whose path does not fit the bank's 240-byte record is never opened, even if the file exists.
TEST(SampleBank, PathTooLongForItsRecordIsNotFoundAndPlaysSilence)
{
    TempFolder folder;
    eb::TestDef t;
    std::string sound(236, 's');
    t.encoders = {{"orig", "_o"}};
    t.sounds = {sound};
    eb::write_test(folder, t);  // the clip file exists, its path has 242 characters
    ASSERT_TRUE(folder.exists(sound + "_o.raw"));
    RunResult start = eb::run_startup_only(folder);
    std::string screen;
    for (int y = 8; y < 12; y++)
        screen += start.row(y);
    EXPECT_EQ("File " + sound + "_o.raw not found.", eb::trimmed(screen));

    eb::Script s;
    s.press("l");
    int play = s.press("square");
    s.idle(10);
    RunResult r = eb::run_earbench(folder, s);
    for (int b = eb::first_block_after(play); b < r.frames() / 1024; b++)
        EXPECT_TRUE(eb::block_is_silent(r, b)) << "block " << b;
    std::string rest;
    for (int y = 24; y < 31; y++)
        rest += r.row(y);
    EXPECT_NE(std::string::npos, rest.find("sss_o. Not Found.")) << rest;  // the path as far as it fits
}

} // namespace
