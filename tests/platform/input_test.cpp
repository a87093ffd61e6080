// The keys of the interactive backends as the programs see them: every key press one press of its
// button, in order, each in a pass of its own; held keys stay held. Each case feeds key events
// pass by pass and checks the button words and the presses the tester's controller takes from them
// (one new button a pass, in its table order; released buttons forgotten only in a pass without a
// new one).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ctrl.h"
#include "host.h"

namespace {

enum : unsigned {
    A = PSP_CTRL_SQUARE, B = PSP_CTRL_TRIANGLE, X = PSP_CTRL_CROSS, Y = PSP_CTRL_CIRCLE,
    L = PSP_CTRL_LTRIGGER, UP = PSP_CTRL_UP,
};

struct Key {
    char kind;  // 'd' down, 'u' up, 'r' a desktop's repeat, 't' a terminal's press
    unsigned button;
};

struct InputCase {
    const char *name;
    std::vector<std::vector<Key>> passes;  // the keys that come before each pass
    std::vector<unsigned> words;           // the button word of each pass
    std::vector<unsigned> taken;           // the presses the controller takes, in order
};

// The tester's controller: the first new button in its table order, one a pass.
std::vector<unsigned> controller_takes(const std::vector<unsigned> &words)
{
    const unsigned order[] = {PSP_CTRL_SQUARE, PSP_CTRL_TRIANGLE, PSP_CTRL_CROSS, PSP_CTRL_CIRCLE,
                              PSP_CTRL_START,  PSP_CTRL_LTRIGGER, PSP_CTRL_RTRIGGER, PSP_CTRL_UP,
                              PSP_CTRL_DOWN,   PSP_CTRL_LEFT,     PSP_CTRL_RIGHT};
    std::vector<unsigned> taken;
    unsigned old = 0;
    for (unsigned word : words) {
        unsigned fresh = word & ~old;
        bool took = false;
        for (unsigned bit : order) {
            if (fresh & bit) {
                taken.push_back(bit);
                old |= bit;
                took = true;
                break;
            }
        }
        if (!took)
            old = word;
    }
    return taken;
}

std::string hex(const std::vector<unsigned> &words)
{
    std::string text;
    for (unsigned w : words) {
        char item[8];
        snprintf(item, sizeof item, "%04x ", w);
        text += item;
    }
    return text;
}

// Whatever a case left behind: every key up and passes until nothing is under way.
void settle()
{
    input_up(0xffffffffu);
    for (int i = 0; i < 10; i++)
        input_next_word();
}

class InputPasses : public ::testing::TestWithParam<InputCase> {};

TEST_P(InputPasses, WordsAndPressesTaken)
{
    settle();
    const InputCase &c = GetParam();
    std::vector<unsigned> words;
    for (size_t pass = 0; pass < c.words.size(); pass++) {
        if (pass < c.passes.size()) {
            for (const Key &k : c.passes[pass]) {
                if (k.kind == 'd')
                    input_down(k.button);
                else if (k.kind == 'u')
                    input_up(k.button);
                else if (k.kind == 'r')
                    input_repeat(k.button);
                else
                    input_tap(k.button);
            }
        }
        words.push_back(input_next_word());
    }
    EXPECT_EQ(hex(c.words), hex(words));
    EXPECT_EQ(hex(c.taken), hex(controller_takes(words)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InputPasses,
    ::testing::Values(
        InputCase{"two_taps_in_one_pass", {{{'d', A}, {'u', A}, {'d', B}, {'u', B}}}, {A, 0, B, 0, 0}, {A, B}},
        InputCase{"a_b_a_in_consecutive_passes",
                  {{{'d', A}, {'u', A}}, {{'d', B}, {'u', B}}, {{'d', A}, {'u', A}}},
                  {A, 0, B, 0, A, 0},
                  {A, B, A}},
        InputCase{"two_keys_down_together", {{{'d', X}, {'d', Y}}}, {X, X, X | Y, X | Y}, {X, Y}},
        InputCase{"held_key_stays_held_while_others_tap",
                  {{{'d', L}}, {{'d', A}, {'u', A}, {'d', B}, {'u', B}}, {}, {}, {}, {{'u', L}}},
                  {L, L, L | A, L, L | B, 0},
                  {L, A, B}},
        // Released in the pass in which another press is taken and pressed again in the next: still seen.
        InputCase{"release_hidden_behind_a_press",
                  {{{'d', B}}, {}, {{'u', B}, {'d', A}}, {{'d', B}}},
                  {B, B, A, A, A | B},
                  {B, A, B}},
        InputCase{"key_repeat_releases_for_a_pass", {{{'d', UP}}, {}, {{'r', UP}}}, {UP, UP, 0, UP}, {UP, UP}},
        // A repeat right behind a press of its key (a fast second press SDL takes for one) counts.
        InputCase{"repeat_behind_a_waiting_press", {{{'d', A}, {'u', A}, {'d', UP}, {'r', UP}}}, {A, 0, UP, UP, 0, UP}, {A, UP, UP}},
        // Repeats that come faster than the passes do not pile up.
        InputCase{"key_repeats_while_one_waits",
                  {{{'d', UP}}, {{'r', UP}, {'r', UP}, {'r', UP}}, {{'r', UP}}, {}, {{'r', UP}}},
                  {UP, UP, 0, UP, UP, 0, UP, UP},
                  {UP, UP, UP}},
        InputCase{"same_key_again_before_its_pass", {{{'d', A}, {'u', A}, {'d', A}, {'u', A}}}, {A, 0, A, 0}, {A, A}},
        InputCase{"terminal_press_held_six_passes", {{{'t', A}}}, {A, A, A, A, A, A, 0, 0}, {A}},
        InputCase{"terminal_burst", {{{'t', A}, {'t', B}, {'t', A}}}, {A, 0, B, 0, A, A}, {A, B, A}}),
    [](const ::testing::TestParamInfo<InputCase> &info) { return std::string(info.param.name); });

// Escape and closing the window ask; any other key answers and is taken by the question; a second
// quit key quits.
TEST(QuitPrompt, AsksFirstAndASecondQuitKeyQuits)
{
    EXPECT_FALSE(quit_prompt_shown());
    EXPECT_FALSE(quit_prompt_key(false)) << "a key with no question shown is a button";
    EXPECT_TRUE(quit_prompt_key(true));
    EXPECT_TRUE(quit_prompt_shown());
    EXPECT_FALSE(host_exit_requested());
    EXPECT_TRUE(quit_prompt_key(false)) << "the answer is no button";
    EXPECT_FALSE(quit_prompt_shown());
    EXPECT_FALSE(host_exit_requested());
    EXPECT_TRUE(quit_prompt_key(true));
    EXPECT_TRUE(quit_prompt_key(true));
    EXPECT_TRUE(host_exit_requested());
}

} // namespace
