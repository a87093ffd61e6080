// Loudness of a clip (ITU-R BS.1770 integrated loudness, gated, through libebur128).
#pragma once
#include "audio.h"

namespace prepare {

// A 16-bit interleaved stereo clip's LUFS; -infinity when too short or too quiet to measure.
double loudness(const std::vector<int16_t> &interleaved, int rate = CLIP_RATE);

// The same for float audio times gain.
double loudness(const Audio &audio, float gain);

// Amplitude ratio as decibels, and back.
double to_db(double ratio);
double from_db(double db);

} // namespace prepare
