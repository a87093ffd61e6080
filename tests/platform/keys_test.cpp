// The one key table, and the programs' legends and steps that name keys through it: every key a
// text marks is a key of the table, marks come in pairs, and each line the window and the terminal
// show (marks taken out) fits their 68 columns.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "ctrl.h"
#include "keys.h"

// The programs' texts, renamed so that the three can be linked into one test (CMakeLists.txt).
#define PROGRAM_TEXTS(release) extern "C" const char legend_##release[], steps_##release[], compact_##release[];
PROGRAM_TEXTS(2_4)
PROGRAM_TEXTS(2_3)
PROGRAM_TEXTS(pairtrial)

namespace {

TEST(KeyTable, EveryButtonOnceWithItsOwnKeyAndPadButton)
{
    std::set<unsigned> buttons;
    std::set<std::string> labels;
    std::set<int> pads;
    for (int i = 0; i < host_key_count; i++) {
        const HostKey &k = host_keys[i];
        EXPECT_TRUE(labels.insert(k.key).second) << k.key;
        if (k.role != KEY_PRESSES_BUTTON)
            continue;
        EXPECT_TRUE(buttons.insert(k.button).second) << k.key;
        EXPECT_TRUE(pads.insert(k.pad).second) << k.key;
        EXPECT_EQ(&k, key_by_label(k.key));
        EXPECT_EQ(&k, key_by_pad(k.pad));
    }
    EXPECT_EQ(12u, buttons.size()) << "the handheld's twelve buttons";
    EXPECT_EQ((unsigned)PSP_CTRL_START, key_button("Enter"));
    EXPECT_EQ(0u, key_button("F1")) << "the window's own key presses no button";
    EXPECT_EQ(nullptr, key_by_label("Q"));
    EXPECT_EQ(nullptr, key_by_pad(6)) << "a trigger of the pad's that the handheld lacks";
}

TEST(KeyTable, KeyListNamesEachButtonButTheDirections)
{
    EXPECT_STREQ("Square A, Triangle B, Cross X, Circle Y, Start Enter, Select Backspace, L trigger L, R trigger R",
                 key_list_text());
}

struct ProgramText {
    const char *name;
    const char *text;
};

class MarkedText : public ::testing::TestWithParam<ProgramText> {};

TEST_P(MarkedText, NamesKeysOfTheTableAndFitsTheWindow)
{
    const char *text = GetParam().text;
    int marked = 0;
    for (const char *c = text; (c = strchr(c, KEY_MARK[0])); c++) {
        const char *end = strchr(c, KEY_MARK_END[0]);
        ASSERT_NE(nullptr, end) << "a mark without its end";
        std::string label(c + 1, end);
        EXPECT_EQ(std::string::npos, label.find(KEY_MARK[0])) << label;
        EXPECT_NE(nullptr, key_by_label(label.c_str())) << label;
        marked++;
    }
    EXPECT_GT(marked, 3);
    std::istringstream shown(key_marks_removed(text));
    for (std::string line; std::getline(shown, line);) {
        EXPECT_LE(line.size(), 68u) << line;
        EXPECT_EQ(std::string::npos, line.find_first_of(KEY_MARK KEY_MARK_END)) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, MarkedText,
                         ::testing::Values(ProgramText{"Legend24", legend_2_4}, ProgramText{"Steps24", steps_2_4},
                                           ProgramText{"Legend23", legend_2_3}, ProgramText{"Steps23", steps_2_3},
                                           ProgramText{"LegendPairtrial", legend_pairtrial},
                                           ProgramText{"StepsPairtrial", steps_pairtrial}),
                         [](const ::testing::TestParamInfo<ProgramText> &info) { return std::string(info.param.name); });

} // namespace
