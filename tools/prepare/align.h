// Lining a candidate up with its original: delay by FFT cross-correlation over the whole
// excerpt, polarity, and what of the excerpt the candidate covers.
#pragma once
#include <map>

#include "audio.h"

namespace prepare {

struct Alignment {
    long lag = 0;             // candidate frame lag + n lines up with original frame n
    bool inverted = false;    // the candidate's polarity is reversed
    double correlation = 0;   // normalised, where the aligned clips overlap (-1 to 1)
    size_t head = 0, tail = 0; // frames of the excerpt before and after the candidate's audio
};

// Keeps the original excerpt's spectra so that every candidate of a sound costs one
// transform per channel and one inverse.
class Aligner {
public:
    explicit Aligner(const Audio &original);
    ~Aligner();
    Aligner(const Aligner &) = delete;
    Aligner &operator=(const Aligner &) = delete;

    // Finds the lag of the best match in [min_lag, max_lag] and measures it where the clips
    // overlap.
    Alignment align(const Audio &candidate, long min_lag, long max_lag) const;

private:
    struct Transform;
    Audio original_;
    mutable std::map<size_t, Transform *> transforms_;  // by transform length
};

// The candidate's frames [lag, lag + length), silence outside it.
Audio cut(const Audio &candidate, long lag, size_t length);

// Raised-cosine fades of up to fade frames where the audio begins after head frames of silence
// and where it ends before tail frames of silence, so that no padding starts with a step.
void fade_padding(Audio &clip, size_t head, size_t tail, size_t fade);

// Normalised correlation and least-squares gain (signed) of the original's frames [from, to)
// against the candidate's frames lag later; from and to keep both within their clips.
void compare(const Audio &original, const Audio &candidate, long lag, size_t from, size_t to, double &correlation,
             double &gain);

// An even length at least n that FFTW transforms fast (2^a 3^b 5^c).
size_t fft_length(size_t n);

} // namespace prepare
