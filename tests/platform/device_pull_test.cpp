// Real-time audio as the sound device sees it: the test is the device and pulls the mix. A channel's
// block is filled only when the device needs it, on the channel's feeder thread, and a new fill
// function is heard from the very next pull.
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "audio.h"
#include "backend.h"
#include "host.h"

namespace {

bool yes() { return true; }
void nothing() {}
unsigned no_buttons() { return 0; }

// Real time with a sound device that is the test itself.
bool no_screenshot(const char *) { return false; }
const Backend test_device = {"test", false, yes, yes, nothing, nothing, no_buttons, yes, no_screenshot, nothing};

std::atomic<int> fills[2];
std::atomic<int> fills_on_caller{0};
pthread_t caller;

// Channel c's block k: left = 100 × (c + 1) + k on every frame, right = frame within the block.
template <int C>
void fill_numbered(void *buf, unsigned int reqn, void *)
{
    int block = fills[C]++;
    if (pthread_equal(pthread_self(), caller))
        fills_on_caller++;
    short *samples = (short *)buf;
    for (unsigned i = 0; i < reqn; i++) {
        samples[2 * i] = (short)(100 * (C + 1) + block);
        samples[2 * i + 1] = (short)i;
    }
}

void fill_constant(void *buf, unsigned int reqn, void *)
{
    short *samples = (short *)buf;
    for (unsigned i = 0; i < 2 * reqn; i++)
        samples[i] = 7;
}

std::vector<short> pull(int frames)
{
    std::vector<short> out((size_t)frames * 2);
    audio_mix_pull(out.data(), frames);
    return out;
}

TEST(DevicePull, FillsABlockOnlyWhenTheDeviceNeedsItAndSwitchesAtTheNextPull)
{
    caller = pthread_self();
    host_options.backend = &test_device;
    ASSERT_EQ(0, pspAudioInit());

    pspAudioSetChannelCallback(0, fill_numbered<0>, nullptr);
    EXPECT_EQ(0, fills[0].load()) << "nothing is filled ahead of the device";

    // Four pulls of 256 frames take one block; the fifth needs the next.
    for (int p = 0; p < 4; p++) {
        std::vector<short> out = pull(256);
        EXPECT_EQ(1, fills[0].load()) << "pull " << p;
        EXPECT_EQ(100, out[0]) << "pull " << p;
        EXPECT_EQ(256 * p, out[1]) << "pull " << p;
        EXPECT_EQ(256 * p + 255, out[2 * 255 + 1]) << "pull " << p;
    }
    std::vector<short> out = pull(256);
    EXPECT_EQ(2, fills[0].load());
    EXPECT_EQ(101, out[0]);
    EXPECT_EQ(0, out[1]);

    // A pull across a block's end takes the rest of one block and the start of the next.
    pull(512);
    out = pull(512);
    EXPECT_EQ(3, fills[0].load());
    EXPECT_EQ(101, out[0]);
    EXPECT_EQ(768, out[1]);
    EXPECT_EQ(102, out[2 * 256]);
    EXPECT_EQ(0, out[2 * 256 + 1]);

    // Channel 1 joins: the mix is the sum, and only the channel that runs dry is filled again.
    pspAudioSetChannelCallback(1, fill_numbered<1>, nullptr);
    out = pull(256);
    EXPECT_EQ(3, fills[0].load());
    EXPECT_EQ(1, fills[1].load());
    EXPECT_EQ(102 + 200, out[0]);
    EXPECT_EQ(256 + 0, out[1]);

    // A new fill function on channel 0 is heard from the next pull on, from its first frame.
    pspAudioSetChannelCallback(0, fill_constant, nullptr);
    out = pull(256);
    EXPECT_EQ(7 + 200, out[0]);
    EXPECT_EQ(7 + 256, out[1]);
    EXPECT_EQ(1, fills[1].load());

    // No fill function: silence from that channel, without waiting for anything.
    pspAudioSetChannelCallback(0, nullptr, nullptr);
    pspAudioSetChannelCallback(1, nullptr, nullptr);
    out = pull(256);
    EXPECT_EQ(0, out[0]);
    EXPECT_EQ(0, out[1]);
    EXPECT_EQ(0, audio_underruns());
    EXPECT_EQ(0, fills_on_caller.load()) << "fills run on the feeders, never on the device's thread";
}

} // namespace
