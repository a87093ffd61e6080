// Loudness of a clip (ITU-R BS.1770 integrated loudness, through libebur128).
#pragma once
#include "audio.h"

namespace prepare {

// A 16-bit interleaved stereo clip's LUFS; -infinity when too short or too quiet to measure.
double loudness(const std::vector<int16_t> &interleaved, int rate = CLIP_RATE);

// Amplitude ratio as decibels.
double to_db(double ratio);

} // namespace prepare
