// Stage 1: the command line and the plan into the settings and the test's definition.
#include <getopt.h>
#include <lame/lame.h>
#include <opus/opus.h>
#include <samplerate.h>
#include <sndfile.h>
#include <vorbis/codec.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "plan.h"
#include "run.h"

namespace prepare {

namespace {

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

// A number from least to most, or fail with "expected ..."; what names the unit in the message.
double parse_number(const char *option, const char *text, double least, double most, const char *expected)
{
    char *end = nullptr;
    double v = strtod(text, &end);
    // Rejects an empty text, since strtod would give 0 for it; rejects trailing characters such as
    // "5x" through *end; rejects the "inf" and "nan" that strtod accepts. Leading blanks are
    // skipped by strtod and pass.
    if (!*text || *end || !std::isfinite(v) || v < least || v > most)
        fail(2, std::string(option) + " " + text + ": expected " + expected);
    return v;
}

// Maps the --headroom text to a mode: "auto" and "auto:sound" give one headroom per sound,
// "auto:test" gives one for the whole test, and anything else must be a number of dB.
void parse_headroom(const std::string &text)
{
    if (text == "auto" || text == "auto:sound")
        settings.headroom_mode = Headroom::by_sound;
    else if (text == "auto:test")
        settings.headroom_mode = Headroom::by_test;
    else {
        settings.headroom_mode = Headroom::fixed;
        // Only the fixed mode sets settings.headroom. An automatic mode leaves it as it was.
        settings.headroom = parse_number("--headroom", text.c_str(), 0, 60, "0 to 60 dB, or auto (auto:test)");
    }
}

// Checks seconds the same way as parse_number, but with no upper bound. The message depends on
// least: "at least ..." when least is above 0, and "0 or more seconds" when it is 0.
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
    // Keeps what follows the last '/', or the whole path when it has none. The dot is searched for
    // only afterwards, so a dot in a folder name never counts.
    std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    size_t dot = name.rfind('.');
    // Drops the part from the last dot on, except when there is no dot or the dot comes first. For
    // example, "music/take.1.flac" gives "take.1" and "dir/.flac" gives ".flac".
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

void add_candidate(int opt, const std::string &arg)
{
    // The trailing space lets each message read as "--encode LABEL=...". Both options share all
    // checks, and opt ('e' or 'c') picks the parts that differ.
    const char *option = opt == 'e' ? "--encode " : "--candidate ";
    size_t equal = arg.find('=');
    Candidate c;
    // Without '=' this takes the whole argument, but the next check reports that case before the
    // label is used.
    c.label = arg.substr(0, equal);
    std::string error;
    if (equal == std::string::npos)
        fail(2, option + arg + ": expected LABEL=" + (opt == 'e' ? "CODEC:SETTING" : "PATTERN"));
    std::string problem = label_problem(c.label);
    if (!problem.empty())
        fail(2, option + arg + ": " + problem);
    // Labels must be unique across --encode and --candidate together, compared exactly.
    for (const Candidate &other : settings.candidates)
        if (other.label == c.label)
            fail(2, option + arg + ": the label '" + c.label + "' is used twice");
    // Only --encode parses the text after '=' as a codec and setting. --candidate keeps it as a
    // file pattern.
    if (opt == 'e' && !parse_encoding(arg.substr(equal + 1), c.encoding, error))
        fail(2, option + arg + ": " + error);
    if (opt == 'c')
        c.pattern = arg.substr(equal + 1);
    // An argument such as "--candidate aac=" has a label but nothing to read.
    if (opt == 'c' && c.pattern.empty())
        fail(2, option + arg + ": the pattern is empty");
    // Candidates keep command-line order, and define_test later copies their labels in that order.
    settings.candidates.push_back(c);
}

void print_version()
{
    std::string samplerate = src_get_version();  // "libsamplerate-0.2.2 (c) 2002-2008 ..."
    // Keeps the text up to the first space. When there is no space, find gives npos and substr
    // keeps the whole string.
    samplerate = samplerate.substr(0, samplerate.find(' '));
    printf("earbench-prepare (%s, LAME %s, %s, %s, %s)\n", sf_version_string(), get_lame_version(),
           opus_get_version_string(), vorbis_version_string(), samplerate.c_str());
}

// OUTPUT-FOLDER and the originals, from the command line or the plan.
void take_originals(int count, char **args)
{
    bool plan = !settings.plan.empty();
    // count is the number of arguments left after the options. Without --plan it must cover the
    // folder and at least one original; with --plan the folder alone is enough. A count of 0
    // reports the missing folder, and 1 the missing original.
    if (count < (plan ? 1 : 2))
        fail(2, std::string(count ? "no ORIGINAL given" : "no OUTPUT-FOLDER given") +
                    " (earbench-prepare [options] OUTPUT-FOLDER ORIGINAL...; --help tells more)");
    // args[1] is the first argument after the folder, named as the one that does not belong.
    if (plan && count > 1)
        fail(2, std::string(args[1]) + ": with --plan the originals come from the plan alone");
    // excerpt_given is set only by --start or --length, so their default values never trigger
    // this.
    if (plan && settings.excerpt_given)
        fail(2, "--plan gives each original its excerpt: --start and --length go with ORIGINAL... only");
    settings.target = args[0];
    // Strips trailing slashes, so "out//" becomes "out", but a lone "/" is kept. Without this,
    // define_test would take an empty test name from the part after the last '/'.
    while (settings.target.size() > 1 && settings.target.back() == '/')
        settings.target.pop_back();
    // Each command-line original gets the shared start and length and an empty where. The empty
    // where later chooses "--start" over "start" in messages. With --plan, count is 1 and this
    // loop adds nothing.
    for (int i = 1; i < count; i++)
        settings.originals.push_back({args[i], settings.start, settings.length, ""});
    if (!plan)
        return;
    std::vector<PlannedExcerpt> planned;
    std::string error;
    // A plan that cannot be read or parsed is bad input (status 1), not bad usage.
    if (!read_plan(settings.plan, MIN_SECONDS, planned, error))
        fail(1, error);
    for (const PlannedExcerpt &p : planned)
        settings.originals.push_back({p.path, p.start, p.length, p.where});
}

// The options into settings; --check, --help and --version are done here.
void parse_options(int argc, char **argv)
{
    // Codes start at 1000 so they cannot collide with 'e' and 'c', the codes that add_candidate
    // uses to tell --encode from --candidate.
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
    // getopt_long prints nothing itself. An unknown option or a missing value comes back as '?'
    // and is reported by the default case.
    opterr = 0;
    int opt;
    // The empty short-option string allows long options only. After the loop, optind points at the
    // first remaining argument.
    while ((opt = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        // optarg is null for options without a value, so arg is then "". error collects messages
        // from the parsers.
        std::string arg = optarg ? optarg : "", error;
        switch (opt) {
        case NAME:
            // name_given tells define_test not to derive the name from the folder.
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
            // The option is still recognised only so that it ends with status 2 and an
            // explanation, instead of the generic unknown-option message.
            fail(2, "--pad-missing is gone: nothing is added to one clip that the others lack; every clip of a "
                    "sound is cut to the part all of them cover");
        case FORCE:
            settings.force = true;
            break;
        case CHECK:
            // --check must be the last argument. Options met before it have already changed
            // settings, but run_check receives only the folder.
            if (optind != argc)
                fail(2, "--check takes one folder and nothing else");
            exit(run_check(arg));
        case HELP:
            // The help text is assembled from the usage, the option list, the codec list given by
            // encoding_help and the closing notes.
            printf("%s\n%s%s%s", USAGE, HELP_BODY, encoding_help(), HELP_TAIL);
            exit(0);
        case VERSION:
            print_version();
            exit(0);
        default:
            // argv[optind - 1] is the argument getopt_long was processing when it returned '?'.
            fail(2, std::string(argv[optind - 1]) + ": unknown option or missing value (--help lists the options)");
        }
    }
    // The arguments that remain after the options are the output folder and the originals.
    take_originals(argc - optind, argv + optind);
    // This check runs after take_originals, so a missing folder or original is reported first.
    if (settings.candidates.empty())
        fail(2, "nothing to compare: give at least one --encode or --candidate");
}

// The test definition from the settings, within what the tester takes.
void define_test()
{
    // def is a reference, so every field set below lands in settings.def.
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
        // The sound's name is the original's base name. where puts the plan's location before the
        // path for originals that come from a plan.
        std::string sound = base_name(o.path), where = o.where.empty() ? o.path : o.where + ": " + o.path;
        problem = sound_problem(sound);
        if (!problem.empty())
            fail(2, where + ": " + problem);
        // Two originals with the same base name would clash as sounds; for example, "a/song.wav"
        // and "b/song.flac" are both "song".
        if (!seen.insert(sound).second)
            fail(2, where + ": a second original named '" + sound + "'; each sound needs its own name");
        def.sounds.push_back(sound);
    }
    for (const Candidate &c : settings.candidates) {
        def.labels.push_back(c.label);
        // Without {name}, a pattern names a single file, so with several originals every sound
        // would read that same file as its candidate.
        if (!c.pattern.empty() && settings.originals.size() > 1 && c.pattern.find("{name}") == std::string::npos)
            fail(2, "--candidate " + c.label + "=" + c.pattern + ": the pattern needs {name} for several originals");
    }
    // Suffixes are derived from all labels at once, in candidate order, after every label has been
    // added.
    def.suffixes = suffixes_for(def.labels);
    problem = definition_problem(def);
    if (!problem.empty())
        fail(2, problem);
}

} // namespace

void read_command_line(int argc, char **argv)
{
    std::string self = argv[0];
    // program_folder keeps argv[0] up to and including its last '/'. It is empty when the program
    // was started by a bare name.
    program_folder = self.find('/') == std::string::npos ? "" : self.substr(0, self.rfind('/') + 1);
    // parse_options may exit for --check, --help or --version, and in those cases define_test
    // never runs.
    parse_options(argc, argv);
    define_test();
}

} // namespace prepare
