// The headless backend end to end, through the probe program: virtual time, the audio blocks
// filled before each pass, the exit after N passes, time(), the button script and determinism.
#include <gtest/gtest.h>

#include <sstream>

#include "harness.h"

namespace {

struct PassLog {
    int pass, blocks;
    long long time;
    unsigned buttons;
    int fills_on_main;
};

std::vector<PassLog> read_log(const std::string &text)
{
    std::vector<PassLog> log;
    std::istringstream in(text);
    PassLog p;
    while (in >> p.pass >> p.blocks >> p.time >> std::hex >> p.buttons >> std::dec >> p.fills_on_main)
        log.push_back(p);
    return log;
}

RunResult run_probe(const TempFolder &folder, long frames, const std::string &buttons = "",
                    std::vector<std::string> env = {"TZ=UTC"})
{
    ::Run run;
    run.program = "probe";
    run.folder = folder.path();
    run.frames = frames;
    run.buttons = buttons;
    run.env = env;
    return run_program(run);
}

class HeadlessFrames : public ::testing::TestWithParam<long> {};

// Before pass n the blocks b with b * 2048 <= n * 1470 are filled; the run ends after N passes with
// blocks 0 to floor(N * 1470 / 2048) in the audio file, the two channels mixed.
TEST_P(HeadlessFrames, BlocksFilledBeforeEachPassAndAtTheEnd)
{
    long n_passes = GetParam();
    TempFolder folder;
    RunResult r = run_probe(folder, n_passes);
    ASSERT_EQ(0, r.status) << r.err;
    std::vector<PassLog> log = read_log(folder.read("probe.log"));
    ASSERT_EQ((size_t)n_passes, log.size());
    for (const PassLog &p : log) {
        EXPECT_EQ(p.pass * 1470 / 2048 + 1, p.blocks) << "pass " << p.pass;
        EXPECT_EQ(0, p.fills_on_main) << "pass " << p.pass;
    }
    long blocks = n_passes * 1470 / 2048 + 1;
    ASSERT_EQ((size_t)blocks * 4096, r.audio.size());
    for (long k = 0; k < blocks; k++) {
        EXPECT_EQ(1000 + k, r.left((int)k * 1024)) << "block " << k;
        EXPECT_EQ(1000 + k, r.left((int)k * 1024 + 1023)) << "block " << k;
        EXPECT_EQ(1023, r.right((int)k * 1024 + 1023)) << "block " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Passes, HeadlessFrames, ::testing::Values(1, 2, 3, 7, 60, 143));

// A fill function set in pass n is heard from output block floor(n × 1470 / 2048) + 1 on; the one
// set in pass 0 once waited for a block that was never mixed.
TEST(Headless, AFillFunctionSetInAPassIsHeardFromTheNextOutputBlock)
{
    for (long set_in : {0L, 1L, 5L, 30L}) {
        TempFolder folder;
        ::Run run;
        run.program = "probe";
        run.folder = folder.path();
        run.frames = 40;
        run.env = {"TZ=UTC", "PROBE_LATE_FILL=" + std::to_string(set_in)};
        run.timeout = 60;
        RunResult r = run_program(run);
        ASSERT_EQ(0, r.status) << "set in pass " << set_in << ": " << r.err;
        long blocks = 40 * 1470 / 2048 + 1, first = set_in * 1470 / 2048 + 1;
        ASSERT_EQ((size_t)blocks * 4096, r.audio.size()) << "set in pass " << set_in;
        for (long k = 0; k < blocks; k++)
            EXPECT_EQ(k + (k >= first ? 1000 : 0), r.left((int)k * 1024 + 5)) << "set in pass " << set_in << ", block " << k;
    }
}

// A quit that comes once the signal handlers are in place is never lost, however early.
TEST(Headless, AQuitDuringStartUpEndsTheProgram)
{
    TempFolder folder;
    ::Run run;
    run.program = "probe";
    run.folder = folder.path();
    run.env = {"TZ=UTC", "PROBE_QUIT_IN_STARTUP=1"};
    run.timeout = 30;
    RunResult r = run_program(run);
    EXPECT_EQ(0, r.status) << r.err;
}

TEST(Headless, TimeIsTheClockPlusWholeSecondsOfVirtualTime)
{
    TempFolder folder;
    RunResult r = run_probe(folder, 122);
    ASSERT_EQ(0, r.status) << r.err;
    std::vector<PassLog> log = read_log(folder.read("probe.log"));
    ASSERT_EQ(122u, log.size());
    const long long clock = 1362479467;
    EXPECT_EQ(clock, log[0].time);
    EXPECT_EQ(clock, log[59].time);
    EXPECT_EQ(clock + 1, log[60].time);
    EXPECT_EQ(clock + 1, log[119].time);
    EXPECT_EQ(clock + 2, log[120].time);
}

TEST(Headless, ScriptButtonsHoldFromTheirFrameAndDefaultFramesEndOnePassAfter)
{
    TempFolder folder;
    RunResult r = run_probe(folder, -1, "# a comment\n2 cross\n4 l+up\n5 -\n");
    ASSERT_EQ(0, r.status) << r.err;
    std::vector<PassLog> log = read_log(folder.read("probe.log"));
    ASSERT_EQ(7u, log.size());  // passes 0 to 6: the last line's pass and the one after it
    const unsigned expected[] = {0, 0, 0x4000, 0x4000, 0x110, 0, 0};
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(expected[i], log[i].buttons) << "pass " << i;
}

TEST(Headless, WithoutScriptOnePass)
{
    TempFolder folder;
    RunResult r = run_probe(folder, -1);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(1u, read_log(folder.read("probe.log")).size());
    EXPECT_EQ(4096u, r.audio.size());
}

TEST(Headless, EndsWithStatusZeroAlsoWithoutAnExitCallback)
{
    TempFolder folder;
    RunResult r = run_probe(folder, 5, "", {"TZ=UTC", "PROBE_NO_EXIT_CALLBACK=1"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(5u, read_log(folder.read("probe.log")).size());
}

TEST(Headless, ScreenFileIs34LinesOf68Bytes)
{
    TempFolder folder;
    RunResult r = run_probe(folder, 1);
    ASSERT_EQ(0, r.status) << r.err;
    ASSERT_EQ(34u * 69, r.screen.size());
    std::vector<std::string> rows = screen_rows(r.screen);
    ASSERT_EQ(34u, rows.size());
    EXPECT_EQ("probe 42" + std::string(60, ' '), rows[2]);
    EXPECT_EQ(std::string(68, ' '), rows[0]);
}

TEST(Headless, TwoRunsWithTheSameInputsAreIdentical)
{
    TempFolder a, b;
    a.write("config.txt", "[testname]\nt\n[criteria]\n1/2\n[encoders]\norig=\nx=_x\n[sounds]\ns\n");
    b.write("config.txt", a.read("config.txt"));
    a.write_clip("s.raw", 7, 5000);
    b.write_clip("s.raw", 7, 5000);
    ::Run run;
    run.buttons = "3 left\n5 -\n7 square\n9 -\n";
    run.frames = 40;
    run.folder = a.path();
    RunResult first = run_program(run);
    run.folder = b.path();
    RunResult second = run_program(run);
    ASSERT_EQ(0, first.status) << first.err;
    EXPECT_EQ(first.screen, second.screen);
    EXPECT_EQ(first.audio, second.audio);
    EXPECT_EQ((size_t)(40 * 1470 / 2048 + 1) * 4096, first.audio.size());
}

TEST(Headless, TesterSkeletonShowsTheBannerOnRow3)
{
    TempFolder folder;
    ::Run run;
    run.folder = folder.path();
    run.frames = 1;
    RunResult r = run_program(run);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0u, r.row(3).rfind(" EARBENCH v2.4 ", 0)) << r.row(3);
}

} // namespace
