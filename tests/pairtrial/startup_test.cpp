// Start-up: the bank's messages, the title and the first status screen, before any button.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "pairtrial_support.h"

namespace {

struct StartCase {
    const char *name;
    std::vector<std::string> missing;
    const char *golden;
};

class StartScreen : public ::testing::TestWithParam<StartCase> {};

// Missing files are reported in bank order (ng.raw twice) above the title; the status lines start
// on row 15 whatever start-up printed, and write over what stands there.
TEST_P(StartScreen, MatchesGolden)
{
    TempFolder folder;
    write_bank(folder, 44100, GetParam().missing);
    RunResult r = run_pairtrial(folder, "");
    ASSERT_EQ(0, r.status) << r.err;
    expect_golden(r.screen, std::string("pairtrial/") + GetParam().golden);
}

std::vector<std::string> every_file()
{
    std::vector<std::string> names;
    for (int slot = 0; slot < BANK_FILES; slot++)
        names.push_back(slot_file[slot]);
    return names;
}

INSTANTIATE_TEST_SUITE_P(
    Bank, StartScreen,
    ::testing::Values(StartCase{"AllFilesThere", {}, "start.txt"},
                      StartCase{"SomeMissing", {"ng.raw", "11ff_v23.32b.wav.raw", "13by_go192k.32b.wav.raw"},
                                "start_some_missing.txt"},
                      StartCase{"AllMissing", every_file(), "start_all_missing.txt"}),
    [](const ::testing::TestParamInfo<StartCase> &info) { return std::string(info.param.name); });

// Nothing selects a clip at start: the output stays silent until the first button, and the
// program still ends through the exit request when no file is there.
TEST(Start, SilentUntilTheFirstButton)
{
    TempFolder folder;
    write_bank(folder);
    RunResult r = run_pairtrial(folder, "", 30);
    ASSERT_EQ(0, r.status) << r.err;
    ASSERT_EQ((30 * 1470 / 2048 + 1) * 4096, (int)r.audio.size());
    EXPECT_EQ(std::string(r.audio.size(), '\0'), r.audio);
}

} // namespace

namespace {

// Only regular files are clips. A pipe with no writer, a device that never ends, a folder and
// links to them are "not found" at start-up and at every switch to them; nothing hangs or plays.
TEST(Start, SpecialFilesAreNotClips)
{
    TempFolder folder;
    write_bank(folder);
    ASSERT_EQ(0, mkdir(folder.file("sub").c_str(), 0755));
    struct Special {
        const char *name;
        std::function<int(const std::string &)> make;
    } specials[] = {
        {"ok.raw", [](const std::string &p) { return mkfifo(p.c_str(), 0644); }},
        {"ng.raw", [](const std::string &p) { return symlink("/dev/zero", p.c_str()); }},
        {"10xh_.32b.wav.raw", [](const std::string &p) { return mkdir(p.c_str(), 0755); }},
        {"10xh_v23.32b.wav.raw", [&](const std::string &p) { return symlink(folder.file("sub").c_str(), p.c_str()); }},
    };
    for (const Special &s : specials) {
        ASSERT_EQ(0, unlink(folder.file(s.name).c_str())) << s.name;
        ASSERT_EQ(0, s.make(folder.file(s.name))) << s.name;
    }
    // A then B of sound 0, then X (the reference) answered wrongly: the ng cue.
    RunResult r = run_pairtrial(folder, press(0, "square") + press(10, "triangle") + press(20, "cross") +
                                            press(30, "r"), 40);
    ASSERT_EQ(0, r.status) << r.err;
    std::vector<std::string> rows = screen_rows(r.screen);
    const char *expected[] = {"ok.raw not found.", "ng.raw not found.", "ng.raw not found.",
                              "10xh_.32b.wav.raw not found.", "10xh_v23.32b.wav.raw not found."};
    for (int y = 0; y < 5; y++)
        EXPECT_EQ(row_text(expected[y]), rows[y]);
    EXPECT_EQ(row_text("  play_raw_point = 0000000"), rows[17]);
    EXPECT_EQ(std::string(r.audio.size(), '\0'), r.audio) << "something played";
}

} // namespace
