// Loudness of a clip (ITU-R BS.1770 integrated loudness, through libebur128).
#pragma once
#include "audio.h"

namespace prepare {

// LUFS; -infinity for a clip too short or too quiet to measure.
double loudness(const Audio &clip);

// Amplitude ratio as decibels.
double to_db(double ratio);

} // namespace prepare
