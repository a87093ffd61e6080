// The hidden-reference layout the listener gets: seeded from the clock at start-up, drawn by the
// tester's rules, and drawn again after every saved log. Checked against a reference generator.
#include <gtest/gtest.h>

#include "fixture.h"

namespace {

eb::TestDef ten_encoders()
{
    eb::TestDef t;
    t.encoders.clear();
    for (int k = 0; k < 10; k++)
        t.encoders.push_back({k == 0 ? "orig" : "enc" + std::to_string(k), "_" + std::to_string(k)});
    t.sounds = {"s"};
    return t;
}

std::string encoder_line(const eb::Layout &l)
{
    std::string s = "tested encoders: ";
    for (size_t c = 1; c < l.align.size(); c++)
        s += "enc" + std::to_string(l.align[c]) + ",";
    return s + "\r";
}

std::string line_of(const std::string &log, const std::string &start)
{
    size_t at = log.find("\n" + start);
    return at == std::string::npos ? "" : log.substr(at + 1, log.find('\n', at + 1) - at - 1);
}

// Column order in two logs saved one after the other: the start-up layout, then the one drawn
// at the end of the first save from the same generator.
TEST(Layout, ColumnOrderOfStartUpAndNextLayoutFollowTheClock)
{
    for (long long clock : {1362479467LL, 1362479468LL, 1000000000LL, 0LL}) {
        TempFolder folder;
        eb::write_test(folder, ten_encoders());
        eb::Script s;
        s.press("start");
        s.press("start");
        RunResult r = eb::run_earbench(folder, s, clock);
        ASSERT_EQ(0, r.status) << r.err;
        eb::Draws draws((unsigned)clock);
        eb::Layout first = eb::draw_layout(draws, 10);
        eb::Layout second = eb::draw_layout(draws, 10);
        EXPECT_EQ(encoder_line(first), line_of(folder.read("demo_s_log1.txt"), "tested encoders:")) << clock;
        EXPECT_EQ(encoder_line(second), line_of(folder.read("demo_s_log2.txt"), "tested encoders:")) << clock;
    }
}

// In the home room X carries the candidate of a column exactly when the layout put it on X.
TEST(Layout, HiddenPairOfEveryColumnInTheHomeRoom)
{
    eb::TestDef t;
    t.encoders = {{"orig", "_0"}, {"a", "_1"}, {"b", "_2"}, {"c", "_3"}, {"d", "_4"}};
    t.sounds = {"s"};
    for (long long clock : {1362479467LL, 1234567890LL}) {
        TempFolder folder;
        eb::write_test(folder, t);
        eb::Script s;
        s.press("l");
        std::vector<int> cross, circle;
        for (int c = 1; c < 5; c++) {
            s.press("right");
            cross.push_back(s.press("cross"));
            s.idle(2);
            circle.push_back(s.press("circle"));
            s.idle(2);
        }
        RunResult r = eb::run_earbench(folder, s, clock);
        eb::Draws draws((unsigned)clock);
        eb::Layout l = eb::draw_layout(draws, 5);
        for (int c = 1; c < 5; c++) {
            int e = l.align[c];
            int x = l.nonref[e] == 0 ? eb::clip_id(0, e) : eb::clip_id(0, 0);
            int y = l.nonref[e] == 0 ? eb::clip_id(0, 0) : eb::clip_id(0, e);
            EXPECT_EQ((eb::Heard{x, 0}), eb::heard_at(r, eb::first_block_after(cross[c - 1]))) << "column " << c;
            EXPECT_EQ((eb::Heard{y, 0}), eb::heard_at(r, eb::first_block_after(circle[c - 1]))) << "column " << c;
        }
    }
}

} // namespace
