// earbench-prepare gives no clip an edge of its own, and finds the true lag of a candidate also
// in music that repeats. End to end: Debian's real encoders and decoders make the candidates,
// whose output is then made to start and end early or late, as other decoders' does.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "harness.h"
#include "prepare_support.h"

namespace {

const int WAV16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
const int RATE = 44100;

// The program's path on PATH, "" when it is not installed.
std::string installed(const std::string &tool)
{
    const char *path = getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    for (size_t from = 0; from <= folders.size();) {
        size_t to = folders.find(':', from);
        std::string candidate = folders.substr(from, to == std::string::npos ? std::string::npos : to - from) + "/" + tool;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        from = to == std::string::npos ? folders.size() + 1 : to + 1;
    }
    return "";
}

void run_quietly(std::vector<std::string> argv)
{
    TempFolder scratch;
    argv[0] = installed(argv[0]);
    int status = wait_status(start_captured(argv, scratch.file("out"), scratch.file("err")));
    ASSERT_EQ(status, 0) << argv[0] << ": " << scratch.read("err");
}

prepare::Audio read_audio(const std::string &path)
{
    prepare::Audio audio;
    std::string error;
    EXPECT_TRUE(prepare::read_file(path, 0, -1, audio, error)) << path << ": " << error;
    return audio;
}

// A decoder's output that starts `start` frames late (negative: early, its first frames missing)
// and ends `end` frames late (negative: early); what a late decoder adds is silence.
prepare::Audio offset(prepare::Audio audio, long start, long end)
{
    long frames = (long)audio.frames();
    prepare::Audio out = shifted(audio, start, 1.0);
    out.resize((size_t)std::max(0L, frames + start + end));
    return out;
}

// The level in dBFS of 1 ms windows over the first and the last 20 ms of a clip.
std::vector<double> edge_envelope(const std::vector<int16_t> &clip)
{
    const size_t WINDOW = RATE / 1000, WINDOWS = 20, frames = clip.size() / 2;
    std::vector<double> levels;
    for (size_t from : {(size_t)0, frames - WINDOW * WINDOWS})
        for (size_t w = 0; w < WINDOWS; w++) {
            double energy = 0;
            for (size_t i = from + w * WINDOW; i < from + (w + 1) * WINDOW; i++)
                energy += (double)clip[2 * i] * clip[2 * i] + (double)clip[2 * i + 1] * clip[2 * i + 1];
            levels.push_back(10 * std::log10(energy / (2.0 * WINDOW) / (32768.0 * 32768.0) + 1e-30));
        }
    return levels;
}

struct Decoder {
    const char *label;
    const char *codec;  // the real codec's decoded file it starts from
    long start, end;    // frames late (negative: early) at its start and its end
};

// Nine decoders whose outputs start early (one frame, as opusdec's was seen to, to 200 ms), late,
// end early (to 250 ms) and late. Every clip of the sound is cut to what all of them cover and
// faded alike: in the first and the last 20 ms no clip's envelope (1 ms windows) differs from the
// original's by more than 1 dB where the original is above -80 dBFS, and each sits at its lag.
TEST(Edges, NoClipHasAnEdgeOfItsOwnWhereverDecodersStartAndEnd)
{
    for (const char *tool : {"opusenc", "opusdec", "lame", "oggenc", "oggdec", "flac"})
        if (installed(tool).empty())
            GTEST_SKIP() << "no " << tool << " (tools/packages/prepare.txt installs it)";
    TempFolder dir;
    write_audio(dir.file("song.wav"), test_signal(4.0, RATE), WAV16);
    run_quietly({"opusenc", "--quiet", "--bitrate", "160", dir.file("song.wav"), dir.file("song.opus")});
    run_quietly({"opusdec", "--quiet", "--rate", "44100", dir.file("song.opus"), dir.file("opus.wav")});
    run_quietly({"lame", "--quiet", "-b", "320", dir.file("song.wav"), dir.file("song.mp3")});
    run_quietly({"lame", "--quiet", "--decode", dir.file("song.mp3"), dir.file("mp3.wav")});
    run_quietly({"oggenc", "--quiet", "-q", "8", dir.file("song.wav"), "-o", dir.file("song.ogg")});
    run_quietly({"oggdec", "--quiet", dir.file("song.ogg"), "-o", dir.file("vorbis.wav")});
    run_quietly({"flac", "--silent", dir.file("song.wav"), "-o", dir.file("song.flac")});
    run_quietly({"flac", "--silent", "-d", dir.file("song.flac"), "-o", dir.file("flac.wav")});

    const std::vector<Decoder> decoders = {
        {"opus-1-early", "opus", -1, 0},           {"opus-late", "opus", 312, 0},
        {"mp3-ends-early", "mp3", 0, -1024},       {"mp3-ends-late", "mp3", 0, RATE * 3 / 10},
        {"vorbis-200ms-early", "vorbis", -8820, 0}, {"vorbis-ends-250ms-early", "vorbis", 0, -11025},
        {"flac-early-ends-late", "flac", -441, 960}, {"flac-late-ends-early", "flac", 4410, -2205},
        {"flac-few-frames", "flac", -3, -5}};
    std::vector<std::string> args;
    for (const Decoder &d : decoders) {
        write_audio(dir.file(std::string(d.label) + ".wav"),
                    offset(read_audio(dir.file(std::string(d.codec) + ".wav")), d.start, d.end), WAV16);
        args.insert(args.end(), {"--candidate", std::string(d.label) + "=" + dir.file(std::string(d.label) + ".wav")});
    }
    args.insert(args.end(), {dir.file("out"), dir.file("song.wav")});
    ToolResult r = run_tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("song: every clip 3.550 s of the 4.000 s excerpt, cut 0.200 s at the start "
                         "(vorbis-200ms-early lacks it) and 0.250 s at the end (vorbis-ends-250ms-early lacks it)"),
              std::string::npos)
        << r.out;

