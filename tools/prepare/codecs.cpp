/*
 * Parses CODEC:SETTING text into an Encoding, encodes stereo float audio with LAME, libopusenc or
 * libvorbisenc into complete file bytes, and for a round trip decodes those bytes again with
 * read_memory and resamples the result to the input's rate. Each encoder consumes the input in
 * CHUNK-frame blocks and reports progress after each block as frames done over total frames.
 * encode clears the byte string first, and the encoders only ever append to it.
 */
#include "codecs.h"

#include <lame/lame.h>
#include <ogg/ogg.h>
#include <opus/opusenc.h>
#include <vorbis/vorbisenc.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace prepare {

namespace {

// The constant bit rates parse_encoding accepts for MP3, in kbit/s.
const int MP3_RATES[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
const size_t CHUNK = 4096;

bool parse_number(const std::string &text, double &value)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    value = strtod(text.c_str(), &end);
    // Trailing characters make the text invalid, as do infinity and NaN, so "128k" or "inf" is
    // refused.
    return *end == 0 && std::isfinite(value);
}

void report(const ProgressFn &progress, size_t done, size_t total)
{
    // A zero total reports nothing, so empty audio never divides by zero.
    if (progress && total)
        progress((double)done / (double)total);
}

bool encode_mp3(const Audio &in, int kbps, std::string &bytes, std::string &error, const ProgressFn &progress)
{
    lame_global_flags *lame = lame_init();
    lame_set_in_samplerate(lame, in.rate);
    lame_set_out_samplerate(lame, in.rate);
    lame_set_num_channels(lame, 2);
    lame_set_mode(lame, JOINT_STEREO);
    // Constant bit rate at kbps, joint stereo, and no VBR/Xing tag frame at the start of the
    // stream.
    lame_set_VBR(lame, vbr_off);
    lame_set_brate(lame, kbps);
    lame_set_quality(lame, 2);
    lame_set_bWriteVbrTag(lame, 0);
    if (lame_init_params(lame) < 0) {
        lame_close(lame);
        error = "the MP3 encoder refused its settings";
        return false;
    }
    // LAME's worst-case output for a block of samples is 1.25 times the samples plus 7200 bytes,
    // so one encode call never runs out of room.
    std::vector<unsigned char> out(CHUNK * 5 / 4 + 7200);
    int n = 0;
    // The loop also stops at the first negative return; that code is then kept in n so that the
    // flush is skipped and the error below names it.
    for (size_t pos = 0; pos < in.frames() && n >= 0; pos += CHUNK) {
        int frames = (int)std::min(CHUNK, in.frames() - pos);
        n = lame_encode_buffer_ieee_float(lame, &in.left[pos], &in.right[pos], frames, out.data(), (int)out.size());
        if (n > 0)
            bytes.append((const char *)out.data(), (size_t)n);
        report(progress, pos + (size_t)frames, in.frames());
    }
    if (n >= 0)
        n = lame_encode_flush(lame, out.data(), (int)out.size());
    if (n > 0)
        bytes.append((const char *)out.data(), (size_t)n);
    lame_close(lame);
    if (n < 0)
        error = "the MP3 encoder failed (" + std::to_string(n) + ")";
    return n >= 0;
}

int opus_write(void *user, const unsigned char *data, opus_int32 length)
{
    ((std::string *)user)->append((const char *)data, (size_t)length);
    return 0;
}

int opus_close(void *) { return 0; }

bool encode_opus(const Audio &in, double kbps, std::string &bytes, std::string &error, const ProgressFn &progress)
{
    OpusEncCallbacks callbacks = {opus_write, opus_close};
    OggOpusComments *comments = ope_comments_create();
    int err = 0;
    // The output goes through the callbacks into bytes; the 0 is the channel mapping family for
    // plain mono or stereo.
    OggOpusEnc *enc = ope_encoder_create_callbacks(&callbacks, &bytes, comments, in.rate, 2, 0, &err);
    ope_comments_destroy(comments);
    if (!enc) {
        error = std::string("the Opus encoder could not start: ") + ope_strerror(err);
        return false;
    }
    // kbit/s to bit/s, rounded: 64 becomes 64000. A refused bit rate leaves err set, so the loop
    // below never runs and the error is reported.
    err = ope_encoder_ctl(enc, OPUS_SET_BITRATE((opus_int32)std::lround(kbps * 1000)));
    // libopusenc takes interleaved samples, so each block of the planar channels is copied into
    // pairs here.
    std::vector<float> interleaved(CHUNK * 2);
    for (size_t pos = 0; pos < in.frames() && err == OPE_OK; pos += CHUNK) {
        size_t frames = std::min(CHUNK, in.frames() - pos);
        for (size_t i = 0; i < frames; i++) {
            interleaved[2 * i] = in.left[pos + i];
            interleaved[2 * i + 1] = in.right[pos + i];
        }
        err = ope_encoder_write_float(enc, interleaved.data(), (int)frames);
        report(progress, pos + frames, in.frames());
    }
    if (err == OPE_OK)
        err = ope_encoder_drain(enc);
    ope_encoder_destroy(enc);
    if (err != OPE_OK)
        error = std::string("the Opus encoder failed: ") + ope_strerror(err);
    return err == OPE_OK;
}

void append_page(std::string &bytes, const ogg_page &page)
{
    bytes.append((const char *)page.header, (size_t)page.header_len);
    bytes.append((const char *)page.body, (size_t)page.body_len);
}

bool encode_vorbis(const Audio &in, double quality, std::string &bytes, std::string &error,
                   const ProgressFn &progress)
{
    vorbis_info info;
    vorbis_info_init(&info);
    // libvorbisenc's VBR quality runs from -0.1 to 1.0, a tenth of the oggenc-style -1 to 10 this
    // takes: quality 2 becomes 0.2.
    if (vorbis_encode_init_vbr(&info, 2, in.rate, (float)(quality / 10.0)) != 0) {
        vorbis_info_clear(&info);
        error = "the Vorbis encoder refused quality " + std::to_string(quality);
        return false;
    }
    vorbis_comment comment;
    vorbis_comment_init(&comment);
    vorbis_dsp_state dsp;
    vorbis_block block;
    vorbis_analysis_init(&dsp, &info);
    vorbis_block_init(&dsp, &block);
    ogg_stream_state stream;
    ogg_stream_init(&stream, 1);
    ogg_packet header, header_comment, header_code;
    vorbis_analysis_headerout(&dsp, &comment, &header, &header_comment, &header_code);
    ogg_stream_packetin(&stream, &header);
    ogg_stream_packetin(&stream, &header_comment);
    ogg_stream_packetin(&stream, &header_code);
    ogg_page page;
    // The three header packets are flushed onto pages of their own before any audio, as an Ogg
    // Vorbis stream requires.
    while (ogg_stream_flush(&stream, &page))
        append_page(bytes, page);

    size_t pos = 0;
    bool end = false;
    while (!end) {
        size_t frames = std::min(CHUNK, in.frames() - pos);
        // Once the input is used up, writing 0 frames tells the encoder the input has ended, so
        // the block loop below can drain the last blocks and the stream can finish.
        if (frames == 0) {
            vorbis_analysis_wrote(&dsp, 0);
        } else {
            float **buffer = vorbis_analysis_buffer(&dsp, (int)frames);
            memcpy(buffer[0], &in.left[pos], frames * sizeof(float));
            memcpy(buffer[1], &in.right[pos], frames * sizeof(float));
            vorbis_analysis_wrote(&dsp, (int)frames);
            pos += frames;
            report(progress, pos, in.frames());
        }
        // Each finished block is analysed, passed through bitrate management, and every packet it
        // yields is paged out; a page marked end of stream ends the outer loop.
        while (vorbis_analysis_blockout(&dsp, &block) == 1) {
            vorbis_analysis(&block, nullptr);
            vorbis_bitrate_addblock(&block);
            ogg_packet packet;
            while (vorbis_bitrate_flushpacket(&dsp, &packet)) {
                ogg_stream_packetin(&stream, &packet);
                while (ogg_stream_pageout(&stream, &page)) {
                    append_page(bytes, page);
                    if (ogg_page_eos(&page))
                        end = true;
                }
            }
        }
        if (frames == 0 && !end) {  // the last packets, if the stream has not ended on a page yet
            while (ogg_stream_flush(&stream, &page))
                append_page(bytes, page);
            end = true;
        }
    }
    ogg_stream_clear(&stream);
    vorbis_block_clear(&block);
    vorbis_dsp_clear(&dsp);
    vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);
    return true;
}

} // namespace

