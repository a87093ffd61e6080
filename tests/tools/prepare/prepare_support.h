// Running earbench-prepare on signals made in the test, and reading what it leaves.
#pragma once
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "audio.h"

// A music-like stereo signal with a known truth: decaying harmonic notes and a band-limited
// noise bed, different in the two channels, nothing above about 10 kHz. seed picks another
// "recording".
prepare::Audio test_signal(double seconds, int rate, uint32_t seed = 1);
// A sequenced drum kit: kick, snare and hi-hat hits with sharp attacks at 120 beats a minute,
// panned apart, peaking at about peak (1.0 = full scale). What lossy codecs keep only in part.
prepare::Audio drum_signal(double seconds, int rate, double peak);
// The same signal evaluated at time t (seconds), both channels.
void test_signal_at(double t, uint32_t seed, float &left, float &right);

// Writes audio with libsndfile; format is an SF_FORMAT_* value; channels 1 takes the left.
void write_audio(const std::string &path, const prepare::Audio &audio, int format, int channels = 2);

// The audio delayed by delay frames (negative: its start cut off), scaled by gain.
prepare::Audio shifted(const prepare::Audio &audio, long delay, double gain);

struct ToolResult {
    int status = -1;
    std::string out, err;
};
// Runs build/bin/earbench-prepare; with max_file_bytes >= 0 no file it writes may grow past that
// size (a full disk, as far as the tool can tell). A run that hangs is ended by SIGALRM after 60 s.
ToolResult run_tool(const std::vector<std::string> &args, long max_file_bytes = -1);
// Starts it without waiting, its output to the files named; returns the process id, which
// wait_status (harness.h) waits for.
int start_tool(const std::vector<std::string> &args, const std::string &out_path, const std::string &err_path,
               long max_file_bytes = -1);

// A raw clip as interleaved samples.
std::vector<int16_t> read_clip(const std::string &path);

// Energy of a - b against the energy of a, in dB, over frames [from, to) of a; b is read shift
// frames later.
double residual_db(const std::vector<int16_t> &a, const std::vector<int16_t> &b, size_t from, size_t to,
                   long shift = 0);

// One row of the summary table, by sound and candidate.
struct SummaryRow {
    bool found = false;
    long delay = 0;
    bool inverted = false;
    double correlation = 0;
    std::string lufs;
    double level_lu = NAN, set_db = NAN;  // NAN where the table shows "-"
    long clipped = 0;
    std::string lacks;  // what of the excerpt the candidate lacks, "-" for nothing
};
SummaryRow summary_row(const std::string &out, const std::string &sound, const std::string &candidate);

// Names in a folder that begin with prefix (to find temporary folders left behind).
std::vector<std::string> names_starting(const std::string &folder, const std::string &prefix);
