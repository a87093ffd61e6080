// Round trips through real encoders: the candidate a listener would hear from that encoder.
#pragma once
#include <string>

#include "audio.h"

namespace prepare {

enum class Codec { mp3, opus, vorbis };

struct Encoding {
    Codec codec = Codec::mp3;
    double setting = 0;  // kbit/s for mp3 and opus, quality for vorbis
};

// Parses "mp3:128", "opus:64", "vorbis:2"; false with a one-line reason.
bool parse_encoding(const std::string &text, Encoding &encoding, std::string &error);

// What each codec takes, for --help.
const char *encoding_help();

// Encodes 44,100 Hz stereo into the codec's file bytes.
bool encode(const Audio &in, const Encoding &encoding, std::string &bytes, std::string &error,
            const ProgressFn &progress = nullptr);

// Encodes and decodes back; the result is at 44,100 Hz and keeps the codec's delay.
bool round_trip(const Audio &in, const Encoding &encoding, Audio &out, std::string &error,
                const ProgressFn &progress = nullptr);

} // namespace prepare
