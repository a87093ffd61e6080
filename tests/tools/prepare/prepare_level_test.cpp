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

// A limited master at full scale: the codecs overshoot and clip; the warning names the headroom
// that avoids it, and with that headroom nothing clips and every clip is lowered alike.
TEST(Level, HeadroomAvoidsTheClippingItIsAskedFor)
{
    TempFolder dir;
    prepare::Audio loud = drum_signal(6.0, 44100, 4.0);
    for (size_t i = 0; i < loud.frames(); i++) {
        loud.left[i] = (float)(0.999 * std::tanh(loud.left[i]));
        loud.right[i] = (float)(0.999 * std::tanh(loud.right[i]));
    }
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
    ASSERT_LT(headroom, 6);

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

} // namespace
