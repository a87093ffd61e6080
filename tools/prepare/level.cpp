#include "level.h"

#include <ebur128.h>

#include <cmath>
#include <limits>

namespace prepare {

double loudness(const std::vector<int16_t> &interleaved, int rate)
{
    double lufs = -std::numeric_limits<double>::infinity();
    ebur128_state *state = ebur128_init(2, (unsigned long)rate, EBUR128_MODE_I);
    if (!state)
        return lufs;
    ebur128_add_frames_short(state, interleaved.data(), interleaved.size() / 2);
    if (ebur128_loudness_global(state, &lufs) != EBUR128_SUCCESS || !std::isfinite(lufs))
        lufs = -std::numeric_limits<double>::infinity();
    ebur128_destroy(&state);
    return lufs;
}

double to_db(double ratio) { return 20.0 * std::log10(ratio); }

} // namespace prepare