    std::vector<int16_t> original = read_clip(dir.file("out/song.raw"));
    ASSERT_EQ(original.size(), 2u * (4 * RATE - 8820 - 11025));
    std::vector<double> expected = edge_envelope(original);
    for (size_t k = 0; k < decoders.size(); k++) {
        const Decoder &d = decoders[k];
        SCOPED_TRACE(d.label);
        SummaryRow row = summary_row(r.out, "song", d.label);
        EXPECT_EQ(row.delay, d.start) << r.out;
        std::vector<int16_t> clip = read_clip(dir.file("out/song_" + std::string(d.label) + ".raw"));
        ASSERT_EQ(clip.size(), original.size());
        std::vector<double> envelope = edge_envelope(clip);
        for (size_t w = 0; w < expected.size(); w++) {
            if (expected[w] > -80) {
                EXPECT_NEAR(envelope[w], expected[w], 1.0)
                    << (w < 20 ? "start" : "end") << ", the 1 ms window from " << w % 20 << " ms";
            }
        }
    }
}

// A loop of 200 ms repeated exactly under a part that does not repeat, as in loop-based music.
prepare::Audio repeating_music(double seconds)
{
    prepare::Audio loop = test_signal(0.2, RATE, 7), bed = test_signal(seconds, RATE, 8), music;
    music.resize((size_t)std::lround(seconds * RATE));
    for (size_t i = 0; i < music.frames(); i++) {
        music.left[i] = loop.left[i % loop.frames()] + 0.18f * bed.left[i];
        music.right[i] = loop.right[i % loop.frames()] + 0.18f * bed.right[i];
    }
    return music;
}

// A candidate that is the same audio but ends 200 ms, one period, before the excerpt does: a lag
// one period off covers more of the excerpt and has the larger raw correlation, but the true
// lag matches exactly over what it covers, and it is taken; the lag a period away, nearly as
// good, is warned about. Through a real encoder too.
TEST(RepeatingMusic, TrueLagTakenAndTheLagAPeriodAwayWarnedAbout)
{
    TempFolder dir;
    prepare::Audio music = repeating_music(4.0);
    write_audio(dir.file("loop.wav"), music, WAV16);
    music.resize((size_t)(3.3 * RATE));
    write_audio(dir.file("short.wav"), music, WAV16);
    ToolResult r = run_tool({"--start", "0.5", "--length", "3", "--candidate", "short=" + dir.file("short.wav"),
                             "--encode", "opus=opus:128", dir.file("out"), dir.file("loop.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    SummaryRow row = summary_row(r.out, "loop", "short");
    EXPECT_EQ(row.delay, 0) << r.out;
    EXPECT_GE(row.correlation, 0.9995) << r.out;
    EXPECT_EQ(row.lacks, "end 0.200 s") << r.out;
    const std::string warning = "warning: short of loop: a lag ";
    size_t at = r.err.find(warning);
    ASSERT_NE(at, std::string::npos) << r.err;
    long apart = std::stol(r.err.substr(at + warning.size()));
    EXPECT_TRUE(apart > 0 && apart % 8820 == 0) << "whole periods apart: " << r.err;
    EXPECT_EQ(summary_row(r.out, "loop", "opus").delay, 0) << r.out;

    std::vector<int16_t> a = read_clip(dir.file("out/loop.raw")), b = read_clip(dir.file("out/loop_short.raw"));
    ASSERT_EQ(a.size(), 2u * (size_t)std::lround(2.8 * RATE));
    ASSERT_EQ(b.size(), a.size());
    EXPECT_LT(residual_db(a, b, 0, a.size() / 2), -70.0) << "the candidate's clip is the original's";
}

} // namespace
