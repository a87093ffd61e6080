// Stage 3: the level of every clip: polarity, --match-level's loudness, the headroom, 16 bits.
#include <cmath>
#include <string>
#include <vector>

#include "level.h"
#include "run.h"

namespace prepare {

namespace {

// The headroom, rounded up to 0.1 dB, that keeps a peak (1.0 = full scale, after the headroom
// given) within 16 bits with its dither.
double headroom_for(float peak, double given)
{
    double needed = std::ceil((given + to_db(peak / (32767.0 / 32768.0)) + 0.01) * 10) / 10;
    return std::max(needed, given + 0.1);  // the dither alone may reach past full scale
}

} // namespace

void warn_clipped(const std::string &what, long clipped, float peak, double given)
{
    if (clipped)
        warn("warning: " + what + ": " + std::to_string(clipped) + " samples clipped at 16-bit full scale; " +
             fixed("--headroom %.1f", headroom_for(peak, given)) + " (or auto) avoids it");
}

void warn_about(const Row &r)
{
    std::string what = r.candidate + " of " + r.sound;
    if (r.correlation < WEAK_CORRELATION)
        warn("warning: " + what + fixed(" matches its original only weakly (correlation %.2f)", r.correlation) +
             "; check its alignment by ear");
    if (!std::isfinite(r.level_lu))
        warn("warning: " + what + ": its loudness cannot be measured against the original's");
    else if (!r.matched && std::fabs(r.level_lu) > LEVEL_WARNING_LU)
        warn("warning: " + what + " is " + fixed("%.2f LU ", std::fabs(r.level_lu)) +
             (r.level_lu > 0 ? "louder" : "quieter") + " than the original (BS.1770 loudness); --match-level corrects it");
    else if (r.matched && std::fabs(r.level_lu) > LEVEL_MATCH_LU)
        warn("warning: " + what + fixed(" could be brought only to %+.2f LU of the original, clipping", r.level_lu));
}

// The least headroom, to 0.01 dB, that keeps a peak (1.0 = full scale) within 16 bits after
// the dither, which moves a sample by less than one step either way.
double least_headroom(float peak)
{
    double needed = to_db(peak * 32768.0 / 32766.5);
    return needed > 0 ? std::ceil(needed * 100 - 1e-9) / 100 : 0;
}

// Polarity put right and, with --match-level, the original's loudness, measured on the clips
// as cut; the gain goes into the row.
void set_level(Audio &clip, bool inverted, double target, Row &row)
{
    double gain = inverted ? -1 : 1;
    if (settings.match_level) {
        double before = loudness(clip, (float)gain);
        if (std::isfinite(before) && std::isfinite(target))
            gain *= from_db(target - before);
    }
    row.set_db = to_db(std::fabs(gain));
    row.matched = settings.match_level;
    for (size_t i = 0; i < clip.frames(); i++) {
        clip.left[i] = (float)(clip.left[i] * gain);
        clip.right[i] = (float)(clip.right[i] * gain);
    }
}

// A candidate's clip, lowered by the headroom; with --match-level its gain is set again where
// dither or clipping moved its loudness off the original's.
std::vector<int16_t> candidate_pcm(const Audio &clip, float lowered, double target, uint32_t seed, Row &r,
                                   float &peak)
{
    double gain = 1;
    std::vector<int16_t> pcm;
    for (int step = 0; step < 4; step++) {
        pcm = to_pcm16(clip, lowered * (float)gain, seed, r.clipped, &peak);
        r.lufs = loudness(pcm);
        if (!settings.match_level || !std::isfinite(r.lufs) || !std::isfinite(target) ||
            std::fabs(r.lufs - target) <= LEVEL_MATCH_LU / 2)
            break;
        gain *= from_db(target - r.lufs);
    }
    r.set_db += to_db(gain);
    r.level_lu = r.lufs - target;
    return pcm;
}

} // namespace prepare
