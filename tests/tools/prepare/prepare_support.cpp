/*
 * Makes deterministic test signals, writes them with libsndfile, runs earbench-prepare with its
 * output captured, and reads back what it printed or wrote. Every signal takes its randomness from
 * hash_noise, so the same arguments always give the same samples. run_tool is start_tool followed
 * by wait_status. Only after the wait does it read the captured stdout and stderr files, so they
 * are complete. summary_row, read_clip and residual_db then turn the tool's table and raw clips
 * into numbers the tests compare.
 */
#include "prepare_support.h"

#include <dirent.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "harness.h"

namespace {

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Mixes the 32-bit index and maps the result from [0, 2^32) to [-1, 1). Each index always gives
// the same value, which keeps every signal reproducible.
double hash_noise(uint32_t n)
{
    n ^= n >> 16;
    n *= 0x7feb352d;
    n ^= n >> 15;
    n *= 0x846ca68b;
    n ^= n >> 16;
    return (double)n / 4294967296.0 * 2 - 1;
}

} // namespace

void test_signal_at(double t, uint32_t seed, float &left, float &right)
{
    const double PI = 3.14159265358979323846;
    double l = 0, r = 0;
    // a note every 0.15 s, pitch and pan drawn from the seed
    int first = std::max(0, (int)(t / 0.15) - 8);
    for (int k = first; k <= (int)(t / 0.15); k++) {
        double start = k * 0.15, age = t - start;
        if (age < 0)
            continue;
        // The exponent (h + 1) * 2.5 runs from 0 to 5, so pitches span 180 Hz to 180 * 32 = 5760
        // Hz. pan runs from 0 (all left) to 1 (all right).
        double f = 180 * std::pow(2.0, (hash_noise(seed * 7919u + (uint32_t)k) + 1) * 2.5);
        double pan = (hash_noise(seed * 104729u + (uint32_t)k) + 1) / 2;
        // The envelope rises linearly over 4 ms, then decays exponentially.
        double env = std::min(1.0, age / 0.004) * std::exp(-age * 4);
        double v = env * 0.12 * (std::sin(2 * PI * f * age) + 0.4 * std::sin(4 * PI * f * age + 1) +
                                 0.2 * std::sin(6 * PI * f * age + 2));
        l += v * (1 - pan);
        r += v * pan;
    }
    // a wobbling bed of three slow chirps
    l += 0.05 * std::sin(2 * PI * (300 + 40 * std::sin(t * (1 + seed % 5))) * t);
    r += 0.05 * std::sin(2 * PI * (2300 + 200 * std::sin(t * 0.7 * (1 + seed % 3))) * t + seed);
    left = (float)l;
    right = (float)r;
}

prepare::Audio drum_signal(double seconds, int rate, double peak)
{
    const double PI = 3.14159265358979323846;
    prepare::Audio a;
    a.rate = rate;
    a.resize((size_t)std::llround(seconds * rate));
    // Each step is 0.125 s long. age is the time since the step began, and beat is the step's
    // place in a 16-step bar.
    const double STEP = 0.125;  // sixteenth notes at 120 beats a minute
    uint32_t noise = 0;
    double dull = 0, duller = 0, hat_low = 0, largest = 0;
    for (size_t i = 0; i < a.frames(); i++) {
        double t = (double)i / rate;
        int step = (int)(t / STEP);
        double age = t - step * STEP;
        int beat = step % 16;
        // noise rolled off above about 8 kHz, as recordings of drums are
        dull += 0.6 * (hash_noise(++noise) - dull);
        duller += 0.6 * (dull - duller);
        double white = duller * 2;
        double kick = 0, snare = 0, hat = 0;
        // The kick sounds on beats 0, 4, 8, 12 and 10. Its phase derivative is 50 + 100 * exp(-30
        // age) Hz, so each hit sweeps from 150 Hz down toward 50 Hz.
        if (beat % 4 == 0 || beat == 10) {  // kick: a falling sine, struck
            double phase = 2 * PI * (50 * age + 100 / 30.0 * (1 - std::exp(-30 * age)));
            kick = std::sin(phase) * std::exp(-age * 9);
        }
        if (beat == 4 || beat == 12)  // snare: noise and a tone, quickly gone
            snare = (0.7 * white + 0.4 * std::sin(2 * PI * 190 * age)) * std::exp(-age * 22);
        hat_low += 0.35 * (white - hat_low);  // hi-hat: noise less its low part, every step
        // Odd steps decay at 90 per second and even steps at 45, so off-beat hats are shorter.
        hat = (white - hat_low) * std::exp(-age * (beat % 2 ? 90 : 45)) * 0.18;
        a.left[i] = (float)(0.6 * kick + 1.1 * snare + 1.0 * hat);
        a.right[i] = (float)(0.6 * kick + 1.2 * snare + 0.6 * hat);
        // The largest magnitude over both channels sets the scale. The second loop maps it to
        // peak, which may exceed 1.0, as with peak 4.0.
        largest = std::max({largest, std::fabs((double)a.left[i]), std::fabs((double)a.right[i])});
    }
    for (size_t i = 0; i < a.frames(); i++) {
        a.left[i] = (float)(a.left[i] * peak / largest);
        a.right[i] = (float)(a.right[i] * peak / largest);
    }
    return a;
}

