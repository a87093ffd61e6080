/*
 * Measures the integrated loudness of stereo clips with libebur128. Both overloads pass a lambda
 * that feeds frames to a shared measure helper. The helper makes a two-channel state at the given
 * rate, lets the lambda add the audio, reads the global loudness and frees the state. Any failure
 * along the way, or a result that is not finite, comes back as negative infinity.
 */
#include "level.h"

#include <ebur128.h>

#include <cmath>
#include <limits>

namespace prepare {

namespace {

// Stands for both an unmeasurable clip and a failure of the library.
const double SILENT = -std::numeric_limits<double>::infinity();

// ADD receives the fresh state and returns false when adding frames failed.
template <typename Add> double measure(int rate, Add add)
{
    double lufs = SILENT;
    ebur128_state *state = ebur128_init(2, (unsigned long)rate, EBUR128_MODE_I);
    if (!state)
        return lufs;
    // The short-circuit means the loudness is read only after every frame was added, and a
    // gated-out result that is not finite becomes SILENT.
    if (!add(state) || ebur128_loudness_global(state, &lufs) != EBUR128_SUCCESS || !std::isfinite(lufs))
        lufs = SILENT;
    ebur128_destroy(&state);
    return lufs;
}

} // namespace

double loudness(const std::vector<int16_t> &interleaved, int rate)
{
    return measure(rate, [&](ebur128_state *state) {
        // Frames are pairs of samples, so 10 samples make 5 frames and an odd last sample is left
        // out.
        return ebur128_add_frames_short(state, interleaved.data(), interleaved.size() / 2) == EBUR128_SUCCESS;
    });
}

double loudness(const Audio &audio, float gain)
{
    return measure(audio.rate, [&](ebur128_state *state) {
        // Converting in chunks keeps the scratch buffer at 16384 frames whatever the clip's
        // length.
        const size_t CHUNK = 16384;
        std::vector<float> frames(CHUNK * 2);
        for (size_t pos = 0; pos < audio.frames(); pos += CHUNK) {
            // The last chunk may be short: 40000 frames go in as 16384, 16384 and 7232.
            size_t n = std::min(CHUNK, audio.frames() - pos);
            for (size_t i = 0; i < n; i++) {
                frames[2 * i] = audio.left[pos + i] * gain;
                frames[2 * i + 1] = audio.right[pos + i] * gain;
            }
            if (ebur128_add_frames_float(state, frames.data(), n) != EBUR128_SUCCESS)
                return false;
        }
        return true;
    });
}

// to_db(0.5) is about -6.02; a ratio of 0 gives -infinity.
double to_db(double ratio) { return 20.0 * std::log10(ratio); }

double from_db(double db) { return std::pow(10.0, db / 20.0); }

} // namespace prepare
