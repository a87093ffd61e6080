/*
 * Decodes audio through libsndfile, from a regular file or from bytes in memory, into stereo float
 * Audio, copying a mono channel to both sides and refusing channel counts other than one or two,
 * rates outside MIN_RATE to MAX_RATE and samples that are not finite. probe_file reads only the
 * header; read_file and read_memory both decode through read_frames, CHUNK frames at a time.
 * resample changes the rate with libsamplerate, to_pcm16 turns float audio into dithered, clamped
 * 16-bit samples while counting clipped ones, and raw_bytes lays those out as little-endian bytes;
 * full_scale_runs reports where runs of repeated full-scale samples begin.
 */
#include "audio.h"

#include <fcntl.h>
#include <samplerate.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace prepare {

namespace {

// Frames read per sf_readf_float call and output frames per resampler call; buffers hold CHUNK
// frames times the channel count.
const int64_t CHUNK = 65536;

// sf_strerror's text without that prefix and without trailing periods or newlines, so it can end a
// one-line message.
std::string reason(SNDFILE *f)
{
    std::string text = sf_strerror(f);
    // libsndfile prefixes system errors with "System error : "
    const std::string prefix = "System error : ";
    if (text.compare(0, prefix.size(), prefix) == 0)
        text = text.substr(prefix.size());
    while (!text.empty() && (text.back() == '.' || text.back() == '\n'))
        text.pop_back();
    return text;
}

bool check_channels(const SF_INFO &info, std::string &error)
{
    if (info.channels == 1 || info.channels == 2)
        return true;
    error = std::to_string(info.channels) + " channels; only mono and stereo can be used";
    return false;
}

bool check_rate(const SF_INFO &info, std::string &error)
{
    if (info.samplerate >= MIN_RATE && info.samplerate <= MAX_RATE)
        return true;
    error = "a rate of " + std::to_string(info.samplerate) + " Hz; only " + std::to_string(MIN_RATE) + " to " +
            std::to_string(MAX_RATE) + " Hz can be brought to " + std::to_string(CLIP_RATE) + " Hz";
    return false;
}

// The position is given as the frame and its time at the file's own rate, e.g. frame 44100 at
// 44100 Hz is 1.0000 s; an infinity's sign is named.
std::string not_finite(float v, int64_t frame, int rate)
{
    char text[160];
    snprintf(text, sizeof text, "frame %lld (%.4f s) holds a sample that is not a finite number (%s); refused",
             (long long)frame, (double)frame / rate, std::isnan(v) ? "nan" : v > 0 ? "+inf" : "-inf");
    return text;
}

// Opens a regular file (or a link to one) without ever blocking on a pipe or device.
SNDFILE *open_regular(const std::string &path, SF_INFO &info, std::string &error)
{
    memset(&info, 0, sizeof info);
    // O_NONBLOCK keeps open() from waiting on a FIFO with no writer; the fstat check then refuses
    // anything but a regular file, which a symlink passes since open resolves it.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = strerror(errno);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        error = "not a regular file";
        return nullptr;
    }
    // Blocking mode is restored for libsndfile's reads; SF_TRUE hands fd to libsndfile, which
    // closes it in sf_close.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    SNDFILE *f = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
    if (!f)
        error = reason(nullptr);  // sf_open_fd closed the descriptor
    return f;
}

