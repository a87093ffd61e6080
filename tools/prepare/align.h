// Lining a candidate up with its original: delay by FFT cross-correlation, normalised over the
// part both cover, polarity, and what of the excerpt the candidate covers.
#pragma once
#include <map>

#include "audio.h"

namespace prepare {

struct Alignment {
    long lag = 0;             // candidate frame lag + n lines up with original frame n
    bool inverted = false;    // the candidate's polarity is reversed
    double correlation = 0;   // normalised, where the aligned clips overlap (-1 to 1)
    size_t head = 0, tail = 0; // frames of the excerpt before and after the candidate's audio
    // The best lag outside the chosen one's peak (music that repeats has one a bar away), and
    // its normalised correlation; 0 when no other lag was searched.
    long rival_lag = 0;
    double rival_correlation = 0;
};

// Keeps the original excerpt's spectra so that every candidate of a sound costs one
// transform per channel and one inverse.
class Aligner {
public:
    explicit Aligner(const Audio &original);
    ~Aligner();
    Aligner(const Aligner &) = delete;
    Aligner &operator=(const Aligner &) = delete;

    // Finds the lag in [min_lag, max_lag] whose correlation, normalised over the frames both
    // clips cover there, is highest, among the lags where they overlap by at least half the
    // shorter of them; so a lag that covers more does not win by its length alone.
    Alignment align(const Audio &candidate, long min_lag, long max_lag) const;

private:
    struct Transform;
    Audio original_;
    double energy_;  // of the original, both channels
    mutable std::map<size_t, Transform *> transforms_;  // by transform length
};

// The candidate's frames [lag, lag + length), silence outside it.
Audio cut(const Audio &candidate, long lag, size_t length);

// Raised-cosine fades of fade frames (at most half the clip) at its start and its end: every
// clip of a sound gets the same, so that no clip's edge differs from another's.
void fade_ends(Audio &clip, size_t fade);

// Lags closer than this to the best one belong to its own peak, not to a rival.
const long RIVAL_DISTANCE = CLIP_RATE / 100;

// Normalised correlation and least-squares gain (signed) of the original's frames [from, to)
// against the candidate's frames lag later; from and to keep both within their clips.
void compare(const Audio &original, const Audio &candidate, long lag, size_t from, size_t to, double &correlation,
             double &gain);

// An even length at least n that FFTW transforms fast (2^a 3^b 5^c).
size_t fft_length(size_t n);

} // namespace prepare
