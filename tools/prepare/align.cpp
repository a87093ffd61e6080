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

Aligner::Aligner(const Audio &original) : original_(original) {}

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
    long best_lag = 0;
    float best = -1;
    for (long d = min_lag; d <= max_lag; d++) {
        float v = std::fabs(t->work.real[d < 0 ? (long)n + d : d]);
        if (v > best)
            best = v, best_lag = d;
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

void fade_padding(Audio &clip, size_t head, size_t tail, size_t fade)
{
    const double PI = 3.14159265358979323846;
    size_t frames = clip.frames();
    if (head + tail >= frames)
        return;
    size_t audio = frames - head - tail;
    size_t in = head ? std::min(fade, audio / 2) : 0, out = tail ? std::min(fade, audio / 2) : 0;
    auto ramp = [&](size_t i, size_t n) { return (float)(0.5 - 0.5 * std::cos(PI * ((double)i + 0.5) / (double)n)); };
    for (size_t i = 0; i < in; i++) {
        clip.left[head + i] *= ramp(i, in);
        clip.right[head + i] *= ramp(i, in);
    }
    for (size_t i = 0; i < out; i++) {
        clip.left[frames - tail - 1 - i] *= ramp(i, out);
        clip.right[frames - tail - 1 - i] *= ramp(i, out);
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
