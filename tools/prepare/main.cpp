// earbench-prepare: a ready earbench test folder from recordings and real encoders.
#include <getopt.h>
#include <lame/lame.h>
#include <opus/opus.h>
#include <samplerate.h>
#include <sndfile.h>
#include <sys/ioctl.h>
#include <vorbis/codec.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "align.h"
#include "audio.h"
#include "check.h"
#include "codecs.h"
#include "folder_writer.h"
#include "level.h"
#include "plan.h"
#include "terminal_text.h"

using namespace prepare;

namespace {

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

const char USAGE[] =
    "usage: earbench-prepare [options] OUTPUT-FOLDER ORIGINAL...\n"
    "       earbench-prepare [options] --plan FILE OUTPUT-FOLDER\n"
    "       earbench-prepare --check FOLDER\n";

const char HELP_BODY[] =
    "Makes a folder that earbench runs as it is: one sound per ORIGINAL (named after its file),\n"
    "the original and every candidate as 44,100 Hz 16-bit stereo raw clips, each candidate lined\n"
    "up with its original to the sample, config.txt and the six cue clips.\n"
    "\n"
    "  --name TEXT                  test name (default: the folder's name)\n"
    "  --criteria PASS/TRIALS       pass mark and testing-room trials per candidate\n"
    "                               (default 9/10; at most 30 trials)\n"
    "  --encode LABEL=CODEC:SETTING encode each original with a real encoder and decode it back,\n"
    "                               e.g. --encode mp3-128=mp3:128 --encode opus-64=opus:64\n"
    "                                    --encode vorbis-q2=vorbis:2\n"
    "  --candidate LABEL=PATTERN    decoded files you made; {name} stands for the original's\n"
    "                               file name without folder and extension,\n"
    "                               e.g. --candidate aac=enc/{name}.m4a.wav\n"
    "  --start SECONDS              where the excerpt starts in the originals (default 0)\n"
    "  --length SECONDS             the excerpt's length (default: to the end, at most 30 s;\n"
    "                               at least 0.5 s). Every switch in the tester plays a clip\n"
    "                               from its beginning: choose a short passage\n"
    "  --plan FILE                  each original with its own excerpt, one line each:\n"
    "                               FILE START LENGTH (seconds; LENGTH - runs to the end;\n"
    "                               FILE relative to the plan's folder), in place of\n"
    "                               ORIGINAL..., --start and --length\n"
    "  --match-level                bring each candidate to its original's loudness (BS.1770,\n"
    "                               within 0.05 LU) instead of only warning about a difference\n"
    "                               over 0.1 LU\n"
    "  --headroom DB                lower the original and every candidate of every sound by\n"
    "                               DB, so that codecs that overshoot need not clip\n"
    "  --headroom auto              the least headroom that leaves no clip of a sound clipping,\n"
    "                               one for each sound (auto:test: one for the whole test)\n"
    "  --fade MS                    the raised-cosine fade at both ends of every clip\n"
    "                               (default 5 ms; 0 for none)\n"
    "  --force                      replace the test files of an existing OUTPUT-FOLDER (its\n"
    "                               result logs stay)\n"
    "  --check FOLDER               check a test folder as the tester will read it; changes\n"
    "                               nothing; one line per problem, status 1 if any\n"
    "  --help                       this text\n"
    "  --version                    the program and the libraries it encodes and converts with\n"
    "\n"
    "Codecs and their settings:\n";

const char HELP_TAIL[] =
    "\n"
    "Inputs: WAV, FLAC, Ogg Vorbis, Opus, MP3 and the other formats libsndfile reads, 173 Hz to\n"
    "11.29 MHz, mono or stereo. Up to 9 candidates (--encode and --candidate together) and 30\n"
    "originals. A candidate file may be shifted by up to 10 s either way against its original;\n"
    "its polarity is put right. Every clip of a sound is cut to the part that all of them cover\n"
    "(a candidate may lack at most 0.5 s of the excerpt). Labels name the candidates on the\n"
    "tester's screen; the clips take a suffix made from the label.\n"
    "Exit status: 0 done, 1 bad input, 2 bad usage, 130 interrupted (128 + the signal's number\n"
    "for other signals that end it); nothing is left behind unless the status is 0.\n";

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

Settings settings;
std::vector<Row> rows;
std::vector<SoundNote> notes;
FolderWriter writer;
std::string program_folder;
volatile sig_atomic_t progress_shown = 0;

void clear_progress();

[[noreturn]] void fail(int status, const std::string &message)
{
    clear_progress();
    fprintf(stderr, "earbench-prepare: %s\n", tool_common::terminal_safe(message).c_str());
    writer.discard();
    exit(status);
}

void warn(const std::string &message)
{
    clear_progress();
    fprintf(stderr, "earbench-prepare: %s\n", tool_common::terminal_safe(message).c_str());
}

// Any signal that ends the program removes what it wrote first; only async-signal-safe calls.
void on_signal(int signal)
{
    writer.discard_now();
    static const char text[] = "\nearbench-prepare: interrupted; nothing written\n";
    ssize_t written = write(2, text + (progress_shown ? 0 : 1), sizeof text - (progress_shown ? 1 : 2));
    (void)written;  // nothing more can be done about a closed standard error
    _exit(128 + signal);
}

void catch_ending_signals()
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigfillset(&action.sa_mask);
    for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ,
                       SIGVTALRM, SIGPROF}) {
        struct sigaction before;
        // a signal ignored from the start (nohup, a background job) stays ignored
        if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler != SIG_IGN)
            sigaction(signal, &action, nullptr);
    }
}

