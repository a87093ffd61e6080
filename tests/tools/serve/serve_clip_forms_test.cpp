// The clips' travelling form: each sound's segments, FLAC streams that decode to exactly the bytes
// on disk, kept by browsers for good, and the manifest that tells the page how to put them together.
#include <gtest/gtest.h>

#include <FLAC/stream_decoder.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include "harness.h"
#include "serve_support.h"

namespace {

// The raw bytes (16-bit little-endian stereo) of one FLAC stream.
struct Decoded {
    // Points at the stream being decoded; at is how far read_in has handed it over.
    const std::string *in;
    size_t at = 0;
    std::string out;
    bool failed = false;
    // Taken from the frame headers, the last frame's values win.
    unsigned rate = 0, channels = 0, bits = 0;
};

// Hands the decoder up to *bytes of the stream from at, and reports the end once nothing is left.
FLAC__StreamDecoderReadStatus read_in(const FLAC__StreamDecoder *, FLAC__byte buffer[], size_t *bytes, void *data)
{
    Decoded &d = *(Decoded *)data;
    size_t n = std::min(*bytes, d.in->size() - d.at);
    memcpy(buffer, d.in->data() + d.at, n);
    d.at += n;
    *bytes = n;
    return n ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
}

// Writes the first two channels interleaved, each sample's low 16 bits little-endian, so the
// output has the layout of the raw clip: a sample of −2 becomes fe ff.
FLAC__StreamDecoderWriteStatus write_out(const FLAC__StreamDecoder *, const FLAC__Frame *frame,
                                         const FLAC__int32 *const channels[], void *data)
{
    Decoded &d = *(Decoded *)data;
    d.rate = frame->header.sample_rate;
    d.channels = frame->header.channels;
    d.bits = frame->header.bits_per_sample;
    for (unsigned i = 0; i < frame->header.blocksize; i++)
        for (unsigned c = 0; c < 2 && c < frame->header.channels; c++) {
            int v = channels[c][i];
            d.out += (char)(v & 0xff);
            d.out += (char)((v >> 8) & 0xff);
        }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// Any decoder error is only recorded here; decode_flac checks it after the whole stream.
void on_error(const FLAC__StreamDecoder *, FLAC__StreamDecoderErrorStatus, void *data)
{
    ((Decoded *)data)->failed = true;
}

std::string decode_flac(const std::string &stream)
{
    Decoded d;
    d.in = &stream;
    FLAC__StreamDecoder *decoder = FLAC__stream_decoder_new();
    // Only read, write and error callbacks are given, so the stream is read straight through with
    // no seeking.
    EXPECT_EQ(FLAC__stream_decoder_init_stream(decoder, read_in, nullptr, nullptr, nullptr, nullptr, write_out,
                                               nullptr, on_error, &d),
              FLAC__STREAM_DECODER_INIT_STATUS_OK);
    EXPECT_TRUE(FLAC__stream_decoder_process_until_end_of_stream(decoder));
    FLAC__stream_decoder_delete(decoder);
    EXPECT_FALSE(d.failed);
    // Only 44.1 kHz, stereo, 16-bit streams are accepted; the output is returned even when a check
    // fails.
    EXPECT_EQ(d.rate, 44100u);
    EXPECT_EQ(d.channels, 2u);
    EXPECT_EQ(d.bits, 16u);
    return d.out;
}

unsigned u32_at(const std::string &bytes, size_t at)
{
    unsigned v = 0;
    // Starts from the highest byte, so byte at+3 ends in the top bits: 10 00 00 00 gives 16.
    for (int i = 3; i >= 0; i--)
        v = (v << 8) | (unsigned char)bytes[at + i];
    return v;
}

std::string from_hex(const std::string &hex)
{
    std::string out;
    // Reads two hex digits at a time; a lone last digit is dropped and an empty string gives an
    // empty one.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
    return out;
}

// The manifest's groups, read with regular expressions: enough for the one shape the server writes.
struct Group {
    std::string name;
    // tail is hex of the bytes after the clip's last whole frame.
    std::vector<std::pair<std::string, std::string>> clips;  // path, tail
    // end is the frame where the segment stops; the next segment starts there.
    std::vector<std::pair<std::string, long long>> segments; // url, end
};

std::vector<Group> groups_of(const std::string &manifest)
{
    std::vector<Group> groups;
    size_t at = manifest.find("\"groups\":[");
    EXPECT_NE(at, std::string::npos) << manifest;
    // The lazy .*? stops each group's clips at the first "],\"segments\"", so groups cannot run
    // into one another; frame counts are matched but not kept.
    std::regex group_re("\\{\"name\":\"([^\"]*)\",\"frames\":\\d+,\"clips\":\\[(.*?)\\],\"segments\":\\[(.*?)\\]\\}");
    std::regex clip_re("\\{\"path\":\"([^\"]*)\",\"frames\":\\d+,\"tail\":\"([0-9a-f]*)\"\\}");
    std::regex segment_re("\\{\"url\":\"([^\"]*)\",\"end\":(\\d+)\\}");
    std::string rest = manifest.substr(at);
    for (std::sregex_iterator g(rest.begin(), rest.end(), group_re), end; g != end; ++g) {
        Group group;
        group.name = (*g)[1];
        std::string clips = (*g)[2], segments = (*g)[3];
        for (std::sregex_iterator c(clips.begin(), clips.end(), clip_re); c != end; ++c)
            group.clips.emplace_back((*c)[1], (*c)[2]);
        for (std::sregex_iterator s(segments.begin(), segments.end(), segment_re); s != end; ++s)
            group.segments.emplace_back((*s)[1], std::stoll((*s)[2]));
        groups.push_back(group);
    }
    return groups;
}

class ClipFormsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string log;
        make_test(folder.path(), log);
        // A clip with a byte pattern no predictor likes, longer than the first segments, and one
        // whose size is not a whole number of frames.
        std::string noise(4 * 44100 * 4 + 2, 0);
        unsigned seed = 7;
        for (char &c : noise)
            c = (char)((seed = seed * 1103515245 + 12345) >> 16);
        folder.write("chord_8bit.raw", noise);
    }
    TempFolder folder;
};

