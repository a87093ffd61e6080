// earbench-prepare lines candidates up with their originals and measures them, end to end
// through the tool: files in, raw clips and the summary table out.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>

#include "harness.h"
#include "prepare_support.h"

namespace {

const int WAV_FLOAT = SF_FORMAT_WAV | SF_FORMAT_FLOAT;

std::string fixed_ms(long frames)
{
    char text[32];
    snprintf(text, sizeof text, "%.3f s", (double)frames / 44100);
    return text;
}

struct KnownCopy {
    const char *what;
    long delay;       // frames the candidate lags the original (negative: it starts early)
    double gain;      // candidate amplitude against the original, sign is polarity
    int format;
};

class KnownCopyTest : public ::testing::TestWithParam<KnownCopy> {};

// A copy made from the original is found exactly, and --match-level brings it back onto it. An
// early copy lacks the original's first frames: every clip is cut by them, so the copy's clip is
// the original's, edges and all.
TEST_P(KnownCopyTest, DelayPolarityAndGainFoundExactly)
{
    const KnownCopy &c = GetParam();
    TempFolder dir;
    prepare::Audio original = test_signal(3.0, 44100);
    write_audio(dir.file("song.wav"), original, WAV_FLOAT);
    write_audio(dir.file("copy.wav"), shifted(original, c.delay, c.gain), c.format);

    ToolResult r = run_tool({"--candidate", "copy=" + dir.file("copy.wav"), "--match-level", dir.file("out"),
                             dir.file("song.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    SummaryRow row = summary_row(r.out, "song", "copy");
    ASSERT_TRUE(row.found) << r.out;
    EXPECT_EQ(row.delay, c.delay) << r.out;
    EXPECT_EQ(row.inverted, c.gain < 0);
    EXPECT_NEAR(row.set_db, -20 * std::log10(std::fabs(c.gain)), 0.01);
    EXPECT_LE(std::fabs(row.level_lu), 0.05);
    EXPECT_EQ(row.clipped, 0);
    EXPECT_EQ(row.lacks, c.delay < 0 ? "start " + fixed_ms(-c.delay) : "-");

    std::vector<int16_t> a = read_clip(dir.file("out/song.raw")), b = read_clip(dir.file("out/song_copy.raw"));
    size_t cut = c.delay < 0 ? (size_t)-c.delay : 0;
    ASSERT_EQ(a.size(), 2 * (3 * 44100 - cut));
    ASSERT_EQ(b.size(), a.size());
    // the same to dither and rounding everywhere, the faded ends too
    int worst = 0;
    for (size_t i = 0; i < a.size(); i++)
        worst = std::max(worst, std::abs(a[i] - b[i]));
    EXPECT_LE(worst, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Copies, KnownCopyTest,
    ::testing::Values(KnownCopy{"late_quieter_inverted", 1234, -0.5, WAV_FLOAT},
                      KnownCopy{"early_louder", -321, 1.2, WAV_FLOAT},
                      KnownCopy{"seven_frames_flac_24bit", 7, 0.9441, SF_FORMAT_FLAC | SF_FORMAT_PCM_24}),
    [](const ::testing::TestParamInfo<KnownCopy> &info) { return std::string(info.param.what); });

// Real encoders: the decoded candidate sits on the original, so what is left is the codec's own
// error, far below the signal and far below what one frame off would leave.
TEST(EncoderRoundTrip, Mp3OpusAndVorbisAlignedWithSmallResidual)
{
    TempFolder dir;
    write_audio(dir.file("song.wav"), test_signal(4.0, 44100), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    ToolResult r = run_tool({"--encode", "mp3-128=mp3:128", "--encode", "opus-96=opus:96", "--encode",
                             "vorbis-q5=vorbis:5", dir.file("out"), dir.file("song.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<int16_t> original = read_clip(dir.file("out/song.raw"));
    for (const char *label : {"mp3-128", "opus-96", "vorbis-q5"}) {
        SCOPED_TRACE(label);
        SummaryRow row = summary_row(r.out, "song", label);
        ASSERT_TRUE(row.found) << r.out;
        EXPECT_FALSE(row.inverted);
        EXPECT_GT(row.correlation, 0.99);
        std::vector<int16_t> clip = read_clip(dir.file(std::string("out/song_") + label + ".raw"));
        ASSERT_EQ(clip.size(), original.size());
        // away from the ends, where the codecs fade in and out
        size_t from = 4410, to = original.size() / 2 - 4410;
        double aligned = residual_db(original, clip, from, to);
        EXPECT_LT(aligned, -15.0);
        EXPECT_LT(aligned, residual_db(original, clip, from, to, 1) - 6) << "a frame later fits as well";
        EXPECT_LT(aligned, residual_db(original, clip, from, to, -1) - 6) << "a frame earlier fits as well";
    }
    EXPECT_EQ(summary_row(r.out, "song", "mp3-128").delay, 1105) << "LAME's encoder delay plus the decoder's";
}

// A mono 48 kHz FLAC becomes a stereo 44,100 Hz clip of the same sound: both channels equal and
// the same waveform as the signal sampled at 44,100 Hz.
TEST(InputConversion, Mono48kHzBecomesStereo44100)
{
    TempFolder dir;
    write_audio(dir.file("voice.flac"), test_signal(2.0, 48000), SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1);
    ToolResult r = run_tool({"--encode", "mp3-192=mp3:192", "--start", "0.5", dir.file("out"),
                             dir.file("voice.flac")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<int16_t> clip = read_clip(dir.file("out/voice.raw"));
    ASSERT_EQ(clip.size(), 2u * 66150);  // 1.5 s
    std::vector<int16_t> expected(clip.size());
    for (size_t i = 0; i < clip.size() / 2; i++) {
        float l, r_;
        test_signal_at(0.5 + (double)i / 44100, 1, l, r_);
        expected[2 * i] = expected[2 * i + 1] = (int16_t)std::lround(l * 32768);
        ASSERT_EQ(clip[2 * i], clip[2 * i + 1]) << "frame " << i;
    }
    EXPECT_LT(residual_db(expected, clip, 441, clip.size() / 2 - 441), -60.0) << "away from the faded ends";
    EXPECT_TRUE(summary_row(r.out, "voice", "mp3-192").found) << r.out;
    // the ends: the signal under a raised-cosine fade of 5 ms (220.5 frames, 221 taken)
    const size_t frames = clip.size() / 2, fade = 221;
    std::vector<int16_t> faded = expected;
    for (size_t i = 0; i < fade; i++) {
        double gain = 0.5 - 0.5 * std::cos(M_PI * ((double)i + 0.5) / fade);
        for (size_t at : {2 * i, 2 * (frames - 1 - i)})
            faded[at] = faded[at + 1] = (int16_t)std::lround(expected[at] * gain);
    }
    EXPECT_LT(residual_db(faded, clip, 0, fade), -50.0) << "faded in";
    EXPECT_LT(residual_db(faded, clip, frames - fade, frames), -50.0) << "faded out";
    EXPECT_GT(residual_db(expected, clip, 0, fade), -20.0) << "not the signal unfaded";
}

// Without --length the excerpt is at most 30 s, and a note says so.
TEST(InputConversion, DefaultExcerptIsAtMost30Seconds)
{
    TempFolder dir;
    write_audio(dir.file("long.wav"), test_signal(31.0, 44100), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1);
    ToolResult r = run_tool({"--match-level", "--encode", "m=mp3:320", dir.file("out"), dir.file("long.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_clip(dir.file("out/long.raw")).size(), 2u * 30 * 44100);
    EXPECT_EQ(read_clip(dir.file("out/long_m.raw")).size(), 2u * 30 * 44100);
    EXPECT_NE(r.err.find("note: " + dir.file("long.wav") + ": the excerpt is its first 30 s from --start; --length "
                         "sets another"),
              std::string::npos)
        << r.err;
}

// Samples past full scale are clipped, counted in the summary and warned about.
TEST(InputConversion, OverFullScaleIsClippedAndCounted)
{
    TempFolder dir;
    prepare::Audio loud = shifted(test_signal(1.0, 44100), 0, 8.0);
    long over = 0, near = 0;
    for (size_t i = 0; i < loud.frames(); i++)
        for (float v : {loud.left[i], loud.right[i]}) {
            over += i >= 221 && i + 221 < loud.frames() && std::fabs(v) > 1.0001f;  // not in the faded ends
            near += std::fabs(v) > 0.9999f;
        }
    ASSERT_GT(over, 100);
    write_audio(dir.file("loud.wav"), loud, WAV_FLOAT);
    ToolResult r = run_tool({"--encode", "m=mp3:128", dir.file("out"), dir.file("loud.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    SummaryRow row = summary_row(r.out, "loud", "original");
    EXPECT_GE(row.clipped, over);
    EXPECT_LE(row.clipped, near);
    EXPECT_NE(r.err.find("samples clipped at 16-bit full scale"), std::string::npos) << r.err;
}

struct Coverage {
    const char *what;
    long delay;                      // of the candidate file against the original, frames
    double keep;                     // seconds of the candidate file kept; 0 for all
    std::vector<std::string> options;
    const char *refusal;             // part of the one line; "" when it is taken
    const char *lacks;               // the summary's lacks column when taken
    long frames;                     // the clips' length when taken
};

class CoverageTest : public ::testing::TestWithParam<Coverage> {};

// The search reaches 10 s either way wherever the excerpt lies. A candidate that lacks part of
// the excerpt has every clip of its sound cut by that, up to 0.5 s, and the summary says what it
// lacks; one that lacks more is refused as a partial match, saying which part it covers.
TEST_P(CoverageTest, FoundEitherWayAndEveryClipCutToWhatAllCover)
{
    const Coverage &c = GetParam();
    TempFolder dir;
    prepare::Audio original = test_signal(16.0, 44100);
    write_audio(dir.file("song.wav"), original, WAV_FLOAT);
    // a late copy begins with silence, an early one lacks the original's start
    prepare::Audio copy = shifted(original, c.delay, 1.0);
    if (c.keep > 0)
        copy.resize((size_t)(c.keep * 44100));
    write_audio(dir.file("copy.wav"), copy, WAV_FLOAT);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--candidate", "copy=" + dir.file("copy.wav"), dir.file("out"), dir.file("song.wav")});
    ToolResult r = run_tool(args);
    if (*c.refusal) {
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(dir.exists("out"));
        return;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    SummaryRow row = summary_row(r.out, "song", "copy");
    EXPECT_EQ(row.delay, c.delay) << r.out;
    EXPECT_EQ(row.lacks, c.lacks) << r.out;
    EXPECT_EQ(run_tool({"--check", dir.file("out")}).status, 0) << "a cut folder is one the tester runs";
    std::vector<int16_t> a = read_clip(dir.file("out/song.raw")), b = read_clip(dir.file("out/song_copy.raw"));
    EXPECT_EQ(a.size(), 2 * (size_t)c.frames);
    ASSERT_EQ(b.size(), a.size());
    int worst = 0;
    for (size_t i = 0; i < a.size(); i++)
        worst = std::max(worst, std::abs(a[i] - b[i]));
    EXPECT_LE(worst, 2) << "the copy's clip is the original's, its ends too";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CoverageTest,
    ::testing::Values(
        Coverage{"nine_seconds_late", 9 * 44100, 0, {"--length", "3"}, "", "-", 3 * 44100},
        Coverage{"nine_seconds_early", -9 * 44100, 0, {"--start", "12", "--length", "3"}, "", "-", 3 * 44100},
        Coverage{"two_seconds_early_at_start_0", -2 * 44100, 0, {"--length", "6"},
                 "song.wav (correlation 1.00) but covers only 2.00 s to 6.00 s of the 6.00 s excerpt; every clip "
                 "would be cut to that, and at most 0.5 s may go: move the excerpt or shorten it",
                 "", 0},
        Coverage{"twelve_seconds_late", 12 * 44100, 0, {"--length", "3"}, "copy.wav: does not match", "", 0},
        Coverage{"half_a_second_early_cut", -22050, 0, {"--length", "6"}, "", "start 0.500 s", 242550},
        Coverage{"missing_end_refused", 0, 15.4, {"--start", "10"}, "covers only 0.00 s to 5.40 s of the 6.00 s", "",
                 0},
        Coverage{"missing_end_cut", 0, 15.7, {"--start", "10"}, "", "end 0.300 s", 692370 - 441000},
        Coverage{"few_milliseconds_cut", 0, 15.995, {"--start", "10"}, "", "end 0.005 s", 705379 - 441000}),
    [](const ::testing::TestParamInfo<Coverage> &info) { return std::string(info.param.what); });

} // namespace
