#include "level.h"

#include <ebur128.h>

#include <cmath>
#include <limits>

namespace prepare {

double loudness(const Audio &clip)
{
    ebur128_state *state = ebur128_init(2, (unsigned long)clip.rate, EBUR128_MODE_I);
    if (!state)
        return -std::numeric_limits<double>::infinity();
    const size_t CHUNK = 16384;
    std::vector<float> interleaved(CHUNK * 2);
    for (size_t pos = 0; pos < clip.frames(); pos += CHUNK) {
        size_t n = std::min(CHUNK, clip.frames() - pos);
        for (size_t i = 0; i < n; i++) {
            interleaved[2 * i] = clip.left[pos + i];
            interleaved[2 * i + 1] = clip.right[pos + i];
        }
        ebur128_add_frames_float(state, interleaved.data(), n);
    }
    double lufs = -std::numeric_limits<double>::infinity();
    if (ebur128_loudness_global(state, &lufs) != EBUR128_SUCCESS || !std::isfinite(lufs))
        lufs = -std::numeric_limits<double>::infinity();
    ebur128_destroy(&state);
    return lufs;
}

double to_db(double ratio) { return 20.0 * std::log10(ratio); }

} // namespace prepare