TEST_F(ClipFormsTest, EachSoundsSegmentsDecodeToTheBytesOnDisk)
{
    Server server(folder.path());
    ASSERT_GT(server.port(), 0) << server.out() << server.log();
    std::vector<Group> groups = groups_of(get(server.port(), "/api/test").body);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].name, "cues");
    EXPECT_EQ(groups[1].name, "chord");
    EXPECT_EQ(groups[2].name, "castanets");
    std::vector<std::string> chord = {"chord.raw", "chord_lp8k.raw", "chord_8bit.raw", "chord_narrow.raw"};
    ASSERT_EQ(groups[1].clips.size(), chord.size());
    for (size_t i = 0; i < chord.size(); i++)
        EXPECT_EQ(groups[1].clips[i].first, chord[i]);
    size_t compressed = 0, raw = 0;
    for (const Group &group : groups) {
        std::vector<std::string> bytes(group.clips.size());
        long long begin = 0;
        for (const auto &segment : group.segments) {
            // Short first, so that a sound starts early: half a second.
            if (begin == 0) {
                // 22050 frames is half a second at 44100 Hz.
                EXPECT_LE(segment.second, 22050) << group.name;
            }
            Reply reply = get(server.port(), "/" + segment.first);
            ASSERT_EQ(reply.status, 200) << segment.first;
            EXPECT_EQ(reply.header("cache-control"), "public, max-age=31536000, immutable");
            EXPECT_EQ(reply.header("cross-origin-resource-policy"), "same-origin");
            compressed += reply.body.size();
            size_t at = 0;
            for (size_t i = 0; i < group.clips.size(); i++) {
                ASSERT_LE(at + 4, reply.body.size());
                // A segment holds, for each clip in order, a 4-byte little-endian length and then
                // that many bytes of FLAC; a length of 0 means that clip has nothing in this
                // stretch.
                unsigned n = u32_at(reply.body, at);
                at += 4;
                ASSERT_LE(at + n, reply.body.size());
                std::string part = n ? decode_flac(reply.body.substr(at, n)) : "";
                // Frames in the whole clip, 4 bytes each.
                size_t whole = folder.read(group.clips[i].first).size() / 4;
                // Every clip's stretch is the same stretch of time, up to its own end.
                EXPECT_EQ(part.size(), 4 * (size_t)std::max(0LL, std::min<long long>(segment.second, whole) -
                                                                    std::min<long long>(begin, whole)))
                    << group.clips[i].first << " " << segment.first;
                bytes[i] += part;
                at += n;
            }
            // No bytes may follow the last clip's part.
            EXPECT_EQ(at, reply.body.size());
            begin = segment.second;
        }
        for (size_t i = 0; i < group.clips.size(); i++) {
            std::string disk = folder.read(group.clips[i].first);
            raw += disk.size();
            // For 705602 bytes the tail starts at 705600, so it is the two bytes no FLAC frame
            // carries.
            EXPECT_EQ(from_hex(group.clips[i].second), disk.substr(disk.size() / 4 * 4)) << group.clips[i].first;
            // The decoded segments followed by the tail must rebuild the file byte for byte.
            EXPECT_TRUE(bytes[i] + from_hex(group.clips[i].second) == disk) << group.clips[i].first;
        }
    }
    // Summed over every group, the segments must be smaller than the raw files.
    EXPECT_LT(compressed, raw);
}

