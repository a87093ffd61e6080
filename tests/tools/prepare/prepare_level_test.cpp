// earbench-prepare's level check: loudness (BS.1770) of what is written, never a waveform
// match, through real encoders that keep only part of a drum kit's waveform.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>

#include "harness.h"
#include "prepare_support.h"

namespace {

const int WAV_FLOAT = SF_FORMAT_WAV | SF_FORMAT_FLOAT;

// Opus at 32 kbit/s and Vorbis at q2 match a drum kit's waveform poorly (noise filling, band
// folding) but keep its loudness: no level warning, loudness equal within 0.1 LU.
TEST(Level, CodedDrumsKeepTheirLoudnessWithoutWarning)
{
    TempFolder dir;
    write_audio(dir.file("drums.wav"), drum_signal(6.0, 44100, 0.5), WAV_FLOAT);
    ToolResult r = run_tool({"--encode", "opus-32=opus:32", "--encode", "vorbis-q2=vorbis:2", dir.file("out"),
                             dir.file("drums.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    for (const char *label : {"opus-32", "vorbis-q2"}) {
        SCOPED_TRACE(label);
        SummaryRow row = summary_row(r.out, "drums", label);
        ASSERT_TRUE(row.found) << r.out;
        EXPECT_LT(row.correlation, 0.99) << "the waveform is kept only in part";
        EXPECT_LE(std::fabs(row.level_lu), 0.1) << r.out;
        EXPECT_TRUE(std::isnan(row.set_db));
    }
}

// A copy 1.5 dB down is warned about; --match-level brings it and every encoder's output (LAME's
// too) to the original's loudness within 0.05 LU and says by how much, per candidate.
TEST(Level, MatchLevelBringsEachCandidateWithin005LU)
{
    TempFolder dir;
    prepare::Audio drums = drum_signal(6.0, 44100, 0.5);
    write_audio(dir.file("drums.wav"), drums, WAV_FLOAT);
    write_audio(dir.file("quiet.wav"), shifted(drums, 0, std::pow(10.0, -1.5 / 20)), WAV_FLOAT);
    ToolResult warned = run_tool({"--candidate", "quiet=" + dir.file("quiet.wav"), dir.file("warned"),
                                  dir.file("drums.wav")});
    ASSERT_EQ(warned.status, 0) << warned.err;
    EXPECT_NE(warned.err.find("warning: quiet of drums is 1.50 LU quieter than the original"), std::string::npos)
        << warned.err;
    EXPECT_NEAR(summary_row(warned.out, "drums", "quiet").level_lu, -1.5, 0.02) << warned.out;

    ToolResult r = run_tool({"--match-level", "--candidate", "quiet=" + dir.file("quiet.wav"), "--encode",
                             "opus-32=opus:32", "--encode", "vorbis-q2=vorbis:2", "--encode", "mp3-128=mp3:128",
                             dir.file("out"), dir.file("drums.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    for (const char *label : {"quiet", "opus-32", "vorbis-q2", "mp3-128"}) {
        SCOPED_TRACE(label);
        SummaryRow row = summary_row(r.out, "drums", label);
        ASSERT_TRUE(row.found) << r.out;
        EXPECT_LE(std::fabs(row.level_lu), 0.05) << r.out;
        EXPECT_FALSE(std::isnan(row.set_db)) << "the gain set is shown";
    }
    EXPECT_NEAR(summary_row(r.out, "drums", "quiet").set_db, 1.5, 0.02) << r.out;
    EXPECT_EQ(run_tool({"--check", dir.file("out")}).status, 0);
    EXPECT_LE(std::fabs(summary_row(r.out, "drums", "opus-32").set_db), 0.2) << "no waveform-match gain" << r.out;
}

// A limited master just under full scale, as loud as drums get.
prepare::Audio limited_master(double seconds)
{
    prepare::Audio loud = drum_signal(seconds, 44100, 4.0);
    for (size_t i = 0; i < loud.frames(); i++) {
        loud.left[i] = (float)(0.999 * std::tanh(loud.left[i]));
        loud.right[i] = (float)(0.999 * std::tanh(loud.right[i]));
    }
    return loud;
}

// The headroom a sound's line of the summary says its clips were lowered by.
double lowered_by(const std::string &out, const std::string &sound)
{
    size_t line = out.find("\n" + sound + ": every clip ");
    size_t at = out.find("lowered by ", line);
    if (line == std::string::npos || at == std::string::npos || at > out.find('\n', line + 1))
        return NAN;
    return std::stod(out.substr(at + 11));
}

// A limited master at full scale: the codecs overshoot and clip; the warning names the headroom
// that avoids it, and with that headroom nothing clips and every clip is lowered alike.
TEST(Level, HeadroomAvoidsTheClippingItIsAskedFor)
{
    TempFolder dir;
    prepare::Audio loud = limited_master(6.0);
    write_audio(dir.file("loud.wav"), loud, WAV_FLOAT);
    write_audio(dir.file("copy.wav"), loud, WAV_FLOAT);
    std::vector<std::string> args = {"--encode", "opus-32=opus:32", "--encode", "vorbis-q2=vorbis:2", "--candidate",
                                     "copy=" + dir.file("copy.wav")};
    std::vector<std::string> first = args;
    first.insert(first.end(), {dir.file("clipped"), dir.file("loud.wav")});
    ToolResult r = run_tool(first);
    ASSERT_EQ(r.status, 0) << r.err;
    SummaryRow opus = summary_row(r.out, "loud", "opus-32");
    ASSERT_GT(opus.clipped, 0) << r.out;
    size_t at = r.err.find("warning: opus-32 of loud: " + std::to_string(opus.clipped) +
                           " samples clipped at 16-bit full scale; --headroom ");
    ASSERT_NE(at, std::string::npos) << r.err;
    double headroom = 0;
    // the largest headroom any warning asks for
    for (size_t p = r.err.find("--headroom "); p != std::string::npos; p = r.err.find("--headroom ", p + 1))
        headroom = std::max(headroom, std::stod(r.err.substr(p + 11)));
    ASSERT_GT(headroom, 0);
    ASSERT_LT(headroom, 12) << r.err;

    std::vector<std::string> second = args;
    second.insert(second.end(), {"--headroom", std::to_string(headroom), dir.file("lowered"), dir.file("loud.wav")});
    ToolResult h = run_tool(second);
    ASSERT_EQ(h.status, 0) << h.err;
    EXPECT_EQ(h.err.find("clipped"), std::string::npos) << h.err;
    for (const char *label : {"original", "opus-32", "vorbis-q2", "copy"})
        EXPECT_EQ(summary_row(h.out, "loud", label).clipped, 0) << label << "\n" << h.out;
    double before = std::stod(summary_row(r.out, "loud", "copy").lufs),
           after = std::stod(summary_row(h.out, "loud", "copy").lufs);
    EXPECT_NEAR(before - after, headroom, 0.15);
    EXPECT_LE(std::fabs(summary_row(h.out, "loud", "copy").level_lu), 0.02) << "lowered as the original";
}

// --headroom auto: one run, no clip clipping, with the least headroom that does it (0.05 dB
// less clips), the same for the original and every candidate, so that their loudness relation
// stays; the summary says what it chose and what the encoders were fed.
TEST(Level, HeadroomAutoLeavesNoClipClippingInOneRun)
{
    TempFolder dir;
    prepare::Audio loud = limited_master(4.0);
    write_audio(dir.file("loud.wav"), loud, WAV_FLOAT);
    write_audio(dir.file("copy.wav"), shifted(loud, 0, std::pow(10.0, -0.5 / 20)), WAV_FLOAT);
    auto run = [&](const std::string &headroom, const std::string &out) {
        return run_tool({"--encode", "opus-32=opus:32", "--encode", "vorbis-q2=vorbis:2", "--candidate",
                         "copy=" + dir.file("copy.wav"), "--match-level", "--headroom", headroom, dir.file(out),
                         dir.file("loud.wav")});
    };
    ToolResult r = run("auto", "auto");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("clipped"), std::string::npos) << r.err;
    for (const char *label : {"original", "opus-32", "vorbis-q2", "copy"}) {
        SummaryRow row = summary_row(r.out, "loud", label);
        EXPECT_EQ(row.clipped, 0) << label << "\n" << r.out;
        if (std::string(label) != "original") {
            EXPECT_LE(std::fabs(row.level_lu), 0.05) << label << "\n" << r.out;
        }
    }
    double chosen = lowered_by(r.out, "loud");
    ASSERT_GT(chosen, 0.5) << r.out;
    EXPECT_NE(r.out.find("(--headroom auto: the least for this sound)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--encode: each encoder was fed the original's whole excerpt as read, in floats at 44,100 "
                         "Hz, not lowered;"),
              std::string::npos)
        << r.out;
    EXPECT_NEAR(summary_row(r.out, "loud", "copy").set_db, 0.5, 0.02) << "matched before it was lowered";

    char less[32];
    snprintf(less, sizeof less, "%.2f", chosen - 0.05);
    ToolResult l = run(less, "less");
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_NE(l.err.find("samples clipped at 16-bit full scale"), std::string::npos) << "not the least: " << less;
    EXPECT_NEAR(std::stod(summary_row(l.out, "loud", "original").lufs) - std::stod(summary_row(r.out, "loud", "original").lufs),
                0.05, 0.1);
}

// auto:test lowers every sound by the one headroom its loudest clip needs; auto, by sound, leaves
// a quiet sound as it is.
TEST(Level, HeadroomAutoForTheTestOrEachSound)
{
    TempFolder dir;
    write_audio(dir.file("loud.wav"), limited_master(2.0), WAV_FLOAT);
    write_audio(dir.file("quiet.wav"), drum_signal(2.0, 44100, 0.3), WAV_FLOAT);
    auto run = [&](const std::string &headroom) {
        return run_tool({"--encode", "opus-32=opus:32", "--headroom", headroom, dir.file(headroom),
                         dir.file("loud.wav"), dir.file("quiet.wav")});
    };
    ToolResult sound = run("auto"), test = run("auto:test");
    ASSERT_EQ(sound.status, 0) << sound.err;
    ASSERT_EQ(test.status, 0) << test.err;
    EXPECT_GT(lowered_by(sound.out, "loud"), 0.5) << sound.out;
    EXPECT_EQ(lowered_by(sound.out, "quiet"), 0) << sound.out;
    EXPECT_EQ(lowered_by(test.out, "loud"), lowered_by(sound.out, "loud")) << test.out;
    EXPECT_EQ(lowered_by(test.out, "quiet"), lowered_by(sound.out, "loud")) << test.out;
    EXPECT_NE(test.out.find("(--headroom auto:test: the least for the test)"), std::string::npos) << test.out;
    for (const ToolResult *r : {&sound, &test})
        EXPECT_EQ(r->err.find("clipped"), std::string::npos) << r->err;
}

// Input clipped before it came (runs of full-scale samples in a 16-bit original, and in a decoded
// candidate) is said, with how many runs and where, though nothing here can mend it.
TEST(Level, InputClippedBeforeItCameIsSaid)
{
    TempFolder dir;
    prepare::Audio music = test_signal(3.0, 44100);
    prepare::Audio hard = shifted(music, 0, 6.0);
    for (size_t i = 0; i < hard.frames(); i++) {
        hard.left[i] = std::max(-1.0f, std::min(1.0f, hard.left[i]));
        hard.right[i] = std::max(-1.0f, std::min(1.0f, hard.right[i]));
    }
    write_audio(dir.file("clean.wav"), music, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    write_audio(dir.file("clean.dec.wav"), hard, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    write_audio(dir.file("hard.wav"), hard, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    write_audio(dir.file("hard.dec.wav"), hard, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    ToolResult r = run_tool({"--start", "1", "--candidate", "dec=" + dir.file("{name}.dec.wav"), dir.file("out"),
                             dir.file("clean.wav"), dir.file("hard.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string file : {"hard.wav", "hard.dec.wav", "clean.dec.wav"}) {
        std::string said = "warning: " + dir.file(file) + ": already clipped before earbench-prepare: ";
        size_t at = r.err.find(said);
        ASSERT_NE(at, std::string::npos) << file << "\n" << r.err;
        EXPECT_GT(std::stol(r.err.substr(at + said.size())), 10) << r.err;
        EXPECT_NE(r.err.find("of 3 or more samples at full scale in the excerpt, from 1.", at), std::string::npos)
            << "where, from --start on: " << r.err;
    }
    EXPECT_EQ(r.err.find(dir.file("clean.wav") + ": already"), std::string::npos) << r.err;
}

} // namespace
