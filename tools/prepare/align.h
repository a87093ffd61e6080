// Lining a candidate up with its original: delay by FFT cross-correlation over the whole
// excerpt, polarity and least-squares gain.
#pragma once
#include <map>

#include "audio.h"

namespace prepare {

struct Alignment {
    long lag = 0;             // candidate frame lag + n lines up with original frame n
    bool inverted = false;    // the candidate's polarity is reversed
    double correlation = 0;   // normalised, of the aligned clips (-1 to 1)
    double gain = 1;          // least-squares candidate/original amplitude ratio (positive)
};

// Keeps the original excerpt's spectra so that every candidate of a sound costs one
// transform per channel and one inverse.
class Aligner {
public:
    explicit Aligner(const Audio &original);
    ~Aligner();
    Aligner(const Aligner &) = delete;
    Aligner &operator=(const Aligner &) = delete;

    // Finds the lag of the best match and measures it on the cut clip. Lags searched: from
    // -slack to slack past the candidate's extra length.
    Alignment align(const Audio &candidate, long slack) const;

private:
    struct Transform;
    Audio original_;
    mutable std::map<size_t, Transform *> transforms_;  // by transform length
};

// The candidate's frames [lag, lag + length), silence outside it.
Audio cut(const Audio &candidate, long lag, size_t length);

// Normalised correlation and least-squares gain (signed) of the original's frames [from, to)
// against the candidate's frames lag later; from and to keep both within their clips.
void compare(const Audio &original, const Audio &candidate, long lag, size_t from, size_t to, double &correlation,
             double &gain);

// An even length at least n that FFTW transforms fast (2^a 3^b 5^c).
size_t fft_length(size_t n);

} // namespace prepare