TEST_F(ClipFormsTest, AnythingElseUnderClipsIsNotFound)
{
    Server server(folder.path());
    ASSERT_GT(server.port(), 0) << server.out() << server.log();
    std::vector<Group> groups = groups_of(get(server.port(), "/api/test").body);
    ASSERT_GE(groups.size(), 2u);
    std::string url = groups[1].segments.back().first;  // clips/G-K-TOKEN.flacs
    // The token is all after the last '-', extension included.
    std::string token = url.substr(url.rfind('-') + 1);
    // Each target changes one part of a real segment URL (the first field, the second, the token,
    // a leading zero, a trailing character), or is the bare directory or a path climbing out of
    // it; every one must be 404.
    for (const std::string &bad : std::vector<std::string>{"/clips/9-0-" + token, "/clips/1-99-" + token, "/clips/1-0-0000000000000000.flacs",
                                   "/clips/01-0-" + token, "/clips/1-0-" + token + "x", "/clips/", "/clips/../config.txt"}) {
        Reply reply = get(server.port(), bad);
        EXPECT_EQ(reply.status, 404) << bad;
    }
}

} // namespace

namespace {

// Only a name with exactly sixteen lowercase hex digits before its extension is cached for good;
// uppercase digits or fifteen of them get no-cache, as do the page and the plain name.
TEST(PageFilesTest, OnlyContentNamedFilesAreKeptForGood)
{
    TempFolder folder, assets;
    std::string log;
    make_test(folder.path(), log);
    assets.write("index.html", "<!doctype html>");
    assets.write("page.js", "1;");
    assets.write("page.0123456789abcdef.js", "2;");
    assets.write("page.0123456789ABCDEF.js", "3;");
    assets.write("page.0123456789abcde.js", "4;");
    Server server(folder.path(), {"--assets", assets.path()});
    ASSERT_GT(server.port(), 0) << server.out() << server.log();
    const struct {
        const char *target, *cache;
    } cases[] = {{"/", "no-cache"},
                 {"/app/page.js", "no-cache"},
                 {"/app/page.0123456789abcdef.js", "public, max-age=31536000, immutable"},
                 {"/app/page.0123456789ABCDEF.js", "no-cache"},
                 {"/app/page.0123456789abcde.js", "no-cache"}};
    for (const auto &c : cases) {
        Reply reply = get(server.port(), c.target);
        EXPECT_EQ(reply.status, 200) << c.target;
        EXPECT_EQ(reply.header("cache-control"), c.cache) << c.target;
    }
}

} // namespace
