// earbench-prepare: a ready earbench test folder from recordings and real encoders.
#include <getopt.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "align.h"
#include "audio.h"
#include "check.h"
#include "codecs.h"
#include "level.h"
#include "folder_writer.h"

using namespace prepare;

namespace {

const double DEFAULT_MAX_SECONDS = 60;
const double SEARCH_SECONDS = 10;   // how far a candidate file may be shifted against the original
const long SLACK = CLIP_RATE;       // how much earlier than its file region a candidate may start
const double MIN_CORRELATION = 0.5; // below this a candidate is not a version of the original
const double WEAK_CORRELATION = 0.8; // below this the match may be a wrong one (very low bit rates)
const double GAIN_WARNING_DB = 0.1;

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
    "  --length SECONDS             the excerpt's length (default: to the end, at most 60 s)\n"
    "  --match-level                bring each candidate to its original's level instead of\n"
    "                               only warning about a difference over 0.1 dB\n"
    "  --force                      replace the test files of an existing OUTPUT-FOLDER (its\n"
    "                               result logs stay)\n"
    "  --check FOLDER               check a test folder as the tester will read it; changes\n"
    "                               nothing; one line per problem, status 1 if any\n"
    "  --help                       this text\n"
    "\n"
    "Codecs and their settings:\n";

const char HELP_TAIL[] =
    "\n"
    "Inputs: WAV, FLAC, Ogg Vorbis, Opus, MP3 and the other formats libsndfile reads, any rate,\n"
    "mono or stereo. Up to 9 candidates (--encode and --candidate together) and 30 originals.\n"
    "A candidate file may be shifted by up to 10 s against its original; its polarity is put\n"
    "right. Labels name the candidates on the tester's screen; the clips take a suffix made\n"
    "from the label. Exit status: 0 done, 1 bad input, 2 bad usage.\n";

struct Candidate {
    std::string label, pattern;  // pattern empty for an encoding
    Encoding encoding;
};

struct Row {
    std::string sound, candidate;
    long delay = 0;
    bool inverted = false;
    double gain_db = 0, correlation = 1, lufs = 0;
    long clipped = 0;
    bool matched = false;
};

FolderWriter *writer_to_discard = nullptr;
volatile sig_atomic_t interrupted = 0;

[[noreturn]] void fail(int status, const std::string &message)
{
    fprintf(stderr, "earbench-prepare: %s\n", message.c_str());
    if (writer_to_discard)
        writer_to_discard->discard();
    exit(status);
}

void on_signal(int) { interrupted = 1; }

void check_interrupt()
{
    if (interrupted)
        fail(130, "interrupted; nothing written");
}

// A bar on standard error for a stage that has run over a second, on a terminal only.
class Progress {
public:
    void stage(const std::string &label)
    {
        done();
        label_ = label;
        start_ = clock::now();
    }
    void update(double fraction)
    {
        check_interrupt();
        if (!tty_)
            return;
        auto now = clock::now();
        if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(100))
            return;
        last_ = now;
        int width = 30, filled = (int)(std::min(1.0, std::max(0.0, fraction)) * width);
        fprintf(stderr, "\r[%s%s] %3d%% %-40.40s", std::string((size_t)filled, '#').c_str(),
                std::string((size_t)(width - filled), ' ').c_str(), (int)(fraction * 100), label_.c_str());
        fflush(stderr);
        shown_ = true;
    }
    void done()
    {
        if (shown_)
            fprintf(stderr, "\r%80s\r", "");
        shown_ = false;
    }
    ProgressFn fn()
    {
        return [this](double f) { update(f); };
    }

private:
    using clock = std::chrono::steady_clock;
    bool tty_ = isatty(2);
    bool shown_ = false;
    std::string label_;
    clock::time_point start_, last_;
};

Progress progress;

double parse_seconds(const char *option, const char *text, bool zero_ok)
{
    char *end = nullptr;
    double v = strtod(text, &end);
    if (!*text || *end || !std::isfinite(v) || v < 0 || (!zero_ok && v == 0))
        fail(2, std::string(option) + " " + text + ": expected " + (zero_ok ? "0 or more" : "more than 0") +
                    " seconds");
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
    int64_t step = info.rate / gcd(info.rate, CLIP_RATE), end = from + count;
    if (info.rate != CLIP_RATE) {
        int64_t margin = info.rate / 5;
        from = std::max<int64_t>(0, from - margin);
        end += margin;
    }
    from = from / step * step;
    count = end - from;
    Audio audio;
    std::string error;
    progress.stage(what + ": reading");
    if (!read_file(path, from, count, audio, error, progress.fn()))
        fail(1, path + ": " + error);
    progress.stage(what + ": resampling");
    audio = resample(audio, CLIP_RATE, progress.fn());
    offset = from * CLIP_RATE / info.rate;
    return audio;
}