// from is where the reading starts in the file, for the position of a bad sample.
bool read_frames(SNDFILE *f, const SF_INFO &info, int64_t from, int64_t count, Audio &out, std::string &error,
                 const ProgressFn &progress)
{
    // out is emptied first, so after a refused sample it holds only the frames before that one.
    out.rate = info.samplerate;
    out.left.clear();
    out.right.clear();
    // A negative count reads to the end. When the file's length is known, count is cut to the
    // frames after from: 1000 frames, from 900 and count 500 read 100; a from past the end reads
    // none.
    if (count >= 0 && info.frames >= 0)
        count = std::min<int64_t>(count, std::max<int64_t>(0, info.frames - from));
    if (count >= 0) {
        out.left.reserve((size_t)count);
        out.right.reserve((size_t)count);
    }
    // Interleaved frames, one float per channel.
    std::vector<float> buffer((size_t)(CHUNK * info.channels));
    int64_t done = 0;
    while (count < 0 || done < count) {
        sf_count_t want = count < 0 ? CHUNK : std::min(CHUNK, count - done);
        sf_count_t got = sf_readf_float(f, buffer.data(), want);
        if (got <= 0)
            break;
        for (sf_count_t i = 0; i < got; i++) {
            float l = buffer[(size_t)(i * info.channels)];
            // A mono frame puts its one sample in both channels.
            float r = info.channels == 2 ? buffer[(size_t)(i * 2 + 1)] : l;
            if (!std::isfinite(l) || !std::isfinite(r)) {
                error = not_finite(std::isfinite(l) ? r : l, from + done + i, info.samplerate);
                return false;
            }
            out.left.push_back(l);
            out.right.push_back(r);
        }
        done += got;
        // Progress is the fraction of count read, or of the file's frames when reading to the end;
        // nothing is reported when the length is unknown.
        if (progress && info.frames > 0)
            progress((double)done / (double)(count < 0 ? info.frames : count));
    }
    // sf_readf_float returns 0 both at the end and on a failure; sf_error tells them apart.
    if (sf_error(f) != SF_ERR_NO_ERROR) {
        error = reason(f);
        return false;
    }
    return true;
}

// Read position of a virtual file over a string that must outlive the SNDFILE; read_memory closes
// it before returning.
struct Memory {
    const std::string *bytes;
    sf_count_t pos = 0;
};

sf_count_t mem_length(void *user) { return (sf_count_t)((Memory *)user)->bytes->size(); }

// Positions are clamped to [0, size]: seeking 10 back from 4 gives 0, seeking past the end gives
// size.
sf_count_t mem_seek(sf_count_t offset, int whence, void *user)
{
    Memory *m = (Memory *)user;
    sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : (sf_count_t)m->bytes->size();
    m->pos = std::max<sf_count_t>(0, std::min<sf_count_t>(base + offset, (sf_count_t)m->bytes->size()));
    return m->pos;
}

// Reads at most what remains after pos, so at the end it returns 0.
sf_count_t mem_read(void *ptr, sf_count_t count, void *user)
{
    Memory *m = (Memory *)user;
    sf_count_t n = std::min(count, (sf_count_t)m->bytes->size() - m->pos);
    memcpy(ptr, m->bytes->data() + m->pos, (size_t)n);
    m->pos += n;
    return n;
}

// The virtual file is read-only: every write reports nothing written.
sf_count_t mem_write(const void *, sf_count_t, void *) { return 0; }

sf_count_t mem_tell(void *user) { return ((Memory *)user)->pos; }

} // namespace

bool probe_file(const std::string &path, FileInfo &info, std::string &error)
{
    SF_INFO sf;
    SNDFILE *f = open_regular(path, sf, error);
    if (!f)
        return false;
    sf_close(f);
    // info is filled from the header even when the file is then refused, so a caller can still
    // report its rate, channels and frames.
    info.rate = sf.samplerate;
    info.channels = sf.channels;
    info.frames = sf.frames;
    if (sf.frames == 0) {
        error = "holds no audio";
        return false;
    }
    return check_channels(sf, error) && check_rate(sf, error);
}

bool read_file(const std::string &path, int64_t from, int64_t count, Audio &out, std::string &error,
               const ProgressFn &progress)
{
    SF_INFO info;
    SNDFILE *f = open_regular(path, info, error);
    if (!f)
        return false;
    bool ok = check_channels(info, error) && check_rate(info, error);
    // A from of 0 needs no seek; after a failed seek nothing is read into out.
    if (ok && from > 0 && sf_seek(f, from, SEEK_SET) < 0) {
        error = "cannot seek to frame " + std::to_string(from);
        ok = false;
    }
    ok = ok && read_frames(f, info, from, count, out, error, progress);
    sf_close(f);
    return ok;
}

bool read_memory(const std::string &bytes, Audio &out, std::string &error)
{
    SF_VIRTUAL_IO io = {mem_length, mem_seek, mem_read, mem_write, mem_tell};
    Memory memory{&bytes};
    SF_INFO info;
    memset(&info, 0, sizeof info);
    SNDFILE *f = sf_open_virtual(&io, SFM_READ, &info, &memory);
    if (!f) {
        error = reason(nullptr);
        return false;
    }
    // The bytes are decoded in place through the callbacks above, to the end, with no progress.
    bool ok = check_channels(info, error) && check_rate(info, error) && read_frames(f, info, 0, -1, out, error, nullptr);
    sf_close(f);
    return ok;
}

