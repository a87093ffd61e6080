// Measuring a clip for the bank.
#include <gtest/gtest.h>

#include <string>

#include "earbench.h"
#include "harness.h"
#include "host.h"
#include "screen.h"

namespace {

// Copies the whole debug screen and returns row y as exactly SCREEN_COLS cells, trailing blanks
// included, so callers cut the prefix they compare.
std::string screen_row(int y)
{
    char cells[SCREEN_ROWS][SCREEN_COLS];
    screen_snapshot(cells);
    return std::string(cells[y], SCREEN_COLS);
}

// A frame is four bytes and any remainder is dropped: 3 bytes give 0 frames, 10 give 2, 176400
// give 44100; the clip starts with 123 frames so a stale count would fail.
TEST(InitRawCommon, FrameCountIsTheSizeInWholeFrames)
{
    TempFolder folder;
    struct {
        int bytes, frames;
    } sizes[] = {{0, 0}, {3, 0}, {4, 1}, {10, 2}, {176400, 44100}};
    for (auto size : sizes) {
        folder.write("clip.raw", std::string((size_t)size.bytes, 'x'));
        std::string path = folder.file("clip.raw");
        RawClip clip = {123, ""};
        EXPECT_EQ(0, init_raw_common(&clip, path.c_str()));
        EXPECT_EQ(size.frames, clip.frame_count) << size.bytes << " bytes";
        EXPECT_EQ(path, clip.file_name);
    }
}

TEST(InitRawCommon, MissingFileKeepsThePathAndIsReported)
{
    // Clears the screen so the "not found" message lands on row 0; a missing file returns 1, keeps
    // the path and leaves the frame count at 0.
    pspDebugScreenInit();
    RawClip clip = {0, ""};
    EXPECT_EQ(1, init_raw_common(&clip, "no/such/clip.raw"));
    EXPECT_STREQ("no/such/clip.raw", clip.file_name);
    EXPECT_EQ(0, clip.frame_count);
    EXPECT_EQ("File no/such/clip.raw not found.", screen_row(0).substr(0, 32));
}

} // namespace
