// earbench-prepare runs in four stages, which main() calls in turn, each in a file of its own:
// 1. stage_command_line.cpp: the command line and the plan into the settings and the test's
//    definition (--check, --help and --version answer there and end the run);
// 2. stage_read_align.cpp: every input opened before any work; per sound, the original's excerpt
//    read and each candidate read or encoded, lined up with it, cut to the part all cover, faded;
// 3. stage_level.cpp: polarity, --match-level's loudness, the headroom, and the 16-bit clips;
// 4. stage_write.cpp: the clips, config.txt, the cues and SHA256SUMS written and the folder put
//    in place, the summary; and --check, which reads a folder as the tester will.
// This header holds what the stages share: the settings, the summary's rows, the folder being
// written, and the messages (a line on standard error, the progress bar).
#pragma once
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "audio.h"
#include "codecs.h"
#include "folder_writer.h"

namespace prepare {

const double DEFAULT_MAX_SECONDS = 30;  // every switch in the tester restarts the clip
const double MIN_SECONDS = 0.5;         // loudness is measured in blocks of 0.4 s
const double SEARCH_SECONDS = 10;       // how far a candidate file may be shifted, either way
const long ENCODER_SLACK = CLIP_RATE;   // how much earlier than the excerpt an encoder's output may start
const double MIN_CORRELATION = 0.5;     // below this a candidate is not a version of the original
const double WEAK_CORRELATION = 0.8;    // below this the match may be a wrong one (very low bit rates)
const double LEVEL_WARNING_LU = 0.1;
const double LEVEL_MATCH_LU = 0.05;
const double MAX_LACK_SECONDS = 0.5;    // what a candidate may lack of the excerpt, both ends together
const double DEFAULT_FADE_MS = 5;       // at both ends of every clip
const double RIVAL_MARGIN = 0.05;       // a second lag this close in correlation is warned about

struct Candidate {
    std::string label, pattern;  // pattern empty for an encoding
    Encoding encoding;
};

// An original and where its excerpt lies.
struct Original {
    std::string path;
    double start = 0, length = -1;  // seconds; -1: to the end
    std::string where;              // its plan line, "" from the command line
};

enum class Headroom { fixed, by_sound, by_test };

// What the command line asks for.
struct Settings {
    TestDefinition def;
    std::vector<Candidate> candidates;
    std::vector<Original> originals;
    std::string target, plan;
    double start = 0, length = -1, headroom = 0, fade_ms = DEFAULT_FADE_MS;
    Headroom headroom_mode = Headroom::fixed;
    bool name_given = false, excerpt_given = false, match_level = false, force = false;
};

// One line of the summary.
struct Row {
    std::string sound, candidate;
    long delay = 0;
    bool inverted = false;
    double correlation = 1, lufs = 0, level_lu = 0, set_db = 0;
    bool matched = false;
    long clipped = 0;
    size_t head = 0, tail = 0;  // frames of the excerpt the candidate lacks
};

// What every clip of a sound was cut to and lowered by, for the summary.
struct SoundNote {
    std::string sound;
    size_t excerpt = 0, head = 0, tail = 0;  // frames: the excerpt, and what was cut at either end
    std::string head_by, tail_by;            // the candidates that lacked it
    double headroom = 0;
};

// Where the excerpt lies in an original.
struct Excerpt {
    int64_t start_src = 0, count_src = 0;  // at the file's rate
    int64_t start44 = 0;                   // at the tester's rate
    size_t length44 = 0;
};

// The clips of a sound, cut to the part all of them cover and faded alike, each candidate with
// its polarity put right and, with --match-level, at the original's loudness; before headroom.
struct SoundClips {
    std::vector<Audio> clips;  // the original first, then the candidates in order
    std::vector<Row> rows;
    SoundNote note;
    float peak = 0;            // the largest sample of them all (1.0 = full scale)
};

extern Settings settings;
extern std::vector<Row> rows;         // the summary's lines, in order
extern std::vector<SoundNote> notes;  // the summary's notes, per sound
extern FolderWriter writer;
extern std::string program_folder;    // this program's folder with its '/', "" when found on PATH

// One line on standard error, the progress bar cleared first; fail removes what was written and
// exits with STATUS.
[[noreturn]] void fail(int status, const std::string &message);
void warn(const std::string &message);
void catch_ending_signals();

// A bar on standard error for a stage that has run over a second, on a terminal only, never
// wider than the terminal.
class Progress {
public:
    void stage(const std::string &label);
    void update(double fraction);
    void done();
    ProgressFn fn();

private:
    using clock = std::chrono::steady_clock;
    bool tty_ = isatty(2);
    int width_ = 0;
    std::string label_;
    clock::time_point start_, last_;
};
extern Progress progress;

size_t text_width(const std::string &text);
std::string padded(const std::string &text, size_t width, bool right = false);
std::string seconds(double value);
std::string fixed(const char *format, double value);
std::string plural(size_t n, const char *one, const char *many);

// 1. The options into settings, the originals from the command line or the plan, and the test's
// definition; --check, --help and --version answer and exit here.
void read_command_line(int argc, char **argv);

// 2. Every input readable, and where each original's excerpt lies, before any work starts.
struct Inputs {
    std::vector<FileInfo> originals;
    std::vector<Excerpt> excerpts;
};
Inputs open_inputs();
// Sound S's clips, lined up, cut and faded alike; REPORT: say its warnings (a first pass that
// only looks for the peak says nothing).
SoundClips build_sound(size_t s, const FileInfo &info, const Excerpt &e, bool report);

// 3. The level of every clip: polarity and --match-level's gain while the clips are built, the
// headroom that keeps a peak within 16 bits, and each candidate's 16 bits as written.
void set_level(Audio &clip, bool inverted, double target, Row &row);
double least_headroom(float peak);
std::vector<int16_t> candidate_pcm(const Audio &clip, float lowered, double target, uint32_t seed, Row &r,
                                   float &peak);
void warn_clipped(const std::string &what, long clipped, float peak, double given);
void warn_about(const Row &r);

// 4. The folder and what is said of it.
void write_sound(size_t s, SoundClips &sound, double headroom);
void write_test_files();
void print_summary();
void print_next(const std::string &folder);
int run_check(const std::string &folder);

} // namespace prepare