prepare::Audio test_signal(double seconds, int rate, uint32_t seed)
{
    prepare::Audio a;
    a.rate = rate;
    a.resize((size_t)std::llround(seconds * rate));
    for (size_t i = 0; i < a.frames(); i++)
        test_signal_at((double)i / rate, seed, a.left[i], a.right[i]);
    return a;
}

void write_audio(const std::string &path, const prepare::Audio &audio, int format, int channels)
{
    SF_INFO info = {};
    info.samplerate = audio.rate;
    info.channels = channels;
    info.format = format;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f)
        throw std::runtime_error(path + ": " + sf_strerror(nullptr));
    // Frames are interleaved: even channels take left and odd ones take right, so with channels 1
    // only the left is written.
    std::vector<float> frames(audio.frames() * (size_t)channels);
    for (size_t i = 0; i < audio.frames(); i++)
        for (int c = 0; c < channels; c++)
            frames[i * (size_t)channels + (size_t)c] = c % 2 ? audio.right[i] : audio.left[i];
    sf_writef_float(f, frames.data(), (sf_count_t)audio.frames());
    sf_close(f);
}

prepare::Audio shifted(const prepare::Audio &audio, long delay, double gain)
{
    prepare::Audio out;
    out.rate = audio.rate;
    // The length is frames + delay. With delay -100, out[i] is audio[i + 100] and the clip is 100
    // frames shorter. With a positive delay, the first delay frames have no source and are not
    // assigned.
    out.resize((size_t)((long)audio.frames() + delay));
    for (size_t i = 0; i < out.frames(); i++) {
        long j = (long)i - delay;
        if (j >= 0 && j < (long)audio.frames()) {
            out.left[i] = (float)(audio.left[(size_t)j] * gain);
            out.right[i] = (float)(audio.right[(size_t)j] * gain);
        }
    }
    return out;
}

int start_tool(const std::vector<std::string> &args, const std::string &out_path, const std::string &err_path,
               long max_file_bytes)
{
    std::vector<std::string> argv = {program_path("earbench-prepare")};
    argv.insert(argv.end(), args.begin(), args.end());
    Capture how;
    how.timeout = 60;  // a tool that hangs ends by SIGALRM instead of holding up the tests
    how.max_file_bytes = max_file_bytes;
    return start_captured(argv, out_path, err_path, how);
}


ToolResult run_tool(const std::vector<std::string> &args, long max_file_bytes)
{
    TempFolder scratch;
    ToolResult result;
    // Waiting comes before reading, so the tool has finished writing both capture files.
    result.status = wait_status(start_tool(args, scratch.file("stdout"), scratch.file("stderr"), max_file_bytes));
    result.out = slurp(scratch.file("stdout"));
    result.err = slurp(scratch.file("stderr"));
    return result;
}

std::vector<int16_t> read_clip(const std::string &path)
{
    std::string bytes = slurp(path);
    std::vector<int16_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); i++)
        samples[i] = (int16_t)((uint8_t)bytes[2 * i] | ((uint8_t)bytes[2 * i + 1] << 8));
    return samples;
}

double residual_db(const std::vector<int16_t> &a, const std::vector<int16_t> &b, size_t from, size_t to,
                   long shift)
{
    double signal = 0, residual = 0;
    // Both clips are interleaved stereo, so frame indices and the shift are doubled. Samples of b
    // outside its range count as 0.
    for (size_t i = 2 * from; i < 2 * to && i < a.size(); i++) {
        long j = (long)i + 2 * shift;
        double other = j >= 0 && j < (long)b.size() ? b[(size_t)j] : 0;
        signal += (double)a[i] * a[i];
        residual += (a[i] - other) * (a[i] - other);
    }
    // The 1e-9 keeps the log finite when a equals b. A residual at 1% of the signal's energy gives
    // -20 dB.
    return 10 * std::log10((residual + 1e-9) / signal);
}

SummaryRow summary_row(const std::string &out, const std::string &sound, const std::string &candidate)
{
    std::istringstream lines(out);
    std::string line;
    SummaryRow row;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string s, c, polarity, level, set;
        fields >> s >> c;
        if (s != sound || c != candidate)
            continue;
        // The fields follow the table's column order; the rest of the line after clipped becomes
        // lacks. If several lines match, the last one wins. found is false if any field failed to
        // parse.
        fields >> row.delay >> polarity >> row.correlation >> row.lufs >> level >> set >> row.clipped;
        row.inverted = polarity == "inverted";
        row.found = !fields.fail();
        row.level_lu = level == "-" ? NAN : std::stod(level);
        row.set_db = set == "-" ? NAN : std::stod(set);
        std::getline(fields >> std::ws, row.lacks);
    }
    return row;
}

std::vector<std::string> names_starting(const std::string &folder, const std::string &prefix)
{
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty list.
    if (DIR *dir = opendir(folder.c_str())) {
        while (dirent *e = readdir(dir))
            if (std::string(e->d_name).compare(0, prefix.size(), prefix) == 0)
                names.push_back(e->d_name);
        closedir(dir);
    }
    return names;
}