bool resample(const Audio &in, int rate, Audio &out, std::string &error, const ProgressFn &progress)
{
    // The same rate is a plain copy that never passes through the converter.
    if (in.rate == rate) {
        out = in;
        return true;
    }
    double ratio = (double)rate / in.rate;
    if (!src_is_valid_ratio(ratio)) {
        error = "cannot resample " + std::to_string(in.rate) + " Hz to " + std::to_string(rate) + " Hz";
        return false;
    }
    int err = 0;
    SRC_STATE *state = src_new(SRC_SINC_BEST_QUALITY, 2, &err);
    if (!state) {
        error = std::string("the resampler could not start: ") + src_strerror(err);
        return false;
    }
    Audio result;
    result.rate = rate;
    // The length the result is cut or padded to: 48000 frames going from 48000 Hz to 44100 Hz give
    // 44100.
    size_t expected = (size_t)std::llround((double)in.frames() * ratio);
    result.left.reserve(expected + 16);
    result.right.reserve(expected + 16);
    // the output buffer stays CHUNK frames whatever the ratio; the input chunk fits it
    size_t in_chunk = (size_t)std::max(1.0, std::min((double)CHUNK, (double)(CHUNK - 64) / ratio));
    std::vector<float> input(in_chunk * 2), output((size_t)CHUNK * 2);
    size_t pos = 0;
    for (;;) {
        size_t n = std::min(in_chunk, in.frames() - pos);
        for (size_t i = 0; i < n; i++) {
            input[2 * i] = in.left[pos + i];
            input[2 * i + 1] = in.right[pos + i];
        }
        SRC_DATA data;
        memset(&data, 0, sizeof data);
        data.data_in = input.data();
        data.input_frames = (long)n;
        data.data_out = output.data();
        data.output_frames = CHUNK;
        data.src_ratio = ratio;
        // Only the last chunk is marked as the end, which tells the converter to flush what it
        // kept back.
        data.end_of_input = pos + n == in.frames();
        // the converter may keep input back; feed what it did not use again
        for (;;) {
            err = src_process(state, &data);
            if (err) {
                error = std::string("the resampler failed: ") + src_strerror(err);
                src_delete(state);
                return false;
            }
            for (long i = 0; i < data.output_frames_gen; i++) {
                result.left.push_back(output[(size_t)(2 * i)]);
                result.right.push_back(output[(size_t)(2 * i + 1)]);
            }
            // Skips the frames the converter used, two floats per frame.
            data.data_in += data.input_frames_used * 2;
            data.input_frames -= data.input_frames_used;
            // A call that takes no input and gives no output would repeat forever, so it is an
            // error.
            bool stuck = data.input_frames_used == 0 && data.output_frames_gen == 0;
            // A chunk is done once its input is used up, except the last, where calls go on until
            // one gives no output, so the frames kept back come out.
            if (data.input_frames == 0 && (!data.end_of_input || data.output_frames_gen == 0))
                break;
            if (stuck) {
                error = "the resampler took no input";
                src_delete(state);
                return false;
            }
        }
        pos += n;
        if (progress)
            progress((double)pos / (double)std::max<size_t>(1, in.frames()));
        if (data.end_of_input)
            break;
    }
    src_delete(state);
    // Frames beyond round(frames × ratio) are dropped, so every input of a given length and ratio
    // yields the same output length.
    result.resize(std::min(result.frames(), expected));
    result.resize(expected);  // a last frame the converter kept back is silence
    out = std::move(result);
    return true;
}