bool parse_encoding(const std::string &text, Encoding &encoding, std::string &error)
{
    // Everything before the first colon names the codec; with no colon the whole text would be the
    // codec, but that case is refused first.
    size_t colon = text.find(':');
    std::string codec = text.substr(0, colon);
    double value = 0;
    if (colon == std::string::npos || !parse_number(text.substr(colon + 1), value)) {
        error = "expected CODEC:SETTING, such as mp3:128";
        return false;
    }
    // The setting is stored even when the range check below fails, and the codec is set once its
    // name matches.
    encoding.setting = value;
    if (codec == "mp3") {
        encoding.codec = Codec::mp3;
        for (int rate : MP3_RATES)
            if (value == rate)
                return true;
        error = "MP3 takes a bit rate in kbit/s: 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256 or 320";
        return false;
    }
    if (codec == "opus") {
        encoding.codec = Codec::opus;
        if (value >= 6 && value <= 510)
            return true;
        error = "Opus takes a bit rate in kbit/s from 6 to 510";
        return false;
    }
    if (codec == "vorbis") {
        encoding.codec = Codec::vorbis;
        if (value >= -1 && value <= 10)
            return true;
        error = "Vorbis takes a quality from -1 to 10";
        return false;
    }
    error = "unknown codec '" + codec + "' (mp3, opus or vorbis)";
    return false;
}

