// The stream switcher and the feed driven directly: which clip a selection plays, the position,
// the end of a clip, and the message for a clip that cannot be opened.
#include <malloc.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "earbench.h"
#include "harness.h"
#include "host.h"
#include "screen.h"

namespace {

enum { BLOCK = 1024 };

class Switcher : public ::testing::Test {
protected:
    TempFolder folder;
    short block[2 * BLOCK];

    void SetUp() override
    {
        for (int i = 0; i < BANK_SLOTS; i++) {
            rbank[i] = &RBANK[i];
            RBANK[i].file_name[0] = 0;
        }
        for (int i = 0; i < 6; i++)
            add_clip(i, 100 + i, 3000);
        for (int k = 0; k < 3; k++)
            add_clip(10 + k, 1000 + k, 3000);
        enc_num = 3;
        sounds_num = 1;
        test_sample = 0;
        test_candi = 1;
        test_align[0] = 0;
        test_align[1] = 2;
        test_align[2] = 1;
        play_raw_index_x = 0;
        play_raw_index_y = 1;
        is_stopping = 0;
        drain();
    }
    void TearDown() override { drain(); }

    void add_clip(int slot, int id, int frames)
    {
        std::string name = "clip" + std::to_string(slot) + ".raw";
        folder.write_clip(name, id, frames);
        snprintf(RBANK[slot].file_name, TEXT_SIZE, "%s", folder.file(name).c_str());
    }

    // Both slots empty and nothing left for the feed to close.
    void drain()
    {
        now_testing = -1;
        renew_fp();
        renew_fp();
        audioCallback(block, BLOCK, nullptr);
    }

    // The clip id of a fed block (0 for silence), checking it is one clip from `from` on.
    int feed(int from = 0)
    {
        audioCallback(block, BLOCK, nullptr);
        int id = block[0];
        for (int i = 0; i < BLOCK && id != 0; i++) {
            EXPECT_EQ(id, block[2 * i]) << "frame " << i;
            EXPECT_EQ(from + i, block[2 * i + 1]) << "frame " << i;
        }
        return id;
    }
};

struct SelectionCase {
    int now_testing, candi, x, stopping, id;
};

TEST_F(Switcher, SelectionDecidesTheClip)
{
    const SelectionCase cases[] = {
        {0, 1, 0, 0, 1000}, {1, 1, 0, 0, 1002}, {2, 1, 0, 0, 1000}, {2, 1, 1, 0, 1002}, {3, 1, 0, 0, 1002},
        {3, 1, 1, 0, 1000}, {1, 2, 0, 0, 1001}, {1, 0, 0, 0, 1000}, {2, 0, 1, 0, 1000}, {3, 0, 0, 0, 1000},
        {-1, 1, 0, 0, 0},   {-2, 1, 0, 0, 100}, {-3, 1, 0, 0, 101}, {-4, 1, 0, 0, 102}, {-5, 1, 0, 0, 103},
        {-6, 1, 0, 0, 104}, {-7, 1, 0, 0, 105}, {4, 1, 0, 0, 0},    {0, 1, 0, 1, 0},    {-2, 1, 0, 1, 0},
    };
    for (const SelectionCase &c : cases) {
        now_testing = c.now_testing;
        test_candi = c.candi;
        play_raw_index_x = c.x;
        play_raw_index_y = 1 - c.x;
        is_stopping = c.stopping;
        renew_fp();
        EXPECT_EQ(c.id, feed()) << "now_testing " << c.now_testing << " column " << c.candi << " x " << c.x
                                << " paused " << c.stopping;
        is_stopping = 0;
    }
}

TEST_F(Switcher, HandOverThroughTheIdleSlot)
{
    now_testing = 0;
    int before = fpi;
    renew_fp();
    EXPECT_EQ(1 - before, fpi);
    EXPECT_NE(nullptr, fp[fpi]);
    EXPECT_EQ(nullptr, fp[1 - fpi]);
    EXPECT_EQ(1000, feed());
    renew_fp();  // the same clip again, on a second stream, from its start
    EXPECT_EQ(before, fpi);
    EXPECT_NE(nullptr, fp[1 - fpi]);  // the first stays open until the next switch
    EXPECT_EQ(1000, feed(0));
    EXPECT_EQ(1000, feed(BLOCK));
}

TEST_F(Switcher, PositionCountsTheBytesFedAndEndsAtZero)
{
    EXPECT_EQ(0, play_position());
    now_testing = 1;
    renew_fp();
    EXPECT_EQ(0, play_position());
    EXPECT_EQ(1002, feed(0));
    EXPECT_EQ(4096, play_position());
    EXPECT_EQ(1002, feed(BLOCK));
    EXPECT_EQ(8192, play_position());
    renew_fp();  // a new stream reads from 0 again
    EXPECT_EQ(0, play_position());
    EXPECT_EQ(1002, feed(0));
    EXPECT_EQ(1002, feed(BLOCK));
    audioCallback(block, BLOCK, nullptr);  // frames 2048 to 2999, then silence: the clip ends
    EXPECT_EQ(1002, block[2 * 951]);
    EXPECT_EQ(0, block[2 * 952]);
    EXPECT_EQ(0, block[2 * 1023]);
    EXPECT_EQ(nullptr, fp[fpi]);
    EXPECT_EQ(0, play_position());
    EXPECT_EQ(0, feed());
}

TEST_F(Switcher, ClipShorterThanABlockEndsInTheFirstBlock)
{
    add_clip(5, 105, 10);
    now_testing = -7;
    renew_fp();
    audioCallback(block, BLOCK, nullptr);
    EXPECT_EQ(105, block[2 * 9]);
    EXPECT_EQ(9, block[2 * 9 + 1]);
    EXPECT_EQ(0, block[2 * 10]);
    EXPECT_EQ(nullptr, fp[fpi]);
}

TEST_F(Switcher, MissingClipSaysSoOncePerSwitchAndIsSilent)
{
    std::string missing = folder.file("missing.raw");
    snprintf(RBANK[10].file_name, TEXT_SIZE, "%s", missing.c_str());
    pspDebugScreenInit();
    now_testing = 0;
    renew_fp();
    EXPECT_EQ(0, feed());
    EXPECT_EQ(0, play_position());
    renew_fp();
    EXPECT_EQ(0, feed());
    char cells[SCREEN_ROWS][SCREEN_COLS];
    screen_snapshot(cells);
    std::string expected = missing + " Not Found.";
    expected.resize(SCREEN_COLS, ' ');
    EXPECT_EQ(expected, std::string(cells[0], SCREEN_COLS));
    EXPECT_EQ(expected, std::string(cells[1], SCREEN_COLS));
    EXPECT_EQ(std::string(SCREEN_COLS, ' '), std::string(cells[2], SCREEN_COLS));
}

// The feed runs on the audio thread and the loop once a frame: neither allocates (the stream's
// buffer comes with the switch). Sanitizers replace the allocator, and then this shows nothing.
TEST_F(Switcher, FeedAndLoopPassAllocateNothing)
{
    now_testing = 0;
    renew_fp();
    size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 2; i++)
        audioCallback(block, BLOCK, nullptr);
    EXPECT_EQ(before, mallinfo2().uordblks) << "the feed allocated";
    pspDebugScreenInit();
    for (int i = 0; i < 3; i++) {
        check_up_key();
        draw_status();
    }
    EXPECT_EQ(before, mallinfo2().uordblks) << "a pass of the loop allocated";
}

} // namespace