// A run is three or more frames in a row holding the same sample of magnitude at least FULL in one
// channel; its first frame is reported once, when its third frame is seen, and when both channels
// reach three on the same frame it is reported once. A run starting while the other channel
// already has one is not reported. E.g. left at 1.0 on frames 10 to 14 reports 10 only.
std::vector<int64_t> full_scale_runs(const Audio &audio)
{
    const float FULL = 0.99989f;  // 32767/32768 and 1.0 both count
    const size_t RUN = 3;
    std::vector<int64_t> starts;
    size_t left = 0, right = 0;  // length of the run ending at the frame, per channel
    auto extend = [&](const std::vector<float> &c, size_t i, size_t &run) {
        bool full = std::fabs(c[i]) >= FULL;
        // run is nonzero only from frame 1 on, so c[i - 1] is never read at frame 0; a full-scale
        // sample differing from the last, such as a flip of sign, starts a new run of 1.
        run = full && run && c[i] == c[i - 1] ? run + 1 : full ? 1 : 0;
        return run == RUN;
    };
    for (size_t i = 0; i < audio.frames(); i++) {
        bool l = extend(audio.left, i, left), r = extend(audio.right, i, right);
        if ((l && right < RUN) || (r && left < RUN) || (l && r))
            starts.push_back((int64_t)(i + 1 - RUN));
    }
    return starts;
}

std::vector<int16_t> to_pcm16(const Audio &in, float gain, uint32_t seed, long &clipped, float *peak)
{
    // The dither generator is seeded from seed, so the same audio, gain and seed give the same
    // samples.
    uint64_t state = 0x9e3779b97f4a7c15ull ^ seed;
    clipped = 0;
    float largest = 0;
    auto quantise = [&](float sample, int count) {
        // E.g. a sample of 1.0 at gain 1 gives 32768, already whole and so undithered, which lies
        // above 32767 and is clamped to it, adding count to clipped.
        float v = sample * gain * 32768.0f;
        largest = std::max(largest, std::fabs(v));
        // Whole values get no dither, so audio made by from_pcm16 passes through at gain 1
        // unchanged.
        if (v != std::nearbyint(v)) {
            // triangular, two LSB wide: the sum of two uniform draws (xorshift64*)
            state ^= state >> 12, state ^= state << 25, state ^= state >> 27;
            uint64_t bits = state * 0x2545f4914f6cdd1dull;
            // Each 24-bit draw divided by 2^24 lies in [0, 1), so the offset lies in [-1, 1) LSB,
            // most often near 0.
            v += (float)(bits >> 40) * (1.0f / 16777216.0f) + (float)((bits >> 16) & 0xffffff) * (1.0f / 16777216.0f) - 1.0f;
        }
        float r = std::nearbyint(v);
        if (r > 32767.0f || r < -32768.0f) {
            clipped += count;
            r = r > 0 ? 32767.0f : -32768.0f;
        }
        return (int16_t)r;
    };
    std::vector<int16_t> pcm(in.frames() * 2);
    for (size_t i = 0; i < in.frames(); i++) {
        // clipped counts samples, so a clipped mono frame adds 2.
        if (in.left[i] == in.right[i]) {  // mono stays mono: one dither for both channels
            pcm[2 * i] = pcm[2 * i + 1] = quantise(in.left[i], 2);
        } else {
            pcm[2 * i] = quantise(in.left[i], 1);
            pcm[2 * i + 1] = quantise(in.right[i], 1);
        }
    }
    // peak is measured after gain but before dither and clamping, so it can exceed 1: 1.2 means
    // the loudest sample asked for 20% over full scale.
    if (peak)
        *peak = largest / 32768.0f;
    return pcm;
}

// Interleaved left-right pairs scaled by 1/32768, so -32768 becomes -1.0 and 32767 about 0.99997;
// an odd last sample is dropped.
Audio from_pcm16(const std::vector<int16_t> &pcm)
{
    Audio out;
    out.resize(pcm.size() / 2);
    for (size_t i = 0; i < out.frames(); i++) {
        out.left[i] = pcm[2 * i] / 32768.0f;
        out.right[i] = pcm[2 * i + 1] / 32768.0f;
    }
    return out;
}

// Each sample becomes two bytes, low byte first, in the order of pcm; the uint16_t cast keeps a
// negative value's two's-complement bits, so -1 becomes ff ff.
std::string raw_bytes(const std::vector<int16_t> &pcm)
{
    std::string bytes(pcm.size() * 2, '\0');
    for (size_t i = 0; i < pcm.size(); i++) {
        uint16_t u = (uint16_t)pcm[i];
        bytes[2 * i] = (char)(u & 0xff);
        bytes[2 * i + 1] = (char)(u >> 8);
    }
    return bytes;
}

} // namespace prepare
