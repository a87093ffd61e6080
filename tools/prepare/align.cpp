#include "align.h"

#include <fftw3.h>

#include <cmath>
#include <complex>
#include <stdexcept>

namespace prepare {

size_t fft_length(size_t n)
{
    size_t best = 2;
    while (best < n)
        best *= 2;
    for (size_t p5 = 2; p5 < best; p5 *= 5)
        for (size_t p3 = p5; p3 < best; p3 *= 3) {
            size_t m = p3;
            while (m < n)
                m *= 2;
            best = std::min(best, m);
        }
    return best;
}

namespace {

struct Buffer {
    float *real;
    fftwf_complex *spectrum;
    explicit Buffer(size_t n)
        : real(fftwf_alloc_real(n)), spectrum(fftwf_alloc_complex(n / 2 + 1))
    {
        if (!real || !spectrum)
            throw std::bad_alloc();
    }
    ~Buffer()
    {
        fftwf_free(real);
        fftwf_free(spectrum);
    }
};

} // namespace

// The transforms of one length: the original's spectra, and a work buffer with its plans.
struct Aligner::Transform {
    size_t n;
    std::vector<std::complex<float>> left, right;
    Buffer work;
    fftwf_plan forward, inverse;

    Transform(const Audio &original, size_t length) : n(length), work(length)
    {
        forward = fftwf_plan_dft_r2c_1d((int)n, work.real, work.spectrum, FFTW_ESTIMATE);
        inverse = fftwf_plan_dft_c2r_1d((int)n, work.spectrum, work.real, FFTW_ESTIMATE);
        left = spectrum(original.left);
        right = spectrum(original.right);
    }
    ~Transform()
    {
        fftwf_destroy_plan(forward);
        fftwf_destroy_plan(inverse);
    }
    void transform(const std::vector<float> &samples)
    {
        size_t m = std::min(samples.size(), n);
        std::copy(samples.begin(), samples.begin() + (long)m, work.real);
        std::fill(work.real + m, work.real + n, 0.0f);
        fftwf_execute(forward);
    }
    std::vector<std::complex<float>> spectrum(const std::vector<float> &samples)
    {
        transform(samples);
        const std::complex<float> *s = reinterpret_cast<const std::complex<float> *>(work.spectrum);
        return std::vector<std::complex<float>>(s, s + n / 2 + 1);
    }
};

namespace {

double frame_energy(const Audio &audio, long i)
{
    double l = audio.left[(size_t)i], r = audio.right[(size_t)i];
    return l * l + r * r;
}

// The energy of frames [a, b) of the audio, negative for [b, a) when b < a.
double span(const Audio &audio, long a, long b)
{
    double sum = 0;
    for (long i = std::min(a, b); i < std::max(a, b); i++)
        sum += frame_energy(audio, i);
    return a <= b ? sum : -sum;
}

// The normalised correlation of every lag searched, from the raw cross-correlation, or -1 where
// the clips overlap too little, or where either is (nearly) silent, to say anything.
struct LagScores {
    long min_lag;
    std::vector<double> score;
    double at(long lag) const { return score[(size_t)(lag - min_lag)]; }
};

// The energies of the overlap are carried from lag to lag, whose ends move by a frame at most.
LagScores normalised(const float *cross, size_t n, const Audio &original, double original_energy,
                     const Audio &candidate, long min_lag, long max_lag)
{
    long length = (long)original.frames(), frames = (long)candidate.frames();
    long least = std::max(1L, std::min(length, frames) / 2);
    // float transforms leave an error of about 1e-7 of the whole; energies a million times
    // smaller than the whole would turn it into a false match
    double quiet_original = original_energy * 1e-6, quiet_candidate = span(candidate, 0, frames) * 1e-6;
    LagScores s{min_lag, std::vector<double>((size_t)(max_lag - min_lag + 1), -1.0)};
    double eo = 0, ec = 0;
    long last_from = 0, last_to = 0, last_lag = 0;  // of the last lag whose clips overlapped
    bool carried = false;
    for (long d = min_lag; d <= max_lag; d++) {
        long from = std::max(0L, -d), to = std::min(length, frames - d);
        if (to <= from) {
            carried = false;
            continue;
        }
        if (!carried) {
            eo = span(original, from, to);
            ec = span(candidate, from + d, to + d);
        } else {
            eo += span(original, last_to, to) - span(original, last_from, from);
            ec += span(candidate, last_to + last_lag, to + d) - span(candidate, last_from + last_lag, from + d);
        }
        carried = true;
        last_from = from, last_to = to, last_lag = d;
        if (to - from < least || eo <= quiet_original || ec <= quiet_candidate)
            continue;
        // FFTW's inverse transform leaves the sums n times larger
        s.score[(size_t)(d - min_lag)] = std::fabs(cross[d < 0 ? (long)n + d : d]) / (double)n / std::sqrt(eo * ec);
    }
    return s;
}

// The best lag, and the best outside its peak.
void best_lags(const LagScores &s, long &best, long &rival)
{
    long max_lag = s.min_lag + (long)s.score.size() - 1;
    best = s.min_lag;
    for (long d = s.min_lag; d <= max_lag; d++)
        if (s.at(d) > s.at(best))
            best = d;
    rival = best;
    for (long d = s.min_lag; d <= max_lag; d++)
        if (std::labs(d - best) >= RIVAL_DISTANCE && (rival == best || s.at(d) > s.at(rival)))
            rival = d;
}

} // namespace

Aligner::Aligner(const Audio &original) : original_(original), energy_(span(original, 0, (long)original.frames())) {}

Aligner::~Aligner()
{
    for (auto &t : transforms_)
        delete t.second;
}

Alignment Aligner::align(const Audio &candidate, long min_lag, long max_lag) const
{
    long length = (long)original_.frames(), frames = (long)candidate.frames();
    // Long enough that no lag searched wraps around onto another.
    size_t n = fft_length((size_t)std::max(length + max_lag, frames - min_lag) + 1);
    Transform *&t = transforms_[n];
    if (!t)
        t = new Transform(original_, n);
    size_t half = n / 2 + 1;
    std::vector<std::complex<float>> cross(half);
    std::complex<float> *spectrum = reinterpret_cast<std::complex<float> *>(t->work.spectrum);
    t->transform(candidate.left);
    for (size_t k = 0; k < half; k++)
        cross[k] = std::conj(t->left[k]) * spectrum[k];
    t->transform(candidate.right);
    for (size_t k = 0; k < half; k++)
        spectrum[k] = cross[k] + std::conj(t->right[k]) * spectrum[k];
    fftwf_execute(t->inverse);
    // index d holds lag d, index n - d lag -d
    LagScores scores = normalised(t->work.real, n, original_, energy_, candidate, min_lag, max_lag);
    long best_lag = 0, rival = 0;
    best_lags(scores, best_lag, rival);
    if (scores.at(best_lag) < 0) {  // too little overlap anywhere: the raw peak
        float best = -1;
        for (long d = min_lag; d <= max_lag; d++) {
            float v = std::fabs(t->work.real[d < 0 ? (long)n + d : d]);
            if (v > best)
                best = v, best_lag = d;
        }
    }

    Alignment result;
    result.lag = best_lag;
    double gain = 0;
    // measured where the candidate has audio
    long from = std::min(length, std::max(0L, -best_lag)), to = std::max(from, std::min(length, frames - best_lag));
    compare(original_, candidate, best_lag, (size_t)from, (size_t)to, result.correlation, gain);
    result.inverted = gain < 0;
    result.correlation = std::fabs(result.correlation);
    result.head = (size_t)from;
    result.tail = (size_t)(length - to);
    if (rival != best_lag && scores.at(rival) >= 0) {
        result.rival_lag = rival;
        result.rival_correlation = scores.at(rival);
    }
    return result;
}

Audio cut(const Audio &candidate, long lag, size_t length)
{
    Audio out;
    out.rate = candidate.rate;
    out.resize(length);
    for (size_t i = 0; i < length; i++) {
        long j = lag + (long)i;
        if (j >= 0 && j < (long)candidate.frames()) {
            out.left[i] = candidate.left[(size_t)j];
            out.right[i] = candidate.right[(size_t)j];
        }
    }
    return out;
}

void fade_ends(Audio &clip, size_t fade)
{
    const double PI = 3.14159265358979323846;
    size_t frames = clip.frames(), n = std::min(fade, frames / 2);
    for (size_t i = 0; i < n; i++) {
        float gain = (float)(0.5 - 0.5 * std::cos(PI * ((double)i + 0.5) / (double)n));
        clip.left[i] *= gain;
        clip.right[i] *= gain;
        clip.left[frames - 1 - i] *= gain;
        clip.right[frames - 1 - i] *= gain;
    }
}

void compare(const Audio &original, const Audio &candidate, long lag, size_t from, size_t to, double &correlation,
             double &gain)
{
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = from; i < to; i++) {
        double l = original.left[i], r = original.right[i];
        double cl = candidate.left[(size_t)((long)i + lag)], cr = candidate.right[(size_t)((long)i + lag)];
        xy += l * cl + r * cr;
        xx += l * l + r * r;
        yy += cl * cl + cr * cr;
    }
    correlation = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
    gain = xx > 0 ? xy / xx : 0;
}

} // namespace prepare
