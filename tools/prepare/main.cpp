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
const double GAP_SECONDS = 0.010;       // what decoders leave at the ends; padded without asking
const double FADE_SECONDS = 0.010;      // into and out of padding

const char USAGE[] =
    "usage: earbench-prepare [options] OUTPUT-FOLDER ORIGINAL...\n"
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
    "  --match-level                bring each candidate to its original's loudness (BS.1770,\n"
    "                               within 0.05 LU) instead of only warning about a difference\n"
    "                               over 0.1 LU\n"
    "  --headroom DB                lower the original and every candidate by DB before\n"
    "                               conversion, so that codecs that overshoot need not clip\n"
    "  --pad-missing                take a candidate that lacks audio at the excerpt's start or\n"
    "                               end, filling the gap with silence, faded (gaps up to 10 ms\n"
    "                               are filled without asking)\n"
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
    "its polarity is put right. Labels name the candidates on the tester's screen; the clips take\n"
    "a suffix made from the label.\n"
    "Exit status: 0 done, 1 bad input, 2 bad usage, 130 interrupted (128 + the signal's number\n"
    "for other signals that end it); nothing is left behind unless the status is 0.\n";

struct Candidate {
    std::string label, pattern;  // pattern empty for an encoding
    Encoding encoding;
};

// What the command line asks for.
struct Settings {
    TestDefinition def;
    std::vector<Candidate> candidates;
    std::vector<std::string> originals;
    std::string target;
    double start = 0, length = -1, headroom = 0;
    bool name_given = false, match_level = false, pad_missing = false, force = false;
};

// One line of the summary.
struct Row {
    std::string sound, candidate;
    long delay = 0;
    bool inverted = false;
    double correlation = 1, lufs = 0, level_lu = 0, set_db = 0;
    bool matched = false;
    long clipped = 0;
    size_t head = 0, tail = 0;  // frames of silence padded
};

// Where the excerpt lies in an original.
struct Excerpt {
    int64_t start_src = 0, count_src = 0;  // at the file's rate
    int64_t start44 = 0;                   // at the tester's rate
    size_t length44 = 0;
};

Settings settings;
std::vector<Row> rows;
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
Audio load_region(const std::string &path, const FileInfo &info, int64_t from, int64_t count, int64_t &offset,
                  const std::string &what)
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
    progress.stage(what + ": resampling");
    if (!resample(audio, CLIP_RATE, resampled, error, progress.fn()))
        fail(1, path + ": " + error);
    offset = from * CLIP_RATE / info.rate;
    return resampled;
}

FileInfo probe(const std::string &path)
{
    FileInfo info;
    std::string error;
    if (!probe_file(path, info, error))
        fail(1, path + ": " + error);
    return info;
}

// The headroom, rounded up to 0.1 dB, that keeps a peak (1.0 = full scale) within 16 bits with
// its dither.
double headroom_for(float peak)
{
    double needed = std::ceil((settings.headroom + to_db(peak / (32767.0 / 32768.0)) + 0.01) * 10) / 10;
    return std::max(needed, settings.headroom + 0.1);  // the dither alone may reach past full scale
}

void warn_clipped(const std::string &what, long clipped, float peak)
{
    if (clipped)
        warn("warning: " + what + ": " + std::to_string(clipped) + " samples clipped at 16-bit full scale; " +
             fixed("--headroom %.1f", headroom_for(peak)) + " avoids it");
}

std::string format_lufs(double lufs) { return std::isfinite(lufs) ? fixed("%.1f", lufs) : "-inf"; }

std::string format_padding(const Row &r)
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
            original ? "-" : format_padding(r)};
}

void print_summary()
{
    std::vector<std::vector<std::string>> table = {
        {"sound", "candidate", "delay", "polarity", "correlation", "LUFS", "level LU", "set dB", "clipped", "padded"}};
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
           "padded: silence where a candidate had no audio, faded in or out.\n");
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
    for (const std::string &p : problems)
        printf("%s\n", p.c_str());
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