FileInfo probe(const std::string &path)
{
    FileInfo info;
    std::string error;
    if (!probe_file(path, info, error))
        fail(1, path + ": " + error);
    return info;
}

std::string seconds(double value)
{
    char text[32];
    snprintf(text, sizeof text, "%g s", value);
    return text;
}

void warn_clipped(const std::string &what, long clipped)
{
    if (clipped)
        fprintf(stderr, "earbench-prepare: warning: %s: %ld samples clipped at 16-bit full scale\n", what.c_str(),
                clipped);
}

std::string format_lufs(double lufs)
{
    char text[32];
    if (!std::isfinite(lufs))
        return "-inf";
    snprintf(text, sizeof text, "%.1f", lufs);
    return text;
}

void print_summary(const std::vector<Row> &rows)
{
    size_t sound_w = 5, cand_w = 9;
    for (const Row &r : rows)
        sound_w = std::max(sound_w, r.sound.size()), cand_w = std::max(cand_w, r.candidate.size());
    printf("%-*s  %-*s  %8s  %-8s  %8s  %6s  %8s  %7s\n", (int)sound_w, "sound", (int)cand_w, "candidate", "delay",
           "polarity", "gain dB", "match", "LUFS", "clipped");
    for (const Row &r : rows) {
        char gain[32];
        snprintf(gain, sizeof gain, "%+.2f%s", r.gain_db, r.matched ? "*" : "");
        printf("%-*s  %-*s  %8ld  %-8s  %8s  %6.3f  %8s  %7ld\n", (int)sound_w, r.sound.c_str(), (int)cand_w,
               r.candidate.c_str(), r.delay, r.inverted ? "inverted" : "+", gain, r.correlation,
               format_lufs(r.lufs).c_str(), r.clipped);
    }
}