// Characters, not bytes, of UTF-8 text: what a terminal column holds.
size_t text_width(const std::string &text)
{
    size_t n = 0;
    for (unsigned char c : text)
        n += (c & 0xc0) != 0x80;
    return n;
}

std::string padded(const std::string &text, size_t width, bool right = false)
{
    std::string fill(width > text_width(text) ? width - text_width(text) : 0, ' ');
    return right ? fill + text : text + fill;
}

int terminal_columns()
{
    struct winsize size;
    if (ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

// A bar on standard error for a stage that has run over a second, on a terminal only, never
// wider than the terminal.
class Progress {
public:
    void stage(const std::string &label)
    {
        done();
        label_ = tool_common::terminal_safe(label);
        start_ = clock::now();
    }
    void update(double fraction)
    {
        if (!tty_)
            return;
        auto now = clock::now();
        if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(100))
            return;
        last_ = now;
        fraction = std::min(1.0, std::max(0.0, fraction));
        width_ = std::max(terminal_columns() - 1, 1);  // the last column would wrap
        int bar = std::min(30, std::max(0, (width_ - 6) / 3));
        int filled = (int)(fraction * bar);
        char percent[8];
        snprintf(percent, sizeof percent, "%3d%%", (int)(fraction * 100));
        std::string line = bar > 0 ? "[" + std::string((size_t)filled, '#') + std::string((size_t)(bar - filled), ' ') +
                                         "] " + percent + " " + label_
                                   : std::string(percent);
        line = line.substr(0, (size_t)width_);
        fprintf(stderr, "\r%s", padded(line, (size_t)width_).c_str());
        fflush(stderr);
        progress_shown = 1;
    }
    void done()
    {
        if (progress_shown)
            fprintf(stderr, "\r%s\r", std::string((size_t)width_, ' ').c_str());
        progress_shown = 0;
    }
    ProgressFn fn()
    {
        return [this](double f) { update(f); };
    }

private:
    using clock = std::chrono::steady_clock;
    bool tty_ = isatty(2);
    int width_ = 0;
    std::string label_;
    clock::time_point start_, last_;
};

Progress progress;

void clear_progress() { progress.done(); }

std::string seconds(double value)
{
    char text[32];
    snprintf(text, sizeof text, "%g s", value);
    return text;
}

std::string fixed(const char *format, double value)
{
    std::string text(snprintf(nullptr, 0, format, value), '\0');
    snprintf(&text[0], text.size() + 1, format, value);
    return text;
}

// A number from least to most, or fail with "expected ..."; what names the unit in the message.
double parse_number(const char *option, const char *text, double least, double most, const char *expected)
{
    char *end = nullptr;
    double v = strtod(text, &end);
    if (!*text || *end || !std::isfinite(v) || v < least || v > most)
        fail(2, std::string(option) + " " + text + ": expected " + expected);
    return v;
}

void parse_headroom(const std::string &text)
{
    if (text == "auto" || text == "auto:sound")
        settings.headroom_mode = Headroom::by_sound;
    else if (text == "auto:test")
        settings.headroom_mode = Headroom::by_test;
    else {
        settings.headroom_mode = Headroom::fixed;
        settings.headroom = parse_number("--headroom", text.c_str(), 0, 60, "0 to 60 dB, or auto (auto:test)");
    }
}

double parse_seconds(const char *option, const char *text, double least)
{
    char *end = nullptr;
    double v = strtod(text, &end);
    if (!*text || *end || !std::isfinite(v) || v < least || (least == 0 && v < 0))
        fail(2, std::string(option) + " " + text + ": expected " +
                    (least > 0 ? "at least " + seconds(least) : std::string("0 or more seconds")));
    return v;
}

std::string base_name(const std::string &path)
{
    std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string replace_name(const std::string &pattern, const std::string &name)
{
    std::string out = pattern;
    for (size_t at = out.find("{name}"); at != std::string::npos; at = out.find("{name}", at + name.size()))
        out.replace(at, 6, name);
    return out;
}

long long gcd(long long a, long long b) { return b ? gcd(b, a % b) : a; }

// Frames [from, from + count) of a file at its own rate, brought to 44,100 Hz. offset receives
// where the result begins in 44,100 Hz frames of the whole file; from is moved back onto a frame
// that falls on a whole 44,100 Hz frame, with room for the resampler's filter.
// runs receives the frames of the file where it was clipped before (full_scale_runs).
Audio load_region(const std::string &path, const FileInfo &info, int64_t from, int64_t count, int64_t &offset,
                  const std::string &what, std::vector<int64_t> &runs)
{
    int64_t step = info.rate / gcd(info.rate, CLIP_RATE), end = std::min(from + count, info.frames);
    if (info.rate != CLIP_RATE) {
        int64_t margin = info.rate / 5;
        from = std::max<int64_t>(0, from - margin);
        end = std::min(end + margin, info.frames);
    }
    from = from / step * step;
    Audio audio, resampled;
    std::string error;
    progress.stage(what + ": reading");
    if (!read_file(path, from, end - from, audio, error, progress.fn()))
        fail(1, path + ": " + error);
    runs = full_scale_runs(audio);
    for (int64_t &run : runs)
        run += from;
    progress.stage(what + ": resampling");
    if (!resample(audio, CLIP_RATE, resampled, error, progress.fn()))
        fail(1, path + ": " + error);
    offset = from * CLIP_RATE / info.rate;
    return resampled;
}

// Its header, or fail naming the file (after prefix) and what it is for (after it, in brackets).
FileInfo probe(const std::string &path, const std::string &prefix, const std::string &role)
{
    FileInfo info;
    std::string error;
    if (!probe_file(path, info, error))
        fail(1, prefix + path + ": " + error + (role.empty() ? "" : " (" + role + ")"));
    return info;
}

FileInfo probe(const std::string &path) { return probe(path, "", ""); }

// The headroom, rounded up to 0.1 dB, that keeps a peak (1.0 = full scale, after the headroom
// given) within 16 bits with its dither.
double headroom_for(float peak, double given)
{
    double needed = std::ceil((given + to_db(peak / (32767.0 / 32768.0)) + 0.01) * 10) / 10;
    return std::max(needed, given + 0.1);  // the dither alone may reach past full scale
}

void warn_clipped(const std::string &what, long clipped, float peak, double given)
{
    if (clipped)
        warn("warning: " + what + ": " + std::to_string(clipped) + " samples clipped at 16-bit full scale; " +
             fixed("--headroom %.1f", headroom_for(peak, given)) + " (or auto) avoids it");
}

// The least headroom, to 0.01 dB, that keeps a peak (1.0 = full scale) within 16 bits after
// the dither, which moves a sample by less than one step either way.
double least_headroom(float peak)
{
    double needed = to_db(peak * 32768.0 / 32766.5);
    return needed > 0 ? std::ceil(needed * 100 - 1e-9) / 100 : 0;
}

std::string plural(size_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string format_lufs(double lufs) { return std::isfinite(lufs) ? fixed("%.1f", lufs) : "-inf"; }

std::string format_lack(const Row &r)
{
    if (!r.head && !r.tail)
        return "-";
    std::string text;
    if (r.head)
        text = "start " + fixed("%.3f s", (double)r.head / CLIP_RATE);
    if (r.tail)
        text += (text.empty() ? "" : ", ") + std::string("end ") + fixed("%.3f s", (double)r.tail / CLIP_RATE);
    return text;
}

std::vector<std::string> summary_cells(const Row &r, bool original)
{
    return {r.sound,
            r.candidate,
            std::to_string(r.delay),
            r.inverted ? "inverted" : "+",
            fixed("%.3f", r.correlation),
            format_lufs(r.lufs),
            original ? "-" : fixed("%+.2f", r.level_lu),
            r.matched ? fixed("%+.2f", r.set_db) : "-",
            std::to_string(r.clipped),
            original ? "-" : format_lack(r)};
}

std::string cut_text(size_t frames, const char *end, const std::string &by)
{
    return fixed("%.3f s", (double)frames / CLIP_RATE) + " at the " + end + " (" + by + " lacks it)";
}

// Per sound: what every clip was cut to and why, and the headroom; what the encoders were fed.
void print_notes()
{
    bool lowered = false;
    for (const SoundNote &n : notes) {
        std::string text = n.sound + ": every clip " + fixed("%.3f s", (double)(n.excerpt - n.head - n.tail) / CLIP_RATE);
        if (n.head || n.tail) {
            text += " of the " + fixed("%.3f s", (double)n.excerpt / CLIP_RATE) + " excerpt, cut ";
            if (n.head)
                text += cut_text(n.head, "start", n.head_by);
            if (n.tail)
                text += std::string(n.head ? " and " : "") + cut_text(n.tail, "end", n.tail_by);
        }
        if (settings.fade_ms > 0)
            text += fixed(", faded in and out over %g ms", settings.fade_ms);
        if (n.headroom > 0 || settings.headroom_mode != Headroom::fixed)
            text += fixed(", lowered by %.2f dB", n.headroom) +
                    (settings.headroom_mode == Headroom::by_sound  ? " (--headroom auto: the least for this sound)"
                     : settings.headroom_mode == Headroom::by_test ? " (--headroom auto:test: the least for the test)"
                                                                   : "");
        lowered = lowered || n.headroom > 0;
        printf("%s\n", tool_common::terminal_safe(text).c_str());
    }
    bool encodes = false;
    for (const Candidate &c : settings.candidates)
        encodes = encodes || c.pattern.empty();
    if (encodes)
        printf("--encode: each encoder was fed the original's whole excerpt as read, in floats at 44,100 Hz%s;\n"
               "the decoded output was then cut and faded as the original%s.\n",
               lowered ? ", not lowered" : "", lowered ? ", and lowered by the same headroom" : "");
}

void print_summary()
{
    std::vector<std::vector<std::string>> table = {
        {"sound", "candidate", "delay", "polarity", "correlation", "LUFS", "level LU", "set dB", "clipped", "lacks"}};
    for (const Row &r : rows)
        table.push_back(summary_cells(r, r.candidate == ORIGINAL_LABEL));
    std::vector<size_t> widths(table[0].size());
    for (const auto &line : table)
        for (size_t c = 0; c < line.size(); c++)
            widths[c] = std::max(widths[c], text_width(line[c]));
    for (const auto &line : table) {
        std::string text;
        for (size_t c = 0; c < line.size(); c++) {
            bool number = c >= 2 && c != 3 && c != 9;  // text columns to the left, numbers to the right
            std::string cell = c + 1 == line.size() ? line[c] : padded(line[c], widths[c], number);
            text += (c ? "  " : "") + cell;
        }
        printf("%s\n", text.c_str());
    }
    printf("\ndelay: frames at 44,100 Hz by which a candidate came late against its original (negative:\n"
           "early), removed; for --encode it is the encoder's own delay (1105 frames for LAME).\n"
           "level LU: loudness against the original (BS.1770, gated); set dB: the gain --match-level set.\n"
           "lacks: what of the excerpt a candidate had no audio for; every clip of its sound is cut by it.\n");
    print_notes();
}

std::string shell_quoted(const std::string &text)
{
    if (text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-+./,:@") ==
        std::string::npos)
        return text;
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// How to start the tester on a folder: the earbench beside this program, else the one on PATH.
void print_next(const std::string &folder)
{
    std::string tester = program_folder + "earbench";
    if (program_folder.empty() || access(tester.c_str(), X_OK) != 0)
        tester = "earbench";
    printf("next: %s %s\n", shell_quoted(tester).c_str(), shell_quoted(folder).c_str());
}

int run_check(const std::string &folder)
{
    if (access(folder.c_str(), F_OK) != 0)
        fail(2, "--check " + folder + ": no such folder");
    std::vector<std::string> problems = check_folder(folder);
    std::vector<tool_common::ListedFile> listed;
    std::string list_error;
    switch (tool_common::read_file_list(folder, listed, list_error)) {
    case tool_common::ListState::absent:
        printf("%s: no %s (older folders have none): the files are not checked against digests\n", folder.c_str(),
               tool_common::FILE_LIST_NAME);
        break;
    case tool_common::ListState::unreadable:
        problems.push_back(list_error);
        break;
    case tool_common::ListState::read:
        for (const std::string &p : tool_common::verify_file_list(folder, listed))
            problems.push_back(p);
    }
    for (const std::string &p : problems)
        printf("%s\n", tool_common::terminal_safe(p).c_str());
    if (!problems.empty())
        return 1;
    printf("%s: ready for earbench\n", folder.c_str());
    print_next(folder);
    return 0;
}

void add_candidate(int opt, const std::string &arg)
{
    const char *option = opt == 'e' ? "--encode " : "--candidate ";
    size_t equal = arg.find('=');
    Candidate c;
    c.label = arg.substr(0, equal);
    std::string error;
    if (equal == std::string::npos)
        fail(2, option + arg + ": expected LABEL=" + (opt == 'e' ? "CODEC:SETTING" : "PATTERN"));
    std::string problem = label_problem(c.label);
    if (!problem.empty())
        fail(2, option + arg + ": " + problem);
    for (const Candidate &other : settings.candidates)
        if (other.label == c.label)
            fail(2, option + arg + ": the label '" + c.label + "' is used twice");
    if (opt == 'e' && !parse_encoding(arg.substr(equal + 1), c.encoding, error))
        fail(2, option + arg + ": " + error);
    if (opt == 'c')
        c.pattern = arg.substr(equal + 1);
    if (opt == 'c' && c.pattern.empty())
        fail(2, option + arg + ": the pattern is empty");
    settings.candidates.push_back(c);
}

void print_version()
{
    std::string samplerate = src_get_version();  // "libsamplerate-0.2.2 (c) 2002-2008 ..."
    samplerate = samplerate.substr(0, samplerate.find(' '));
    printf("earbench-prepare (%s, LAME %s, %s, %s, %s)\n", sf_version_string(), get_lame_version(),
           opus_get_version_string(), vorbis_version_string(), samplerate.c_str());
}

// OUTPUT-FOLDER and the originals, from the command line or the plan.
void take_originals(int count, char **args)
{
    bool plan = !settings.plan.empty();
    if (count < (plan ? 1 : 2))
        fail(2, std::string(count ? "no ORIGINAL given" : "no OUTPUT-FOLDER given") +
                    " (earbench-prepare [options] OUTPUT-FOLDER ORIGINAL...; --help tells more)");
    if (plan && count > 1)
        fail(2, std::string(args[1]) + ": with --plan the originals come from the plan alone");
    if (plan && settings.excerpt_given)
        fail(2, "--plan gives each original its excerpt: --start and --length go with ORIGINAL... only");
    settings.target = args[0];
    while (settings.target.size() > 1 && settings.target.back() == '/')
        settings.target.pop_back();
    for (int i = 1; i < count; i++)
        settings.originals.push_back({args[i], settings.start, settings.length, ""});
    if (!plan)
        return;
    std::vector<PlannedExcerpt> planned;
    std::string error;
    if (!read_plan(settings.plan, MIN_SECONDS, planned, error))
        fail(1, error);
    for (const PlannedExcerpt &p : planned)
        settings.originals.push_back({p.path, p.start, p.length, p.where});
}

// The options into settings; --check, --help and --version are done here.
void parse_options(int argc, char **argv)
{
    enum { NAME = 1000, CRITERIA, START, LENGTH, PLAN, MATCH, HEADROOM, FADE, PAD, FORCE, CHECK, HELP, VERSION };
    static const option options[] = {
        {"name", required_argument, nullptr, NAME},       {"criteria", required_argument, nullptr, CRITERIA},
        {"encode", required_argument, nullptr, 'e'},      {"candidate", required_argument, nullptr, 'c'},
        {"start", required_argument, nullptr, START},     {"length", required_argument, nullptr, LENGTH},
        {"plan", required_argument, nullptr, PLAN},       {"fade", required_argument, nullptr, FADE},
        {"match-level", no_argument, nullptr, MATCH},     {"headroom", required_argument, nullptr, HEADROOM},
        {"pad-missing", no_argument, nullptr, PAD},       {"force", no_argument, nullptr, FORCE},
        {"check", required_argument, nullptr, CHECK},     {"help", no_argument, nullptr, HELP},
        {"version", no_argument, nullptr, VERSION},       {nullptr, 0, nullptr, 0}};
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        std::string arg = optarg ? optarg : "", error;
        switch (opt) {
        case NAME:
            settings.def.name = arg, settings.name_given = true;
            break;
        case CRITERIA:
            if (!parse_criteria(arg, settings.def.pass, settings.def.trials, error))
                fail(2, "--criteria " + arg + ": " + error);
            break;
        case 'e':
        case 'c':
            add_candidate(opt, arg);
            break;
        case START:
            settings.start = parse_seconds("--start", optarg, 0);
            settings.excerpt_given = true;
            break;
        case LENGTH:
            settings.length = parse_seconds("--length", optarg, MIN_SECONDS);
            settings.excerpt_given = true;
            break;
        case PLAN:
            settings.plan = arg;
            break;
        case FADE:
            settings.fade_ms = parse_number("--fade", optarg, 0, 100, "0 to 100 ms");
            break;
        case MATCH:
            settings.match_level = true;
            break;
        case HEADROOM:
            parse_headroom(arg);
            break;
        case PAD:
            fail(2, "--pad-missing is gone: nothing is added to one clip that the others lack; every clip of a "
                    "sound is cut to the part all of them cover");
        case FORCE:
            settings.force = true;
            break;
        case CHECK:
            if (optind != argc)
                fail(2, "--check takes one folder and nothing else");
            exit(run_check(arg));
        case HELP:
            printf("%s\n%s%s%s", USAGE, HELP_BODY, encoding_help(), HELP_TAIL);
            exit(0);
        case VERSION:
            print_version();
            exit(0);
        default:
            fail(2, std::string(argv[optind - 1]) + ": unknown option or missing value (--help lists the options)");
        }
    }
    take_originals(argc - optind, argv + optind);
    if (settings.candidates.empty())
        fail(2, "nothing to compare: give at least one --encode or --candidate");
}

// The test definition from the settings, within what the tester takes.
void define_test()
{
    TestDefinition &def = settings.def;
    std::string problem = target_problem(settings.target);
    if (!problem.empty())
        fail(2, settings.target + ": " + problem);
    if (!settings.name_given)
        def.name = settings.target.substr(settings.target.rfind('/') + 1);
    problem = name_problem(def.name);
    if (!problem.empty())
        fail(2, settings.name_given ? "--name " + def.name + ": " + problem
                                    : settings.target + ": the folder's name cannot be the test name: " + problem +
                                          "; --name gives another");
    std::set<std::string> seen;
    for (const Original &o : settings.originals) {
        std::string sound = base_name(o.path), where = o.where.empty() ? o.path : o.where + ": " + o.path;
        problem = sound_problem(sound);
        if (!problem.empty())
            fail(2, where + ": " + problem);
        if (!seen.insert(sound).second)
            fail(2, where + ": a second original named '" + sound + "'; each sound needs its own name");
        def.sounds.push_back(sound);
    }
    for (const Candidate &c : settings.candidates) {
        def.labels.push_back(c.label);
        if (!c.pattern.empty() && settings.originals.size() > 1 && c.pattern.find("{name}") == std::string::npos)
            fail(2, "--candidate " + c.label + "=" + c.pattern + ": the pattern needs {name} for several originals");
    }
    def.suffixes = suffixes_for(def.labels);
    problem = definition_problem(def);
    if (!problem.empty())
        fail(2, problem);
}

// Where the excerpt lies in an original, bounded by what the file holds.
Excerpt place_excerpt(const Original &o, const FileInfo &info)
{
    double duration = (double)info.frames / info.rate, start = o.start, length = o.length;
    std::string holds = " (the file holds " + seconds(duration) + ")";
    std::string path = o.where.empty() ? o.path : o.where + ": " + o.path;
    std::string start_is = (o.where.empty() ? "--start " : "start ") + seconds(start);
    std::string length_is = (o.where.empty() ? "--length " : "length ") + seconds(length);
    if (start >= duration)
        fail(1, path + ": " + start_is + " is past its end" + holds);
    if (length > 0 && start + length > duration + 0.5 / info.rate)
        fail(1, path + ": the excerpt, " + start_is + " " + length_is + ", ends past the file's end" + holds);
    if (length < 0 && duration - start < MIN_SECONDS)
        fail(1, path + ": " + seconds(duration - start) + " from " + start_is + " to its end; an excerpt needs at least " +
                    seconds(MIN_SECONDS));
    if (length < 0 && duration - start > DEFAULT_MAX_SECONDS)
        warn("note: " + path + ": the excerpt is its first " + seconds(DEFAULT_MAX_SECONDS) + " from " +
             (o.where.empty() ? "--start; --length sets another" : "its start; a length in the plan sets another"));
    Excerpt e;
    e.start_src = std::llround(start * info.rate);
    e.count_src = std::min<int64_t>(info.frames - e.start_src,
                           std::llround((length > 0 ? length : std::min(duration - start, DEFAULT_MAX_SECONDS)) *
                                        info.rate));
    e.start44 = e.start_src * CLIP_RATE / info.rate;
    e.length44 = (size_t)(e.count_src * CLIP_RATE / info.rate);
    return e;
}

// Full-scale runs of a file that fall in frames [from, to) of it, said once: the file was
// clipped before it came here, which cannot be mended.
void note_clipped_input(const std::string &path, const std::vector<int64_t> &runs, int64_t from, int64_t to, int rate)
{
    std::vector<int64_t> within;
    for (int64_t run : runs)
        if (run >= from && run < to)
            within.push_back(run);
    if (within.empty())
        return;
    std::string where = fixed("%.3f s", (double)within.front() / rate);
    if (within.size() > 1)
        where = "from " + where + " to " + fixed("%.3f s", (double)within.back() / rate);
    warn("warning: " + path + ": already clipped before earbench-prepare: " +
         plural(within.size(), "run", "runs") + " of 3 or more samples at full scale in the excerpt, " + where +
         " of the file; this cannot be mended here");
}

float largest_sample(const Audio &clip)
{
    float peak = 0;
    for (size_t i = 0; i < clip.frames(); i++)
        peak = std::max({peak, std::fabs(clip.left[i]), std::fabs(clip.right[i])});
    return peak;
}

// The original's excerpt as read, in floats at the tester's rate.
Audio read_original(size_t s, const FileInfo &info, const Excerpt &e, bool report)
{
    const Original &o = settings.originals[s];
    int64_t offset = 0;
    std::vector<int64_t> runs;
    Audio region = load_region(o.path, info, e.start_src, e.count_src, offset, settings.def.sounds[s], runs);
    if (report)
        note_clipped_input(o.path, runs, e.start_src, e.start_src + e.count_src, info.rate);
    Audio excerpt = cut(region, (long)(e.start44 - offset), e.length44);
    if (largest_sample(excerpt) * 32768 < 0.5)  // nothing a 16-bit clip would hold
        fail(1, o.path + ": the excerpt is silent; nothing to line candidates up with");
    return excerpt;
}

// A candidate before alignment, with the lags to search.
struct Found {
    Audio audio;
    std::string source;
    int64_t lead = 0;  // where the audio's frame 0 lies against the excerpt's first frame
    long min_lag = 0, max_lag = 0;
    std::vector<int64_t> runs;  // of a file: where it was clipped before, in its frames
    int rate = CLIP_RATE;       // of that file
};

Found find_candidate(size_t s, size_t k, const Audio &source, const Excerpt &e)
{
    const Candidate &c = settings.candidates[k];
    const std::string &sound = settings.def.sounds[s];
    std::string what = sound + " " + c.label, error;
    Found f;
    if (c.pattern.empty()) {
        f.source = c.label + " of " + settings.originals[s].path;
        progress.stage(what + ": encoding");
        if (!round_trip(source, c.encoding, f.audio, error, progress.fn()))
            fail(1, f.source + ": " + error);
        f.min_lag = -ENCODER_SLACK;
        f.max_lag = std::max(0L, (long)f.audio.frames() - (long)e.length44) + ENCODER_SLACK;
        return f;
    }
    f.source = replace_name(c.pattern, sound);
    FileInfo info = probe(f.source);
    // the file's frames within the search window either way of the excerpt
    int64_t window = std::llround(SEARCH_SECONDS * info.rate);
    int64_t from = std::max<int64_t>(0, e.start44 * info.rate / CLIP_RATE - window);
    int64_t count = ((int64_t)e.length44 * info.rate / CLIP_RATE) + 2 * window + 1;
    int64_t offset = 0;
    if (from >= info.frames)
        fail(1, f.source + ": no audio where the excerpt lies (it holds " + seconds((double)info.frames / info.rate) +
                    ")");
    f.audio = load_region(f.source, info, from, count, offset, what, f.runs);
    f.rate = info.rate;
    f.lead = offset - e.start44;
    long window44 = (long)(SEARCH_SECONDS * CLIP_RATE);
    f.min_lag = (long)(-window44 - f.lead);
    f.max_lag = (long)(window44 - f.lead);
    return f;
}

// The part of the excerpt, in frames, from the first to the last half second in which the
// candidate matches on its own; false when none does.
bool matching_part(const Audio &original, const Audio &candidate, const Alignment &a, size_t &from, size_t &to)
{
    const size_t WINDOW = CLIP_RATE / 2;
    bool found = false;
    for (size_t at = a.head; at + WINDOW <= original.frames() - a.tail; at += WINDOW) {
        double correlation = 0, gain = 0;
        compare(original, candidate, a.lag, at, at + WINDOW, correlation, gain);
        if (std::fabs(correlation) >= WEAK_CORRELATION) {
            from = found ? from : at;
            to = at + WINDOW;
            found = true;
        }
    }
    return found;
}

// Refuses a candidate that is no version of the original, or that lacks so much of the excerpt
// that cutting every clip to it would leave another passage.
void check_match(const Found &f, const Alignment &a, size_t s, const Excerpt &e, const Audio &source)
{
    const std::string &path = settings.originals[s].path;
    double excerpt = (double)e.length44 / CLIP_RATE;
    if (a.head + a.tail >= e.length44)
        fail(1, f.source + ": no audio where the excerpt of " + path + " lies, within " + seconds(SEARCH_SECONDS) +
                    " either way");
    size_t from = 0, to = 0;
    if (a.correlation < MIN_CORRELATION && matching_part(source, f.audio, a, from, to))
        fail(1, f.source + ": matches " + path + " only in part, " + fixed("%.2f s", (double)from / CLIP_RATE) +
                    " to " + fixed("%.2f s", (double)to / CLIP_RATE) + " of the excerpt" +
                    fixed(" (correlation %.2f over the whole)", a.correlation) +
                    "; another edit or take of the recording?");
    if (a.correlation < MIN_CORRELATION)
        fail(1, f.source + ": does not match " + path + fixed(" (correlation %.2f)", a.correlation) +
                    "; another recording, the wrong file, or shifted by over " + seconds(SEARCH_SECONDS) + "?");
    if ((double)(a.head + a.tail) > MAX_LACK_SECONDS * CLIP_RATE)
        fail(1, f.source + ": matches " + path + fixed(" (correlation %.2f)", a.correlation) + " but covers only " +
                    fixed("%.2f s", (double)a.head / CLIP_RATE) + " to " +
                    fixed("%.2f s", excerpt - (double)a.tail / CLIP_RATE) + " of the " + fixed("%.2f s", excerpt) +
                    " excerpt; every clip would be cut to that, and at most " + seconds(MAX_LACK_SECONDS) +
                    " may go: move the excerpt or shorten it");
}

// A candidate lined up with the excerpt: its frames at the excerpt's, silence where it has none.
struct Taken {
    Audio clip;
    Row row;
    Found found;  // without its audio
    long lag = 0;
};

void warn_rival(const Row &r, const Alignment &a)
{
    if (a.rival_correlation < a.correlation - RIVAL_MARGIN)
        return;
    long apart = std::labs(a.rival_lag - a.lag);
    warn("warning: " + r.candidate + " of " + r.sound + ": a lag " + std::to_string(apart) + " frames (" +
         fixed("%.3f s", (double)apart / CLIP_RATE) + ") " + (a.rival_lag > a.lag ? "later" : "earlier") +
         fixed(" matches almost as well (correlation %.3f", a.rival_correlation) +
         fixed(" against %.3f); the music may repeat: check its alignment by ear", a.correlation));
}

Taken take_candidate(size_t s, size_t k, const Aligner &aligner, const Audio &source, const Excerpt &e, bool report)
{
    const std::string &sound = settings.def.sounds[s];
    const Candidate &c = settings.candidates[k];
    Taken t;
    t.found = find_candidate(s, k, source, e);
    progress.stage(sound + " " + c.label + ": aligning");
    progress.update(0);
    Alignment a = aligner.align(t.found.audio, t.found.min_lag, t.found.max_lag);
    check_match(t.found, a, s, e, source);
    t.clip = cut(t.found.audio, a.lag, e.length44);
    t.found.audio = Audio();
    t.lag = a.lag;
    t.row.sound = sound;
    t.row.candidate = c.label;
    t.row.delay = (long)(t.found.lead + a.lag);
    t.row.inverted = a.inverted;
    t.row.correlation = a.correlation;
    t.row.head = a.head;
    t.row.tail = a.tail;
    if (report)
        warn_rival(t.row, a);
    return t;
}

// The clips of a sound, cut to the part all of them cover and faded alike, each candidate with
// its polarity put right and, with --match-level, at the original's loudness; before headroom.
struct SoundClips {
    std::vector<Audio> clips;  // the original first, then the candidates in order
    std::vector<Row> rows;
    SoundNote note;
    float peak = 0;            // the largest sample of them all (1.0 = full scale)
};

// The part every clip covers; what is cut, and which candidates lack it, go into the note.
void common_part(const std::vector<Taken> &taken, SoundNote &note)
{
    for (const Taken &t : taken) {
        note.head = std::max(note.head, t.row.head);
        note.tail = std::max(note.tail, t.row.tail);
    }
    for (const Taken &t : taken) {
        if (note.head && t.row.head == note.head)
            note.head_by += (note.head_by.empty() ? "" : ", ") + t.row.candidate;
        if (note.tail && t.row.tail == note.tail)
            note.tail_by += (note.tail_by.empty() ? "" : ", ") + t.row.candidate;
    }
    if ((double)(note.excerpt - note.head - note.tail) < MIN_SECONDS * CLIP_RATE)
        fail(1, note.sound + ": the candidates together cover only " +
                    fixed("%.2f s", (double)(note.excerpt - note.head - note.tail) / CLIP_RATE) +
                    " of the excerpt (" + note.head_by + (note.head_by.empty() || note.tail_by.empty() ? "" : "; ") +
                    note.tail_by + "); an excerpt needs at least " + seconds(MIN_SECONDS));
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

SoundClips build_sound(size_t s, const FileInfo &info, const Excerpt &e, bool report)
{
    Audio source = read_original(s, info, e, report);
    Aligner aligner(source);
    std::vector<Taken> taken;
    for (size_t k = 0; k < settings.candidates.size(); k++)
        taken.push_back(take_candidate(s, k, aligner, source, e, report));

    SoundClips sound;
    sound.note.sound = settings.def.sounds[s];
    sound.note.excerpt = e.length44;
    common_part(taken, sound.note);
    size_t from = sound.note.head, length = e.length44 - sound.note.head - sound.note.tail;
    size_t fade = (size_t)std::llround(settings.fade_ms / 1000 * CLIP_RATE);
    Row original;
    original.sound = sound.note.sound;
    original.candidate = ORIGINAL_LABEL;
    sound.clips.push_back(cut(source, (long)from, length));
    sound.rows.push_back(original);
    fade_ends(sound.clips.back(), fade);
    double target = loudness(sound.clips.back(), 1.0f);
    for (Taken &t : taken) {
        int64_t at = e.start44 + t.row.delay + (int64_t)from;  // the clip's start in the file, at 44,100 Hz
        if (report)
            note_clipped_input(t.found.source, t.found.runs, at * t.found.rate / CLIP_RATE,
                               (at + (int64_t)length) * t.found.rate / CLIP_RATE, t.found.rate);
        sound.clips.push_back(cut(t.clip, (long)from, length));
        t.clip = Audio();
        fade_ends(sound.clips.back(), fade);
        set_level(sound.clips.back(), t.row.inverted, target, t.row);
        sound.rows.push_back(t.row);
    }
    for (const Audio &clip : sound.clips)
        sound.peak = std::max(sound.peak, largest_sample(clip));
    return sound;
}

void write_clip(const std::string &file, const std::vector<int16_t> &pcm)
{
    std::string error;
    if (!writer.write(file, raw_bytes(pcm), error))
        fail(1, error);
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

// Every clip of a sound lowered by the same headroom, converted and written.
void write_sound(size_t s, SoundClips &sound, double headroom)
{
    float lowered = (float)from_db(-headroom), peak = 0;
    const std::string &name = sound.note.sound;
    sound.note.headroom = headroom;
    Row &original = sound.rows[0];
    std::vector<int16_t> pcm = to_pcm16(sound.clips[0], lowered, (uint32_t)s * 100 + 1, original.clipped, &peak);
    warn_clipped(settings.originals[s].path, original.clipped, peak, headroom);
    original.lufs = loudness(pcm);
    write_clip(name + CLIP_EXTENSION, pcm);
    rows.push_back(original);
    for (size_t k = 0; k < settings.candidates.size(); k++) {
        Row &r = sound.rows[k + 1];
        progress.stage(name + " " + r.candidate + ": writing");
        pcm = candidate_pcm(sound.clips[k + 1], lowered, original.lufs, (uint32_t)(s * 100 + k + 2), r, peak);
        sound.clips[k + 1] = Audio();
        warn_clipped(r.candidate + " of " + name, r.clipped, peak, headroom);
        write_clip(name + settings.def.suffixes[k] + CLIP_EXTENSION, pcm);
        warn_about(r);
        rows.push_back(r);
        progress.done();
    }
    notes.push_back(sound.note);
}

// Every sound, each with its own headroom or one for them all; for one for the whole test every
// sound is made twice, first for its peak, so that no more than one sound's clips are held.
void prepare_sounds(const std::vector<FileInfo> &info, const std::vector<Excerpt> &excerpts)
{
    double headroom = settings.headroom;
    if (settings.headroom_mode == Headroom::by_test) {
        float peak = 0;
        for (size_t s = 0; s < settings.originals.size(); s++)
            peak = std::max(peak, build_sound(s, info[s], excerpts[s], false).peak);
        headroom = least_headroom(peak);
    }
    for (size_t s = 0; s < settings.originals.size(); s++) {
        SoundClips sound = build_sound(s, info[s], excerpts[s], true);
        write_sound(s, sound, settings.headroom_mode == Headroom::by_sound ? least_headroom(sound.peak) : headroom);
    }
}

void write_test_files()
{
    std::string error;
    if (!writer.write(CONFIG_FILE, config_text(settings.def), error))
        fail(1, error);
    for (const Cue &cue : cue_clips())
        if (!writer.write(cue.file, cue.bytes, error))
            fail(1, error);
    if (!writer.write_file_list(error))  // the last file: every other is in it
        fail(1, error);
}

} // namespace

int main(int argc, char **argv)
{
    catch_ending_signals();
    std::string self = argv[0];
    program_folder = self.find('/') == std::string::npos ? "" : self.substr(0, self.rfind('/') + 1);
    parse_options(argc, argv);
    define_test();

    // Every input readable before any work starts.
    std::vector<FileInfo> original_info;
    for (const Original &o : settings.originals)
        original_info.push_back(probe(o.path, o.where.empty() ? "" : o.where + ": ", ""));
    for (const Candidate &c : settings.candidates)
        if (!c.pattern.empty())
            for (size_t s = 0; s < settings.originals.size(); s++)
                probe(replace_name(c.pattern, settings.def.sounds[s]), "",
                      "candidate " + c.label + " for " + settings.originals[s].path);

    std::vector<Excerpt> excerpts;
    for (size_t s = 0; s < settings.originals.size(); s++)
        excerpts.push_back(place_excerpt(settings.originals[s], original_info[s]));

    std::string error;
    if (!writer.begin(settings.target, settings.force, error))
        fail(1, error);
    prepare_sounds(original_info, excerpts);
    progress.done();
    write_test_files();

    SignalsHeld finished;  // from here on the folder is in place: no signal undoes it
    if (!writer.commit(error))
        fail(1, error);
    print_summary();
    printf("%s: ready for earbench: %s, %s%s\n", settings.target.c_str(),
           plural(settings.def.sounds.size(), "sound", "sounds").c_str(),
           plural(settings.candidates.size(), "candidate", "candidates").c_str(),
           settings.match_level ? ", each at its original's loudness" : "");
    print_next(settings.target);
    return 0;
}
