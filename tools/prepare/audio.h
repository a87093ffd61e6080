// Audio in memory for earbench-prepare: planar stereo float, reading any file libsndfile reads,
// resampling to the tester's rate and converting to its 16-bit raw clips.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace prepare {

const int CLIP_RATE = 44100;  // the tester plays 44,100 frames per second

struct Audio {
    int rate = CLIP_RATE;
    std::vector<float> left, right;  // full scale is 1.0
    size_t frames() const { return left.size(); }
    void resize(size_t n) { left.resize(n), right.resize(n); }
};

// Reports the fraction done of a long piece of work (0 to 1).
using ProgressFn = std::function<void(double)>;

// What a file holds, without reading its audio.
struct FileInfo {
    int rate = 0, channels = 0;
    int64_t frames = 0;
};

// The rates that one pass of the resampler brings to the tester's rate.
const int MIN_RATE = 173, MAX_RATE = CLIP_RATE * 256;

// Reads the file's header; false with a one-line reason in error. Only regular files (or links
// to them) are opened, so that a pipe or a device never blocks the reader.
bool probe_file(const std::string &path, FileInfo &info, std::string &error);

// Reads frames [from, from + count) (count < 0: to the end) of a mono or stereo file; mono is
// copied to both channels. False with a one-line reason (naming nothing) in error, also for a
// sample that is not a finite number.
bool read_file(const std::string &path, int64_t from, int64_t count, Audio &out, std::string &error,
               const ProgressFn &progress = nullptr);

// Reads a whole encoded file held in memory (any format libsndfile reads).
bool read_memory(const std::string &bytes, Audio &out, std::string &error);

// Resamples to rate with libsamplerate's best converter; frame 0 stays at time 0. False with
// the converter's reason in error.
bool resample(const Audio &in, int rate, Audio &out, std::string &error, const ProgressFn &progress = nullptr);

// Where audio was clipped before it came here: the first frame of every run of three or more
// equal samples at full scale (within 0.001 dB of it) in either channel, in order.
std::vector<int64_t> full_scale_runs(const Audio &audio);

// Interleaved 16-bit clip of the audio times gain, with TPDF dither; samples that are already
// whole 16-bit values pass unchanged. clipped counts the samples that fell outside the range;
// peak, when given, receives the largest magnitude before clipping (1.0 = full scale).
std::vector<int16_t> to_pcm16(const Audio &in, float gain, uint32_t seed, long &clipped, float *peak = nullptr);

// The clip back as float audio, 1.0 = 32768.
Audio from_pcm16(const std::vector<int16_t> &pcm);

// Raw clip bytes: little-endian, left then right.
std::string raw_bytes(const std::vector<int16_t> &pcm);

} // namespace prepare
