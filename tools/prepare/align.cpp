#include "align.h"

#include <fftw3.h>

#include <cmath>
#include <complex>
#include <stdexcept>

namespace prepare {

size_t fft_length(size_t n)
{
    size_t best = 1;
    while (best < n)
        best *= 2;
    for (size_t p7 = 1; p7 < best; p7 *= 7)
        for (size_t p5 = p7; p5 < best; p5 *= 5)
            for (size_t p3 = p5; p3 < best; p3 *= 3) {
                size_t m = p3;
                while (m < n)
                    m *= 2;
                if (m < best)
                    best = m;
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

struct Aligner::Transform {
    size_t n;
    Buffer left, right;  // the original's spectra
    Transform(const Audio &original, size_t length) : n(length), left(length), right(length)
    {
        for (int channel = 0; channel < 2; channel++) {
            Buffer &b = channel ? right : left;
            load(b.real, channel ? original.right : original.left, n);
            fftwf_plan plan = fftwf_plan_dft_r2c_1d((int)n, b.real, b.spectrum, FFTW_ESTIMATE);
            fftwf_execute(plan);
            fftwf_destroy_plan(plan);
        }
    }
    static void load(float *dest, const std::vector<float> &from, size_t n)
    {
        size_t m = std::min(from.size(), n);
        std::copy(from.begin(), from.begin() + (long)m, dest);
        std::fill(dest + m, dest + n, 0.0f);
    }
};

Aligner::Aligner(const Audio &original) : original_(original) {}

Aligner::~Aligner()
{
    for (auto &t : transforms_)
        delete t.second;
}

Alignment Aligner::align(const Audio &candidate) const
{
    // Long enough that no lag wraps around: every lag from -(original - 1) to candidate - 1.
    size_t n = fft_length(original_.frames() + candidate.frames());
    Transform *&t = transforms_[n];
    if (!t)
        t = new Transform(original_, n);
    size_t half = n / 2 + 1;
    Buffer c(n);
    std::vector<std::complex<float>> cross(half, 0.0f);
    fftwf_plan forward = fftwf_plan_dft_r2c_1d((int)n, c.real, c.spectrum, FFTW_ESTIMATE);
    for (int channel = 0; channel < 2; channel++) {
        Transform::load(c.real, channel ? candidate.right : candidate.left, n);
        fftwf_execute(forward);
        const fftwf_complex *o = channel ? t->right.spectrum : t->left.spectrum;
        for (size_t k = 0; k < half; k++)
            cross[k] += std::conj(std::complex<float>(o[k][0], o[k][1])) *
                        std::complex<float>(c.spectrum[k][0], c.spectrum[k][1]);
    }
    fftwf_destroy_plan(forward);
    for (size_t k = 0; k < half; k++) {
        c.spectrum[k][0] = cross[k].real();
        c.spectrum[k][1] = cross[k].imag();
    }
    fftwf_plan inverse = fftwf_plan_dft_c2r_1d((int)n, c.spectrum, c.real, FFTW_ESTIMATE);
    fftwf_execute(inverse);
    fftwf_destroy_plan(inverse);
    // index d holds lag d, index n - d lag -d
    long best_lag = 0;
    float best = -1;
    for (long d = 0; d < (long)candidate.frames(); d++)
        if (std::fabs(c.real[d]) > best)
            best = std::fabs(c.real[d]), best_lag = d;
    for (long d = 1; d < (long)original_.frames(); d++)
        if (std::fabs(c.real[n - (size_t)d]) > best)
            best = std::fabs(c.real[n - (size_t)d]), best_lag = -d;

    Alignment result;
    result.lag = best_lag;
    double gain = 0;
    // measured where the candidate has audio: padding would read as a level loss
    long from = std::max(0L, -best_lag), to = std::min((long)original_.frames(), (long)candidate.frames() - best_lag);
    compare(original_, cut(candidate, best_lag, original_.frames()), (size_t)from, (size_t)std::max(from, to),
            result.correlation, gain);
    result.inverted = gain < 0;
    result.gain = std::fabs(gain);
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

void compare(const Audio &original, const Audio &candidate, size_t from, size_t to, double &correlation,
             double &gain)
{
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = from; i < to && i < original.frames(); i++) {
        xy += (double)original.left[i] * candidate.left[i] + (double)original.right[i] * candidate.right[i];
        xx += (double)original.left[i] * original.left[i] + (double)original.right[i] * original.right[i];
        yy += (double)candidate.left[i] * candidate.left[i] + (double)candidate.right[i] * candidate.right[i];
    }
    correlation = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
    gain = xx > 0 ? xy / xx : 0;
}

} // namespace prepare
