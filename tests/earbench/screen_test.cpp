// The status screen in each room, compared whole with golden screens, and its fixed fields.
#include <gtest/gtest.h>

#include "fixture.h"

namespace {

// Runs the headless tester through button scripts and checks the status screen it leaves. The
// parameterised test writes a test with the case's encoder count, presses the case's buttons,
// idles, and compares the whole screen with a golden file named by the case. The second test
// checks only the playing label and the hint line after each press in a sequence of steps.
struct ScreenCase {
    const char *golden;
    std::vector<std::string> presses;
    int encoders = 3;
};

// Clears the default encoders first, so the count is exact. Encoder 0 is "orig" and the rest are
// "enc1", "enc2" and so on, each with suffix "_k". For example, 3 gives orig/_0, enc1/_1 and
// enc2/_2.
eb::TestDef test_with(int encoders)
{
    eb::TestDef t;
    t.encoders.clear();
    for (int k = 0; k < encoders; k++)
        t.encoders.push_back({k == 0 ? "orig" : "enc" + std::to_string(k), "_" + std::to_string(k)});
    return t;
}

// A fixture with no state of its own; each case builds its own folder and script.
class StatusScreen : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(StatusScreen, MatchesGolden)
{
    const ScreenCase &c = GetParam();
    TempFolder folder;
    eb::write_test(folder, test_with(c.encoders));
    eb::Script s;
    for (const std::string &p : c.presses)
        s.press(p);
    s.idle(20);  // some play position
    RunResult r = eb::run_earbench(folder, s);
    // A nonzero status fails before the golden compare, and the compare would only show a broken
    // screen.
    ASSERT_EQ(0, r.status) << r.err;
    expect_golden(r.screen, std::string("earbench/") + c.golden);
}

// Cases without a third field use the default of 3 encoders. The last two cases use 10, to cover
// screens with more encoders.
const ScreenCase screen_cases[] = {
    {"start.txt", {}},
    {"home_grading.txt", {"l", "right", "cross", "down", "down", "right", "circle", "up"}},
    {"home_paused.txt", {"l", "right", "right", "triangle", "start"}},
    {"training.txt", {"l", "right", "cross", "down", "down", "l", "circle"}},
    {"testing.txt", {"l", "right", "right", "l", "l", "cross", "r", "cross", "down"}},
    {"sample_select_second_sound.txt", {"down", "right", "square"}},
    {"ten_encoders_home.txt", {"l", "right", "right", "right", "cross", "down"}, 10},
    {"ten_encoders_training.txt", {"l", "right", "l", "circle"}, 10},
};

// Each instance is named after its golden file up to the first dot, so "home_grading.txt" runs as
// Rooms/StatusScreen.MatchesGolden/home_grading.
INSTANTIATE_TEST_SUITE_P(Rooms, StatusScreen, ::testing::ValuesIn(screen_cases),
                         [](const ::testing::TestParamInfo<ScreenCase> &info) {
                             std::string n = info.param.golden;
                             return n.substr(0, n.find('.'));
                         });

// The labels for every selection in turn, each written over the last without leftovers.
TEST(StatusScreen, PlayingLabelAndHintLineOfEverySelection)
{
    TempFolder folder;
    eb::write_test(folder, test_with(3));
    struct {
        const char *press;
        const char *label;
        const char *hint;
    } steps[] = {
        {"l", "                 ", "  Ltrig:samp select Up:            Rtrig:           Start:"},
        {"square", "Playing A(ref) []", "  Ltrig:samp select Up:            Rtrig:           Start:"},
        {"right", "                 ", "  Ltrig:go training Up:            Rtrig:           Start:"},
        {"triangle", "Playing B      /\\", "  Ltrig:go training Up:            Rtrig:           Start:pause"},
        {"cross", "Playing X      X ", "  Ltrig:go training Up:            Rtrig:           Start:pause"},
        {"down", "Playing X      X ", "  Ltrig:go training Up:more score  Rtrig:           Start:pause"},
        {"l", "                 ", "  Ltrig:go testing  Up:more score  Rtrig:           Start:"},
        {"cross", "Playing X      X ", "  Ltrig:go testing  Up:more score  Rtrig: X is B   Start:pause"},
        {"circle", "Playing Y      O ", "  Ltrig:go testing  Up:more score  Rtrig: Y is B   Start:pause"},
        {"start", "Playing Y      O ", "  Ltrig:            Up:more score  Rtrig:           Start:restart"},
        {"start", "Playing Y      O ", "  Ltrig:go testing  Up:more score  Rtrig: Y is B   Start:pause"},
        {"r", "                 ", "  Ltrig:go testing  Up:more score  Rtrig:           Start:"},
        {"l", "                 ", "  Ltrig:back home   Up:more score  Rtrig:           Start:"},
    };
    // One script is kept across all steps and not reset, so each run gets the presses of every
    // earlier step followed by this one.
    eb::Script s;
    for (const auto &step : steps) {
        s.press(step.press);
        RunResult r = eb::run_earbench(folder, s);
        // The label is the 17 characters from column 44 of row 9. Blank means nothing is playing,
        // and the last two characters are the selection's button glyph.
        EXPECT_EQ(step.label, r.row(9).substr(44, 17)) << "after " << step.press;
        // Row 31 is trimmed before the compare, so padding at either end does not count; spacing
        // inside the line does.
        EXPECT_EQ(std::string(step.hint), eb::trimmed(r.row(31))) << "after " << step.press;
    }
}

} // namespace
