// earbench-prepare's work per candidate on a 30 s excerpt, in multiples of real time
// (x_realtime = 30 s of audio per second of work):
//   build/bin/prepare_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// Alignment and conversion are the tool's own work; resampling and the encoders are reported
// apart.
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include "align.h"
#include "codecs.h"
#include "harness.h"
#include "level.h"
#include "prepare_support.h"

namespace {

const double SECONDS = 30;

const prepare::Audio &excerpt()
{
    static prepare::Audio a = test_signal(SECONDS, 44100, 1);
    return a;
}

const prepare::Audio &candidate()
{
    static prepare::Audio a = shifted(excerpt(), 1105, -0.8);
    return a;
}

// The lags searched for an encoder's output, as the tool does: up to 1 s either side.
prepare::Alignment align(const prepare::Aligner &aligner, const prepare::Audio &candidate)
{
    long extra = std::max(0L, (long)candidate.frames() - (long)excerpt().frames());
    return aligner.align(candidate, -44100, extra + 44100);
}

void realtime(benchmark::State &state)
{
    state.counters["x_realtime"] = benchmark::Counter(SECONDS, benchmark::Counter::kIsIterationInvariantRate);
}

// The first candidate of a sound also transforms the original.
void BM_AlignFirstCandidate(benchmark::State &state)
{
    candidate();  // made once, outside the timing
    for (auto _ : state) {
        prepare::Aligner aligner(excerpt());
        benchmark::DoNotOptimize(align(aligner, candidate()));
    }
    realtime(state);
}
BENCHMARK(BM_AlignFirstCandidate)->Unit(benchmark::kMillisecond);

void BM_AlignNextCandidate(benchmark::State &state)
{
    prepare::Aligner aligner(excerpt());
    align(aligner, candidate());
    for (auto _ : state)
        benchmark::DoNotOptimize(align(aligner, candidate()));
    realtime(state);
}
BENCHMARK(BM_AlignNextCandidate)->Unit(benchmark::kMillisecond);

// After alignment: cut, polarity and gain, 16-bit with dither, loudness, raw bytes.
void BM_ConvertCandidate(benchmark::State &state)
{
    for (auto _ : state) {
        prepare::Audio clip = prepare::cut(candidate(), 1105, excerpt().frames());
        long clipped = 0;
        std::vector<int16_t> pcm = prepare::to_pcm16(clip, -1.25f, 7, clipped);
        benchmark::DoNotOptimize(prepare::loudness(pcm));
        benchmark::DoNotOptimize(prepare::raw_bytes(pcm));
    }
    realtime(state);
}
BENCHMARK(BM_ConvertCandidate)->Unit(benchmark::kMillisecond);

// Reading a 44,100 Hz 16-bit WAV of the excerpt's length.
void BM_ReadWav(benchmark::State &state)
{
    TempFolder dir;
    write_audio(dir.file("c.wav"), candidate(), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    for (auto _ : state) {
        prepare::Audio a;
        std::string error;
        benchmark::DoNotOptimize(prepare::read_file(dir.file("c.wav"), 0, -1, a, error));
    }
    realtime(state);
}
BENCHMARK(BM_ReadWav)->Unit(benchmark::kMillisecond);

// libsamplerate's best converter, 48 kHz to 44,100 Hz: only for inputs at another rate.
void BM_Resample48k(benchmark::State &state)
{
    prepare::Audio in = test_signal(SECONDS, 48000, 1);
    for (auto _ : state) {
        prepare::Audio out;
        std::string error;
        benchmark::DoNotOptimize(prepare::resample(in, 44100, out, error));
    }
    realtime(state);
}
BENCHMARK(BM_Resample48k)->Unit(benchmark::kMillisecond)->Iterations(1);

// The encoders' own time: encode and decode back.
void BM_EncoderRoundTrip(benchmark::State &state, const char *encoding_text)
{
    prepare::Encoding encoding;
    std::string error;
    prepare::parse_encoding(encoding_text, encoding, error);
    for (auto _ : state) {
        prepare::Audio out;
        benchmark::DoNotOptimize(prepare::round_trip(excerpt(), encoding, out, error));
    }
    realtime(state);
}
BENCHMARK_CAPTURE(BM_EncoderRoundTrip, mp3_128, "mp3:128")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_EncoderRoundTrip, opus_64, "opus:64")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_EncoderRoundTrip, vorbis_q2, "vorbis:2")->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