const char *encoding_help()
{
    return "  mp3:KBPS        MP3 (LAME), constant bit rate in kbit/s: 32 40 48 56 64 80 96 112\n"
           "                  128 160 192 224 256 320\n"
           "  opus:KBPS       Opus (libopusenc), target bit rate in kbit/s, 6 to 510\n"
           "  vorbis:QUALITY  Ogg Vorbis (libvorbisenc), variable bit rate at quality -1 to 10\n"
           "                  (as oggenc -q; decimals allowed)\n";
}

bool encode(const Audio &in, const Encoding &encoding, std::string &bytes, std::string &error,
            const ProgressFn &progress)
{
    bytes.clear();
    switch (encoding.codec) {
    case Codec::mp3:
        return encode_mp3(in, (int)encoding.setting, bytes, error, progress);
    case Codec::opus:
        return encode_opus(in, encoding.setting, bytes, error, progress);
    case Codec::vorbis:
        return encode_vorbis(in, encoding.setting, bytes, error, progress);
    }
    // Reached only for a Codec value outside the three cases.
    return false;
}

bool round_trip(const Audio &in, const Encoding &encoding, Audio &out, std::string &error,
                const ProgressFn &progress)
{
    std::string bytes;
    if (!encode(in, encoding, bytes, error, progress))
        return false;
    Audio decoded;
    if (!read_memory(bytes, decoded, error)) {
        // The decoder's message is kept and prefixed, so the reason still reaches the caller.
        error = "decoding what the encoder made: " + error;
        return false;
    }
    // The decoded audio can come back at a rate other than the input's, so it is resampled to the
    // input's rate.
    return resample(decoded, in.rate, out, error);
}

} // namespace prepare