int run_check(const std::string &folder)
{
    if (access(folder.c_str(), F_OK) != 0)
        fail(2, "--check " + folder + ": no such folder");
    std::vector<std::string> problems = check_folder(folder);
    for (const std::string &p : problems)
        printf("%s\n", p.c_str());
    if (problems.empty())
        printf("%s: ready for earbench\n", folder.c_str());
    return problems.empty() ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    enum { NAME = 1000, CRITERIA, ENCODE, CANDIDATE, START, LENGTH, MATCH, FORCE, CHECK, HELP };
    static const option options[] = {
        {"name", required_argument, nullptr, NAME},       {"criteria", required_argument, nullptr, CRITERIA},
        {"encode", required_argument, nullptr, ENCODE},   {"candidate", required_argument, nullptr, CANDIDATE},
        {"start", required_argument, nullptr, START},     {"length", required_argument, nullptr, LENGTH},
        {"match-level", no_argument, nullptr, MATCH},     {"force", no_argument, nullptr, FORCE},
        {"check", required_argument, nullptr, CHECK},     {"help", no_argument, nullptr, HELP},
        {nullptr, 0, nullptr, 0}};
    TestDefinition def;
    bool name_given = false, match_level = false, force = false;
    double start = 0, length = -1;
    std::vector<Candidate> candidates;
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        std::string arg = optarg ? optarg : "";
        std::string error;
        switch (opt) {
        case NAME:
            def.name = arg, name_given = true;
            break;
        case CRITERIA:
            if (!parse_criteria(arg, def.pass, def.trials, error))
                fail(2, "--criteria " + arg + ": " + error);
            break;
        case ENCODE:
        case CANDIDATE: {
            const char *option = opt == ENCODE ? "--encode " : "--candidate ";
            size_t equal = arg.find('=');
            Candidate c;
            c.label = arg.substr(0, equal);
            if (equal == std::string::npos)
                fail(2, option + arg + ": expected LABEL=" + (opt == ENCODE ? "CODEC:SETTING" : "PATTERN"));
            std::string problem = label_problem(c.label);
            if (!problem.empty())
                fail(2, option + arg + ": " + problem);
            for (const Candidate &other : candidates)
                if (other.label == c.label)
                    fail(2, option + arg + ": the label '" + c.label + "' is used twice");
            if (opt == ENCODE && !parse_encoding(arg.substr(equal + 1), c.encoding, error))
                fail(2, option + arg + ": " + error);
            if (opt == CANDIDATE)
                c.pattern = arg.substr(equal + 1);
            if (opt == CANDIDATE && c.pattern.empty())
                fail(2, option + arg + ": the pattern is empty");
            candidates.push_back(c);
            break;
        }
        case START:
            start = parse_seconds("--start", optarg, true);
            break;
        case LENGTH:
            length = parse_seconds("--length", optarg, false);
            break;
        case MATCH:
            match_level = true;
            break;
        case FORCE:
            force = true;
            break;
        case CHECK:
            if (optind != argc)
                fail(2, "--check takes one folder and nothing else");
            return run_check(arg);
        case HELP:
            printf("%s\n%s%s%s", USAGE, HELP_BODY, encoding_help(), HELP_TAIL);
            return 0;
        default:
            fail(2, std::string(argv[optind - 1]) + ": unknown option or missing value (--help lists the options)");
        }
    }
    if (argc - optind < 2)
        fail(2, std::string(argc - optind ? "no ORIGINAL given" : "no OUTPUT-FOLDER given") +
                    " (earbench-prepare [options] OUTPUT-FOLDER ORIGINAL...; --help tells more)");
    std::string target = argv[optind];
    while (target.size() > 1 && target.back() == '/')
        target.pop_back();
    std::vector<std::string> originals(argv + optind + 1, argv + argc);
    if (candidates.empty())
        fail(2, "nothing to compare: give at least one --encode or --candidate");
    if (!name_given)
        def.name = target.substr(target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1);
    std::string problem = name_problem(def.name);
    if (!problem.empty())
        fail(2, "--name " + def.name + ": " + problem);

    std::set<std::string> seen;
    for (const std::string &path : originals) {
        std::string sound = base_name(path);
        problem = sound_problem(sound);
        if (!problem.empty())
            fail(2, path + ": " + problem);
        if (!seen.insert(sound).second)
            fail(2, path + ": a second original named '" + sound + "'; each sound needs its own name");
        def.sounds.push_back(sound);
    }
    for (const Candidate &c : candidates) {
        def.labels.push_back(c.label);
        if (!c.pattern.empty() && originals.size() > 1 && c.pattern.find("{name}") == std::string::npos)
            fail(2, "--candidate " + c.label + "=" + c.pattern + ": the pattern needs {name} for several originals");
    }
    def.suffixes = suffixes_for(def.labels);
    problem = definition_problem(def);
    if (!problem.empty())
        fail(2, problem);

    // Every input readable before any work starts.
    std::vector<FileInfo> original_info;
    for (const std::string &path : originals)
        original_info.push_back(probe(path));
    for (const Candidate &c : candidates)
        if (!c.pattern.empty())
            for (const std::string &sound : def.sounds)
                probe(replace_name(c.pattern, sound));

    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    FolderWriter writer;
    std::string error;
    if (!writer.begin(target, force, error))
        fail(1, error);
    writer_to_discard = &writer;

    std::vector<Row> rows;
    for (size_t s = 0; s < originals.size(); s++) {
        const std::string &path = originals[s], &sound = def.sounds[s];
        const FileInfo &info = original_info[s];
        int64_t start_src = std::llround(start * info.rate);
        std::string duration = seconds((double)info.frames / info.rate);
        if (info.frames > 0 && start_src >= info.frames)
            fail(1, path + ": --start " + seconds(start) + " is past its end (" + duration + ")");
        int64_t count_src = length > 0 ? std::llround(length * info.rate)
                                       : std::min<int64_t>(info.frames - start_src,
                                                           std::llround(DEFAULT_MAX_SECONDS * info.rate));
        if (length > 0 && info.frames > 0 && start_src + count_src > info.frames)
            fail(1, path + ": the excerpt ends past the file's end (" + duration + ")");
        if (length < 0 && count_src < info.frames - start_src)
            fprintf(stderr, "earbench-prepare: note: %s: the excerpt is its first %s from --start; "
                            "--length sets another\n", path.c_str(), seconds(DEFAULT_MAX_SECONDS).c_str());
        int64_t start44 = start_src * CLIP_RATE / info.rate;
        size_t length44 = (size_t)(count_src * CLIP_RATE / info.rate);
        int64_t offset = 0;
        Audio region = load_region(path, info, start_src, count_src, offset, sound);
        Audio excerpt = cut(region, (long)(start44 - offset), length44);
        region = Audio();

        Row row;
        row.sound = sound;
        row.candidate = ORIGINAL_LABEL;
        std::vector<int16_t> pcm = to_pcm16(excerpt, 1.0f, (uint32_t)s * 100 + 1, row.clipped);
        warn_clipped(path, row.clipped);
        double energy = 0;
        for (int16_t v : pcm)
            energy += (double)v * v;
        if (energy == 0)
            fail(1, path + ": the excerpt is silent; nothing to line candidates up with");
        if (!writer.write(sound + ".raw", raw_bytes(pcm), error))
            fail(1, error);
        excerpt = from_pcm16(pcm);  // what the listener hears, and what the encoders get
        row.lufs = loudness(pcm);
        rows.push_back(row);

        Aligner aligner(excerpt);
        for (size_t k = 0; k < candidates.size(); k++) {
            const Candidate &c = candidates[k];
            std::string what = sound + " " + c.label;
            Audio candidate;
            std::string source;
            int64_t lead = 0;  // where candidate frame 0 lies against the excerpt's first frame
            if (c.pattern.empty()) {
                source = c.label + " of " + path;
                progress.stage(what + ": encoding");
                if (!round_trip(excerpt, c.encoding, candidate, error, progress.fn()))
                    fail(1, source + ": " + error);
            } else {
                source = replace_name(c.pattern, sound);
                FileInfo cinfo = probe(source);
                int64_t from = std::max<int64_t>(0, std::llround((start - SEARCH_SECONDS) * cinfo.rate));
                int64_t count = std::llround(((double)length44 / CLIP_RATE + 2 * SEARCH_SECONDS) * cinfo.rate);
                int64_t coffset = 0;
                candidate = load_region(source, cinfo, from, count, coffset, what);
                lead = coffset - start44;
            }
            if (candidate.frames() == 0)
                fail(1, source + ": no audio where the excerpt lies");
            progress.stage(what + ": aligning");
            progress.update(0);
            Alignment a = aligner.align(candidate, SLACK);
            check_interrupt();
            if (std::fabs(a.correlation) < MIN_CORRELATION) {
                char text[64];
                snprintf(text, sizeof text, "%.2f", a.correlation);
                fail(1, source + ": does not match " + path + " (correlation " + text +
                            "); another recording or the wrong file?");
            }
            Audio clip = cut(candidate, a.lag, length44);
            candidate = Audio();
            float scale = (a.inverted ? -1.0f : 1.0f) * (match_level ? (float)(1.0 / a.gain) : 1.0f);

            Row r;
            r.sound = sound;
            r.candidate = c.label;
            r.delay = (long)(lead + a.lag);
            r.inverted = a.inverted;
            r.gain_db = to_db(a.gain);
            r.correlation = std::fabs(a.correlation);
            r.matched = match_level;
            std::vector<int16_t> cpcm = to_pcm16(clip, scale, (uint32_t)(s * 100 + k + 2), r.clipped);
            progress.stage(what + ": writing");
            if (!writer.write(sound + def.suffixes[k] + ".raw", raw_bytes(cpcm), error))
                fail(1, error);
            r.lufs = loudness(cpcm);
            progress.done();
            warn_clipped(c.label + " of " + sound, r.clipped);
            if (r.correlation < WEAK_CORRELATION)
                fprintf(stderr, "earbench-prepare: warning: %s of %s matches its original only weakly "
                                "(correlation %.2f); check its alignment by ear\n",
                        c.label.c_str(), sound.c_str(), r.correlation);
            if (std::fabs(r.gain_db) > GAIN_WARNING_DB && !match_level)
                fprintf(stderr, "earbench-prepare: warning: %s of %s is %.2f dB %s than the original; "
                                "--match-level corrects it\n",
                        c.label.c_str(), sound.c_str(), std::fabs(r.gain_db), r.gain_db > 0 ? "louder" : "quieter");
            rows.push_back(r);
        }
    }
    progress.done();

    if (!writer.write("config.txt", config_text(def), error))
        fail(1, error);
    for (const Cue &cue : cue_clips())
        if (!writer.write(std::string("syssound/") + cue.file, cue.bytes, error))
            fail(1, error);
    check_interrupt();
    if (!writer.commit(error))
        fail(1, error);
    writer_to_discard = nullptr;
    print_summary(rows);
    printf("%s: ready for earbench: %zu sounds, %zu candidates%s\n", target.c_str(), def.sounds.size(),
           candidates.size(), match_level ? " (* level matched)" : "");
    return 0;
}