// The options into settings; --check, --help and --version are done here.
void parse_options(int argc, char **argv)
{
    enum { NAME = 1000, CRITERIA, START, LENGTH, MATCH, HEADROOM, PAD, FORCE, CHECK, HELP, VERSION };
    static const option options[] = {
        {"name", required_argument, nullptr, NAME},       {"criteria", required_argument, nullptr, CRITERIA},
        {"encode", required_argument, nullptr, 'e'},      {"candidate", required_argument, nullptr, 'c'},
        {"start", required_argument, nullptr, START},     {"length", required_argument, nullptr, LENGTH},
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
            break;
        case LENGTH:
            settings.length = parse_seconds("--length", optarg, MIN_SECONDS);
            break;
        case MATCH:
            settings.match_level = true;
            break;
        case HEADROOM:
            settings.headroom = parse_seconds("--headroom", optarg, 0);
            if (settings.headroom > 60)
                fail(2, std::string("--headroom ") + optarg + ": expected 0 to 60 dB");
            break;
        case PAD:
            settings.pad_missing = true;
            break;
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
    if (argc - optind < 2)
        fail(2, std::string(argc - optind ? "no ORIGINAL given" : "no OUTPUT-FOLDER given") +
                    " (earbench-prepare [options] OUTPUT-FOLDER ORIGINAL...; --help tells more)");
    settings.target = argv[optind];
    while (settings.target.size() > 1 && settings.target.back() == '/')
        settings.target.pop_back();
    settings.originals.assign(argv + optind + 1, argv + argc);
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
    for (const std::string &path : settings.originals) {
        std::string sound = base_name(path);
        problem = sound_problem(sound);
        if (!problem.empty())
            fail(2, path + ": " + problem);
        if (!seen.insert(sound).second)
            fail(2, path + ": a second original named '" + sound + "'; each sound needs its own name");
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
Excerpt place_excerpt(const std::string &path, const FileInfo &info)
{
    double duration = (double)info.frames / info.rate, start = settings.start, length = settings.length;
    std::string holds = " (the file holds " + seconds(duration) + ")";
    if (start >= duration)
        fail(1, path + ": --start " + seconds(start) + " is past its end" + holds);
    if (length > 0 && start + length > duration + 0.5 / info.rate)
        fail(1, path + ": the excerpt, --start " + seconds(start) + " --length " + seconds(length) +
                    ", ends past the file's end" + holds);
    if (length < 0 && duration - start < MIN_SECONDS)
        fail(1, path + ": " + seconds(duration - start) + " from --start " + seconds(start) +
                    " to its end; an excerpt needs at least " + seconds(MIN_SECONDS));
    if (length < 0 && duration - start > DEFAULT_MAX_SECONDS)
        warn("note: " + path + ": the excerpt is its first " + seconds(DEFAULT_MAX_SECONDS) +
             " from --start; --length sets another");
    Excerpt e;
    e.start_src = std::llround(start * info.rate);
    e.count_src = std::min<int64_t>(info.frames - e.start_src,
                           std::llround((length > 0 ? length : std::min(duration - start, DEFAULT_MAX_SECONDS)) *
                                        info.rate));
    e.start44 = e.start_src * CLIP_RATE / info.rate;
    e.length44 = (size_t)(e.count_src * CLIP_RATE / info.rate);
    return e;
}

// The original's excerpt as the listener hears it, written; returns it as float audio.
Audio write_original(size_t s, const FileInfo &info, const Excerpt &e)
{
    const std::string &path = settings.originals[s], &sound = settings.def.sounds[s];
    int64_t offset = 0;
    Audio region = load_region(path, info, e.start_src, e.count_src, offset, sound);
    Audio excerpt = cut(region, (long)(e.start44 - offset), e.length44);
    region = Audio();
    Row row;
    row.sound = sound;
    row.candidate = ORIGINAL_LABEL;
    float peak = 0;
    std::vector<int16_t> pcm =
        to_pcm16(excerpt, (float)from_db(-settings.headroom), (uint32_t)s * 100 + 1, row.clipped, &peak);
    warn_clipped(path, row.clipped, peak);
    double energy = 0;
    for (int16_t v : pcm)
        energy += (double)v * v;
    if (energy == 0)
        fail(1, path + ": the excerpt is silent; nothing to line candidates up with");
    std::string error;
    if (!writer.write(sound + CLIP_EXTENSION, raw_bytes(pcm), error))
        fail(1, error);
    row.lufs = loudness(pcm);
    rows.push_back(row);
    return from_pcm16(pcm);  // what the listener hears, and what the encoders get
}

// A candidate before alignment, with the lags to search and its level against the original.
struct Found {
    Audio audio;
    std::string source;
    int64_t lead = 0;  // where the audio's frame 0 lies against the excerpt's first frame
    long min_lag = 0, max_lag = 0;
    float level = 1;   // what --headroom asks of it
};

Found find_candidate(size_t s, size_t k, const Audio &heard, const Excerpt &e)
{
    const Candidate &c = settings.candidates[k];
    const std::string &sound = settings.def.sounds[s];
    std::string what = sound + " " + c.label, error;
    Found f;
    if (c.pattern.empty()) {
        f.source = c.label + " of " + settings.originals[s];
        progress.stage(what + ": encoding");
        if (!round_trip(heard, c.encoding, f.audio, error, progress.fn()))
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
    f.audio = load_region(f.source, info, from, count, offset, what);
    f.lead = offset - e.start44;
    long window44 = (long)(SEARCH_SECONDS * CLIP_RATE);
    f.min_lag = (long)(-window44 - f.lead);
    f.max_lag = (long)(window44 - f.lead);
    f.level = (float)from_db(-settings.headroom);
    return f;
}

// Refuses a candidate that is no version of the original, or that lacks more than a decoder's
// gap of the excerpt unless --pad-missing allows it.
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

void check_match(const Found &f, const Alignment &a, size_t s, const Excerpt &e, const Audio &heard)
{
    const std::string &path = settings.originals[s];
    double excerpt = (double)e.length44 / CLIP_RATE;
    if (a.head + a.tail >= e.length44)
        fail(1, f.source + ": no audio where the excerpt of " + path + " lies, within " + seconds(SEARCH_SECONDS) +
                    " either way");
    size_t from = 0, to = 0;
    if (a.correlation < MIN_CORRELATION && matching_part(heard, f.audio, a, from, to))
        fail(1, f.source + ": matches " + path + " only in part, " + fixed("%.2f s", (double)from / CLIP_RATE) +
                    " to " + fixed("%.2f s", (double)to / CLIP_RATE) + " of the excerpt" +
                    fixed(" (correlation %.2f over the whole)", a.correlation) +
                    "; another edit or take of the recording?");
    if (a.correlation < MIN_CORRELATION)
        fail(1, f.source + ": does not match " + path + fixed(" (correlation %.2f)", a.correlation) +
                    "; another recording, the wrong file, or shifted by over " + seconds(SEARCH_SECONDS) + "?");
    size_t gap = (size_t)(GAP_SECONDS * CLIP_RATE);
    if ((a.head > gap || a.tail > gap) && !settings.pad_missing)
        fail(1, f.source + ": matches " + path + fixed(" (correlation %.2f)", a.correlation) + " but covers only " +
                    fixed("%.2f s", (double)a.head / CLIP_RATE) + " to " +
                    fixed("%.2f s", excerpt - (double)a.tail / CLIP_RATE) + " of the " + fixed("%.2f s", excerpt) +
                    " excerpt; move --start or shorten --length, or --pad-missing fills the rest with silence");
}

// The clip at its level: the original's loudness with --match-level; written.
void write_candidate(size_t s, size_t k, const Audio &clip, float scale, double target, Row &r)
{
    const std::string &sound = settings.def.sounds[s];
    const Candidate &c = settings.candidates[k];
    double gain = 1;
    if (settings.match_level) {
        double before = loudness(clip, scale);
        if (std::isfinite(before) && std::isfinite(target))
            gain = from_db(target - before);
    }
    float peak = 0;
    std::vector<int16_t> pcm;
    // dither and clipping move the loudness a little; a second or third step corrects that
    for (int step = 0; step < 4; step++) {
        pcm = to_pcm16(clip, scale * (float)gain, (uint32_t)(s * 100 + k + 2), r.clipped, &peak);
        r.lufs = loudness(pcm);
        if (!settings.match_level || !std::isfinite(r.lufs) || std::fabs(r.lufs - target) <= LEVEL_MATCH_LU / 2)
            break;
        gain *= from_db(target - r.lufs);
    }
    r.level_lu = r.lufs - target;
    r.matched = settings.match_level;
    r.set_db = to_db(gain);
    warn_clipped(c.label + " of " + sound, r.clipped, peak);
    progress.stage(sound + " " + c.label + ": writing");
    std::string error;
    if (!writer.write(sound + settings.def.suffixes[k] + CLIP_EXTENSION, raw_bytes(pcm), error))
        fail(1, error);
    progress.done();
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

void prepare_candidate(size_t s, size_t k, const Aligner &aligner, const Audio &heard, const Excerpt &e,
                       double original_lufs)
{
    const std::string &sound = settings.def.sounds[s];
    const Candidate &c = settings.candidates[k];
    Found f = find_candidate(s, k, heard, e);
    progress.stage(sound + " " + c.label + ": aligning");
    progress.update(0);
    Alignment a = aligner.align(f.audio, f.min_lag, f.max_lag);
    check_match(f, a, s, e, heard);
    Audio clip = cut(f.audio, a.lag, e.length44);
    f.audio = Audio();
    fade_padding(clip, a.head, a.tail, (size_t)(FADE_SECONDS * CLIP_RATE));

    Row r;
    r.sound = sound;
    r.candidate = c.label;
    r.delay = (long)(f.lead + a.lag);
    r.inverted = a.inverted;
    r.correlation = a.correlation;
    r.head = a.head;
    r.tail = a.tail;
    write_candidate(s, k, clip, (a.inverted ? -1.0f : 1.0f) * f.level, original_lufs, r);
    warn_about(r);
    rows.push_back(r);
}

void prepare_sound(size_t s, const FileInfo &info)
{
    Excerpt e = place_excerpt(settings.originals[s], info);
    Audio heard = write_original(s, info, e);
    double original_lufs = rows.back().lufs;
    Aligner aligner(heard);
    for (size_t k = 0; k < settings.candidates.size(); k++)
        prepare_candidate(s, k, aligner, heard, e, original_lufs);
}

void write_test_files()
{
    std::string error;
    if (!writer.write(CONFIG_FILE, config_text(settings.def), error))
        fail(1, error);
    for (const Cue &cue : cue_clips())
        if (!writer.write(cue.file, cue.bytes, error))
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
    for (const std::string &path : settings.originals)
        original_info.push_back(probe(path));
    for (const Candidate &c : settings.candidates)
        if (!c.pattern.empty())
            for (const std::string &sound : settings.def.sounds)
                probe(replace_name(c.pattern, sound));

    std::string error;
    if (!writer.begin(settings.target, settings.force, error))
        fail(1, error);
    for (size_t s = 0; s < settings.originals.size(); s++)
        prepare_sound(s, original_info[s]);
    progress.done();
    write_test_files();

    SignalsHeld finished;  // from here on the folder is in place: no signal undoes it
    if (!writer.commit(error))
        fail(1, error);
    print_summary();
    printf("%s: ready for earbench: %zu sounds, %zu candidates%s\n", settings.target.c_str(),
           settings.def.sounds.size(), settings.candidates.size(),
           settings.match_level ? ", each at its original's loudness" : "");
    print_next(settings.target);
    return 0;
}
