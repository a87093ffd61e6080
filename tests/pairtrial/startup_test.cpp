// Start-up: the bank's messages, the title and the first status screen, before any button.
#include <gtest/gtest.h>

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
