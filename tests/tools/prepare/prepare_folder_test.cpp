// The folders earbench-prepare makes run in the tester; what it refuses leaves nothing behind;
// --check reads a folder as the tester does.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <csignal>
#include <sstream>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "prepare_support.h"

namespace {

const int WAV16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string rtrim(std::string s)
{
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// The tester's start-up messages as its screen shows them: rows 5 to 11, above the status rows
// that cover the rest, without the lines that only report what was read. full tells whether a
// blank row ended them there.
std::vector<std::string> tester_problems(const RunResult &run, bool *full = nullptr)
{
    std::vector<std::string> problems;
    std::vector<std::string> rows = screen_rows(run.screen);
    size_t y = 5;
    for (; y < 12 && y < rows.size() && !rtrim(rows[y]).empty(); y++) {
        std::string row = rtrim(rows[y]);
        int a, b;
        char rest[8];
        if (row.rfind("  testname =", 0) == 0 || row.rfind("  criteria ", 0) == 0 ||
            sscanf(row.c_str(), "  %d encoders %d sounds%7s", &a, &b, rest) == 2)
            continue;
        problems.push_back(row);
    }
    if (full)
        *full = y < 12;
    return problems;
}

RunResult start_tester(const std::string &folder, const std::string &buttons = "0 -\n", long frames = 1)
{
    Run run;
    run.folder = folder;
    run.buttons = buttons;
    run.frames = frames;
    return run_program(run);
}

// Two sounds, an encoder's and a user's candidate: the tester starts on the folder without a
// message, plays the original as written, and --check finds nothing to report.
TEST(PreparedFolder, RunsInTheTester)
{
    TempFolder dir;
    write_audio(dir.file("castanets.wav"), test_signal(2.0, 44100, 1), WAV16);
    write_audio(dir.file("bells.flac"), test_signal(2.0, 48000, 2), SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    write_audio(dir.file("castanets.dec.wav"), shifted(test_signal(2.5, 44100, 1), 300, 0.9), WAV16);
    write_audio(dir.file("bells.dec.wav"), shifted(test_signal(2.5, 44100, 2), 300, 0.9), WAV16);
    ToolResult r = run_tool({"--name", "my test", "--criteria", "7/8", "--encode", "opus 64=opus:64", "--candidate",
                             "aac=" + dir.file("{name}.dec.wav"), dir.file("test"), dir.file("castanets.wav"),
                             dir.file("bells.flac")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.read("test/config.txt"), "[testname]\nmy test\n[criteria]\n7/8\n[encoders]\noriginal=\n"
                                           "opus 64=_opus_64\naac=_aac\n[sounds]\ncastanets\nbells\n");
    EXPECT_NE(r.err.find("aac of castanets is 0.92 LU quieter"), std::string::npos) << r.err;
    EXPECT_EQ(summary_row(r.out, "castanets", "aac").delay, 300) << r.out;
    EXPECT_EQ(summary_row(r.out, "bells", "aac").delay, 300) << "against the original resampled from 48 kHz";

    RunResult run = start_tester(dir.file("test"), "0 -\n2 square\n4 -\n", 40);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(rtrim(screen_rows(run.screen)[7]), "  2 encoders 2 sounds") << run.screen;
    EXPECT_TRUE(tester_problems(run).empty()) << run.screen;
    std::string original = dir.read("test/castanets.raw");
    EXPECT_NE(run.audio.find(original.substr(0, 8192)), std::string::npos) << "Square played the original";

    ToolResult check = run_tool({"--check", dir.file("test")});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.out, dir.file("test") + ": ready for earbench\nnext: " + program_path("earbench") + " " +
                             dir.file("test") + "\n");
    EXPECT_NE(r.out.find(dir.file("test") + ": ready for earbench: 2 sounds, 2 candidates\nnext: " +
                         program_path("earbench") + " " + dir.file("test") + "\n"),
              std::string::npos)
        << r.out;
}

// A plan gives each original its own excerpt in one run: files relative to the plan's folder,
// comments and blank lines skipped, "-" running to the end. Each clip is its original from its
// own start, and one sound with one candidate is said so.
TEST(PreparedFolder, PlanGivesEachOriginalItsOwnExcerpt)
{
    TempFolder dir;
    dir.write("rec/plan.txt", "# file  start  length\ncastanets.wav 2.5 1\n\n  bells 2.wav\t0.5   -  \n");
    write_audio(dir.file("rec/castanets.wav"), test_signal(4.0, 44100, 1), WAV16);
    write_audio(dir.file("rec/bells 2.wav"), test_signal(3.0, 44100, 2), WAV16);
    ToolResult r = run_tool({"--encode", "m=mp3:192", "--plan", dir.file("rec/plan.txt"), dir.file("test")});
    ASSERT_EQ(r.status, 0) << r.err;
    struct Expected {
        const char *sound;
        uint32_t seed;
        double start, seconds;
    };
    for (const Expected &e : {Expected{"castanets", 1, 2.5, 1.0}, Expected{"bells 2", 2, 0.5, 2.5}}) {
        SCOPED_TRACE(e.sound);
        std::vector<int16_t> clip = read_clip(dir.file("test/" + std::string(e.sound) + ".raw"));
        ASSERT_EQ(clip.size(), 2 * (size_t)std::lround(e.seconds * 44100));
        std::vector<int16_t> expected(clip.size());
        for (size_t i = 0; i < clip.size() / 2; i++) {
            float l, r_;
            test_signal_at(e.start + (double)i / 44100, e.seed, l, r_);
            expected[2 * i] = (int16_t)std::lround(l * 32768);
            expected[2 * i + 1] = (int16_t)std::lround(r_ * 32768);
        }
        EXPECT_LT(residual_db(expected, clip, 441, clip.size() / 2 - 441), -60.0) << "its own excerpt";
        EXPECT_EQ(read_clip(dir.file("test/" + std::string(e.sound) + "_m.raw")).size(), clip.size());
    }
    EXPECT_EQ(run_tool({"--check", dir.file("test")}).status, 0);

    dir.write("one.txt", dir.file("rec/castanets.wav") + " 0 1\n");
    ToolResult one = run_tool({"--encode", "m=mp3:192", "--plan", dir.file("one.txt"), dir.file("one")});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_NE(one.out.find(dir.file("one") + ": ready for earbench: 1 sound, 1 candidate\n"), std::string::npos)
        << one.out;
}

// The six cue clips: short, quiet, and each one different from the others.
TEST(PreparedFolder, CueClipsShortQuietAndDistinct)
{
    TempFolder dir;
    write_audio(dir.file("a.wav"), test_signal(1.0, 44100), WAV16);
    ASSERT_EQ(run_tool({"--encode", "m=mp3:128", dir.file("t"), dir.file("a.wav")}).status, 0);
    std::vector<std::string> cues = dir.list("t/syssound");
    EXPECT_EQ(cues, (std::vector<std::string>{"collision.raw", "katakata.raw", "ng.raw", "ok.raw", "perari.raw",
                                              "pi.raw"}));
    std::vector<std::string> seen;
    for (const std::string &cue : cues) {
        SCOPED_TRACE(cue);
        std::vector<int16_t> clip = read_clip(dir.file("t/syssound/" + cue));
        EXPECT_GT(clip.size(), 2u * 4410);    // over 0.1 s
        EXPECT_LT(clip.size(), 2u * 22050);   // under half a second
        int peak = 0;
        for (int16_t v : clip)
            peak = std::max(peak, std::abs((int)v));
        EXPECT_GT(peak, 1000);
        EXPECT_LT(peak, 32768 / 5);  // below -14 dBFS
        std::string bytes = dir.read("t/syssound/" + cue);
        EXPECT_EQ(std::find(seen.begin(), seen.end(), bytes), seen.end());
        seen.push_back(bytes);
    }
}

// --force replaces the test files of a folder and keeps its result logs and other files.
TEST(PreparedFolder, ExistingTestRefusedThenReplacedWithForceKeepingLogs)
{
    TempFolder dir;
    write_audio(dir.file("song.wav"), test_signal(1.0, 44100), WAV16);
    ASSERT_EQ(run_tool({"--encode", "m1=mp3:128", "--encode", "m2=mp3:64", dir.file("t"), dir.file("song.wav")}).status, 0);
    dir.write("t/t_song_log1.txt", "a result\r\n");
    dir.write("t/notes.txt", "mine");

    ToolResult refused = run_tool({"--encode", "v=vorbis:3", dir.file("t"), dir.file("song.wav")});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
    EXPECT_TRUE(dir.exists("t/song_m2.raw"));

    ToolResult forced = run_tool({"--force", "--encode", "v=vorbis:3", dir.file("t"), dir.file("song.wav")});
    ASSERT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(dir.list("t"), (std::vector<std::string>{"SHA256SUMS", "config.txt", "notes.txt", "song.raw",
                                                       "song_v.raw", "syssound", "t_song_log1.txt"}));
    EXPECT_EQ(dir.read("t/t_song_log1.txt"), "a result\r\n");
    EXPECT_TRUE(names_starting(dir.path(), ".t.").empty());
    EXPECT_EQ(run_tool({"--check", dir.file("t")}).status, 0) << "the list is the new test's";
}

// The folder holds the SHA-256 of every file the test needs, in sha256sum's list: the standard
// tool checks it, and so does --check, which names a clip changed since and a file missing.
TEST(PreparedFolder, ListOfDigestsCheckedBySha256sumAndByCheck)
{
    TempFolder dir;
    write_audio(dir.file("song.wav"), test_signal(1.0, 44100), WAV16);
    ASSERT_EQ(run_tool({"--encode", "m1=mp3:128", dir.file("t"), dir.file("song.wav")}).status, 0);
    std::vector<std::string> listed;
    for (const std::string &line : lines_of(dir.read("t/SHA256SUMS")))
        listed.push_back(line.substr(66));
    EXPECT_EQ(listed, (std::vector<std::string>{"config.txt", "song.raw", "song_m1.raw", "syssound/collision.raw",
                                                "syssound/katakata.raw", "syssound/ng.raw", "syssound/ok.raw",
                                                "syssound/perari.raw", "syssound/pi.raw"}));
    std::string command = "cd '" + dir.file("t") + "' && sha256sum --quiet -c SHA256SUMS";
    EXPECT_EQ(system(command.c_str()), 0);
    ToolResult check = run_tool({"--check", dir.file("t")});
    EXPECT_EQ(check.status, 0) << check.out;

    std::string clip = dir.read("t/song_m1.raw");
    clip[clip.size() / 2] ^= 1;
    dir.write("t/song_m1.raw", clip);
    unlink(dir.file("t/syssound/pi.raw").c_str());
    check = run_tool({"--check", dir.file("t")});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(lines_of(check.out),
              (std::vector<std::string>{"File syssound/pi.raw not found.",
                                        "song_m1.raw: changed since SHA256SUMS was written (its SHA-256 differs)",
                                        "syssound/pi.raw: No such file or directory (listed in SHA256SUMS)"}));
    EXPECT_NE(system((command + " >/dev/null 2>&1").c_str()), 0);
}

struct Refusal {
    const char *what;
    std::vector<std::string> args;  // {dir} stands for the test's folder
    int status;
    const char *message;            // part of the one line on standard error
};

class RefusalTest : public ::testing::TestWithParam<Refusal> {};

// Bad usage (2) and bad input (1): one line naming the file or option, no folder, nothing
// temporary left beside it. The second sound's failures come after the first sound's clips were
// written.
TEST_P(RefusalTest, OneLineAndNothingLeft)
{
    const Refusal &c = GetParam();
    TempFolder dir;
    write_audio(dir.file("one.wav"), test_signal(1.0, 44100, 1), WAV16);
    write_audio(dir.file("two.wav"), test_signal(1.0, 44100, 2), WAV16);
    write_audio(dir.file("one.dec.wav"), test_signal(1.0, 44100, 1), WAV16);
    write_audio(dir.file("two.dec.wav"), test_signal(1.0, 44100, 3), WAV16);  // another recording
    prepare::Audio three = test_signal(1.0, 44100);
    write_audio(dir.file("three.wav"), three, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 3);
    dir.write("text.wav", "not audio at all\n");
    write_audio(dir.file("low.wav"), test_signal(2.0, 100), WAV16);
    write_audio(dir.file("high.wav"), test_signal(0.001, 12000000), WAV16);
    prepare::Audio bad = test_signal(1.0, 44100, 1);
    bad.right[1000] = INFINITY;
    write_audio(dir.file("inf.wav"), bad, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    bad.right[1000] = 0;
    bad.left[500] = NAN;
    write_audio(dir.file("nan.wav"), bad, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    mkfifo(dir.file("pipe.wav").c_str(), 0644);
    prepare::Audio edit = test_signal(1.0, 44100, 4);  // the first 0.5 s of one.wav, then another recording
    prepare::Audio first = test_signal(0.5, 44100, 1);
    std::copy(first.left.begin(), first.left.end(), edit.left.begin());
    std::copy(first.right.begin(), first.right.end(), edit.right.begin());
    write_audio(dir.file("edit.wav"), edit, WAV16);
    dir.write("sub/x", "");
    dir.write("plan.txt", "# file, start and length\none.wav 0 0.6\n\ntwo.wav 0.2\n");
    dir.write("plan-number.txt", "one.wav 0 0.6\ntwo.wav x 0.5\n");
    dir.write("plan-short.txt", "one.wav 0 0.6\ntwo.wav 0 0.1\n");
    dir.write("plan-missing.txt", "one.wav 0 0.6\nnone.wav 0 0.5\n");
    dir.write("plan-past.txt", "one.wav 0.1 0.6\ntwo.wav 0.7 0.5\n");
    dir.write("plan-empty.txt", "# nothing yet\n");
    dir.write("plan-dec.txt", "one.wav 0 0.6\nedit.wav 0 -\n");
    std::vector<std::string> args;
    for (std::string a : c.args) {
        for (size_t at = a.find("{dir}"); at != std::string::npos; at = a.find("{dir}"))
            a.replace(at, 5, dir.path());
        args.push_back(a);
    }
    ToolResult r = run_tool(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    std::string message = c.message;
    for (size_t at = message.find("{dir}"); at != std::string::npos; at = message.find("{dir}"))
        message.replace(at, 5, dir.path());
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("earbench-prepare: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(dir.exists("out"));
    EXPECT_FALSE(dir.exists("config.txt"));
    EXPECT_TRUE(names_starting(dir.path(), ".out.").empty());
    std::vector<std::string> hidden = names_starting(dir.path(), ".");
    std::sort(hidden.begin(), hidden.end());
    EXPECT_EQ(hidden, (std::vector<std::string>{".", ".."})) << "nothing hidden left behind";
}

std::vector<std::string> with(std::vector<std::string> options)
{
    options.push_back("{dir}/out");
    options.push_back("{dir}/one.wav");
    return options;
}

std::vector<std::string> ten_encodes()
{
    std::vector<std::string> a;
    for (int i = 0; i < 10; i++)
        a.insert(a.end(), {"--encode", "m" + std::to_string(i) + "=mp3:128"});
    return with(a);
}

std::vector<std::string> thirty_one_sounds()
{
    std::vector<std::string> a = {"--encode", "m=mp3:128", "{dir}/out"};
    for (int i = 0; i < 31; i++)
        a.push_back("{dir}/s" + std::to_string(i) + ".wav");
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalTest,
    ::testing::Values(
        Refusal{"unknown_option", with({"--bogus"}), 2, "--bogus: unknown option"},
        Refusal{"no_candidate", with({}), 2, "--encode or --candidate"},
        Refusal{"unknown_codec", with({"--encode", "a=aac:128"}), 2, "unknown codec 'aac'"},
        Refusal{"mp3_rate", with({"--encode", "a=mp3:100"}), 2, "MP3 takes a bit rate"},
        Refusal{"opus_rate", with({"--encode", "a=opus:600"}), 2, "Opus takes a bit rate"},
        Refusal{"vorbis_quality", with({"--encode", "a=vorbis:11"}), 2, "Vorbis takes a quality"},
        Refusal{"label_bracket", with({"--encode", "[a=mp3:128"}), 2, "cannot begin with '['"},
        Refusal{"label_twice", with({"--encode", "a=mp3:128", "--encode", "a=mp3:64"}), 2, "used twice"},
        Refusal{"criteria_over_30", with({"--encode", "a=mp3:128", "--criteria", "5/31"}), 2, "--criteria 5/31"},
        Refusal{"criteria_form", with({"--encode", "a=mp3:128", "--criteria", "9-10"}), 2, "PASS/TRIALS"},
        Refusal{"ten_candidates", ten_encodes(), 2, "too many candidates: 10"},
        Refusal{"thirty_one_sounds", thirty_one_sounds(), 2, "too many sounds: 31"},
        Refusal{"label_too_long", with({"--encode", std::string(120, 'x') + "=mp3:128"}), 2, "too long"},
        Refusal{"name_slash", with({"--encode", "a=mp3:128", "--name", "a/b"}), 2, "--name a/b"},
        Refusal{"length", with({"--encode", "a=mp3:128", "--length", "0"}), 2, "--length 0"},
        Refusal{"past_end", with({"--encode", "a=mp3:128", "--start", "5"}), 1, "one.wav: --start"},
        Refusal{"missing_file", {"--encode", "a=mp3:128", "{dir}/out", "{dir}/none.wav"}, 1, "none.wav:"},
        Refusal{"not_audio", {"--encode", "a=mp3:128", "{dir}/out", "{dir}/text.wav"}, 1, "text.wav:"},
        Refusal{"three_channels", {"--encode", "a=mp3:128", "{dir}/out", "{dir}/three.wav"}, 1, "3 channels"},
        Refusal{"missing_candidate", {"--candidate", "a={dir}/{name}.none", "{dir}/out", "{dir}/one.wav"}, 1,
                "one.none:"},
        Refusal{"same_sound_name", {"--encode", "a=mp3:128", "{dir}/out", "{dir}/one.wav", "{dir}/one.wav"}, 2,
                "a second original named 'one'"},
        Refusal{"rate_under_173_hz", {"--encode", "a=mp3:128", "{dir}/out", "{dir}/low.wav"}, 1,
                "low.wav: a rate of 100 Hz; only 173 to 11289600 Hz can be brought to 44100 Hz"},
        Refusal{"rate_over_11_mhz", {"--candidate", "a={dir}/high.wav", "{dir}/out", "{dir}/one.wav"}, 1,
                "high.wav: a rate of 12000000 Hz"},
        Refusal{"inf_in_candidate", {"--candidate", "a={dir}/inf.wav", "{dir}/out", "{dir}/one.wav"}, 1,
                "inf.wav: frame 1000 (0.0227 s) holds a sample that is not a finite number (+inf)"},
        Refusal{"nan_in_original", {"--encode", "a=mp3:128", "{dir}/out", "{dir}/nan.wav"}, 1,
                "nan.wav: frame 500 (0.0113 s) holds a sample that is not a finite number (nan)"},
        Refusal{"pipe_as_original", {"--encode", "a=mp3:128", "{dir}/out", "{dir}/pipe.wav"}, 1,
                "pipe.wav: not a regular file"},
        Refusal{"pipe_as_candidate", {"--candidate", "a={dir}/pipe.wav", "{dir}/out", "{dir}/one.wav"}, 1,
                "pipe.wav: not a regular file"},
        Refusal{"start_1e15", with({"--encode", "a=mp3:128", "--start", "1e15"}), 1,
                "one.wav: --start 1e+15 s is past its end (the file holds 1 s)"},
        Refusal{"length_1e15", with({"--encode", "a=mp3:128", "--length", "1e15"}), 1,
                "one.wav: the excerpt, --start 0 s --length 1e+15 s, ends past the file's end (the file holds 1 s)"},
        Refusal{"length_under_half_a_second", with({"--encode", "a=mp3:128", "--length", "0.00001"}), 2,
                "--length 0.00001: expected at least 0.5 s"},
        Refusal{"target_dot", {"--encode", "a=mp3:128", "{dir}/.", "{dir}/one.wav"}, 2, "not a name for a new test folder"},
        Refusal{"target_dot_dot", {"--encode", "a=mp3:128", "{dir}/sub/..", "{dir}/one.wav"}, 2,
                "sub/..: not a name for a new test folder"},
        Refusal{"target_root", {"--encode", "a=mp3:128", "/", "{dir}/one.wav"}, 2, "/: not a name for a new test folder"},
        Refusal{"name_dot", with({"--encode", "a=mp3:128", "--name", "."}), 2, "--name .: a test name cannot be empty"},
        Refusal{"name_empty", with({"--encode", "a=mp3:128", "--name", ""}), 2, "--name : a test name cannot be empty"},
        Refusal{"control_in_label", with({"--encode", "a\nb=mp3:128"}), 2,
                "--encode a\\x0ab=mp3:128: a label cannot contain control characters"},
        Refusal{"control_in_name", with({"--encode", "a=mp3:128", "--name", "x\ny"}), 2,
                "--name x\\x0ay: a test name cannot contain control characters"},
        Refusal{"folder_name_over_255", {"--encode", "a=mp3:128", "--name", "t", "{dir}/" + std::string(256, 'o'),
                                         "{dir}/one.wav"},
                2, ": a folder name can have at most 255 bytes"},
        Refusal{"matches_in_part", {"--candidate", "a={dir}/edit.wav", "{dir}/out", "{dir}/one.wav"}, 1,
                "edit.wav: matches {dir}/one.wav only in part, 0.00 s to 0.50 s of the excerpt"},
        Refusal{"labels_differ_in_case_only", with({"--encode", "x=mp3:128", "--encode", "X=mp3:64"}), 2,
                "the labels 'x' and 'X' differ only in case; their clips would be one file on a memory card (FAT, "
                "exFAT) and on macOS and Windows disks"},
        Refusal{"sounds_differ_in_case_only",
                {"--encode", "a=mp3:128", "{dir}/out", "{dir}/one.wav", "{dir}/sub/ONE.wav"}, 2,
                "the sounds 'one' and 'ONE' differ only in case"},
        Refusal{"headroom_in_decibels", with({"--encode", "a=mp3:128", "--headroom", "-1"}), 2,
                "--headroom -1: expected 0 to 60 dB, or auto (auto:test)"},
        Refusal{"pad_missing_gone", with({"--encode", "a=mp3:128", "--pad-missing"}), 2,
                "--pad-missing is gone: nothing is added to one clip that the others lack"},
        Refusal{"plan_line_form", {"--encode", "a=mp3:128", "--plan", "{dir}/plan.txt", "{dir}/out"}, 1,
                "{dir}/plan.txt:4: expected FILE START LENGTH (seconds; LENGTH - runs to the file's end)"},
        Refusal{"plan_number", {"--encode", "a=mp3:128", "--plan", "{dir}/plan-number.txt", "{dir}/out"}, 1,
                "{dir}/plan-number.txt:2: start 'x': expected 0 or more seconds"},
        Refusal{"plan_too_short", {"--encode", "a=mp3:128", "--plan", "{dir}/plan-short.txt", "{dir}/out"}, 1,
                "{dir}/plan-short.txt:2: length '0.1': expected at least 0.5 s, or -"},
        Refusal{"plan_missing_file", {"--encode", "a=mp3:128", "--plan", "{dir}/plan-missing.txt", "{dir}/out"}, 1,
                "{dir}/plan-missing.txt:2: {dir}/none.wav: No such file or directory"},
        Refusal{"plan_past_end", {"--encode", "a=mp3:128", "--plan", "{dir}/plan-past.txt", "{dir}/out"}, 1,
                "{dir}/plan-past.txt:2: {dir}/two.wav: the excerpt, start 0.7 s length 0.5 s, ends past the file's "
                "end (the file holds 1 s)"},
        Refusal{"plan_empty", {"--encode", "a=mp3:128", "--plan", "{dir}/plan-empty.txt", "{dir}/out"}, 1,
                "plan-empty.txt: names no original (one line each: FILE START LENGTH)"},
        Refusal{"plan_none", {"--encode", "a=mp3:128", "--plan", "{dir}/none.txt", "{dir}/out"}, 1,
                "none.txt: No such file or directory"},
        Refusal{"plan_and_start", {"--encode", "a=mp3:128", "--start", "1", "--plan", "{dir}/plan.txt", "{dir}/out"},
                2, "--plan gives each original its excerpt: --start and --length go with ORIGINAL... only"},
        Refusal{"plan_and_originals",
                {"--encode", "a=mp3:128", "--plan", "{dir}/plan.txt", "{dir}/out", "{dir}/one.wav"}, 2,
                "one.wav: with --plan the originals come from the plan alone"},
        Refusal{"plan_candidate_missing_for_one",
                {"--candidate", "d={dir}/{name}.dec.wav", "--plan", "{dir}/plan-dec.txt", "{dir}/out"}, 1,
                "{dir}/edit.dec.wav: No such file or directory (candidate d for {dir}/edit.wav)"},
        Refusal{"other_recording_midway",
                {"--candidate", "dec={dir}/{name}.dec.wav", "{dir}/out", "{dir}/one.wav", "{dir}/two.wav"}, 1,
                "two.dec.wav: does not match"}),
    [](const ::testing::TestParamInfo<Refusal> &info) { return std::string(info.param.what); });

// A write that fails (here: past a file size limit, as on a full disk) ends the run with the
// file named, and nothing of the new folder is left.
TEST(Failure, WriteErrorLeavesNothing)
{
    TempFolder dir;
    write_audio(dir.file("song.wav"), test_signal(3.0, 44100), WAV16);
    ToolResult r = run_tool({"--encode", "m=mp3:128", dir.file("out"), dir.file("song.wav")}, 300000);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("out/song.raw: cannot write: File too large"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(dir.exists("out"));
    EXPECT_TRUE(names_starting(dir.path(), ".out.").empty());
}

class EndingSignal : public ::testing::TestWithParam<int> {};

// Ended by a signal while it works (Ctrl-C, kill, the terminal or SSH session closing), the tool
// removes what it had written, says so in one line and ends with 128 + the signal.
TEST_P(EndingSignal, LeavesNothing)
{
    TempFolder dir;
    write_audio(dir.file("song.wav"), test_signal(10.0, 44100), WAV16);
    int pid = start_tool({"--encode", "o=opus:64", "--encode", "v=vorbis:4", dir.file("out"), dir.file("song.wav")},
                         dir.file("stdout"), dir.file("stderr"));
    for (int i = 0; i < 2000 && names_starting(dir.path(), ".out.prepare-").empty(); i++)
        usleep(5000);
    ASSERT_FALSE(names_starting(dir.path(), ".out.prepare-").empty()) << "the work never started";
    usleep(20000);
    kill(pid, GetParam());
    EXPECT_EQ(wait_status(pid), 128 + GetParam()) << dir.read("stderr");
    EXPECT_EQ(dir.read("stderr"), "earbench-prepare: interrupted; nothing written\n");
    EXPECT_FALSE(dir.exists("out"));
    EXPECT_TRUE(names_starting(dir.path(), ".out.").empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const ::testing::TestParamInfo<int> &info) { return std::string(sigabbrev_np(info.param)); });

struct CheckCase {
    const char *what;
    std::string config;
    std::vector<std::string> clips;  // clips to write besides the cue clips
    bool write_config = true;
    bool config_is_folder = false;
};

class CheckAgainstTester : public ::testing::TestWithParam<CheckCase> {};

// --check reports the tester's own start-up messages, in the tester's order, on the same folder.
TEST_P(CheckAgainstTester, SameMessagesAsTheTesterScreen)
{
    const CheckCase &c = GetParam();
    TempFolder dir;
    if (c.config_is_folder)
        dir.write("config.txt/x", "");
    else if (c.write_config)
        dir.write("config.txt", c.config);
    for (const char *cue : {"ok", "ng", "perari", "pi", "katakata", "collision"})
        dir.write_clip(std::string("syssound/") + cue + ".raw", 1, 100);
    for (const std::string &clip : c.clips)
        if (clip.back() == '/')  // a folder where the clip belongs
            dir.write(clip + "x", "");
        else
            dir.write_clip(clip, 2, 200);
    RunResult run = start_tester(dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    bool full = false;
    std::vector<std::string> shown = tester_problems(run, &full);
    ToolResult check = run_tool({"--check", dir.path()});
    std::vector<std::string> reported;
    for (std::string line : lines_of(check.out))
        if (line.find(": ") == std::string::npos || line[0] == ' ' || line.rfind("File ", 0) == 0) {
            // the tester's wording (the tool's own lines name a file first), less the tool's "(why)"
            if (line.rfind("File ", 0) == 0 && line.find(". (") != std::string::npos)
                line.resize(line.find(". (") + 1);
            reported.push_back(rtrim(line));
        }
    if (!full)  // the screen shows only the first messages
        reported.resize(std::min(reported.size(), shown.size()));
    EXPECT_EQ(reported, shown) << run.screen << "\n" << check.out;
    EXPECT_EQ(check.status, shown.empty() ? 0 : 1);
}

std::string eleven_encoders()
{
    std::string text = "[testname]\nt\n[criteria]\n9/10\n[encoders]\n";
    for (int i = 0; i < 11; i++)
        text += (i ? "e" : "or") + std::to_string(i) + "=_" + std::to_string(i) + "\n";
    return text + "[sounds]\ns\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckAgainstTester,
    ::testing::Values(
        CheckCase{"clean", "[testname]\nt\n[criteria]\n9/10\n[encoders]\noriginal=\nb=_b\n[sounds]\ns\n",
                  {"s.raw", "s_b.raw"}},
        CheckCase{"crlf_and_bad_headers", "[testnam]\r\nt\r\n[crit]\r\n9-10\r\n[encoder]\r\noriginal=\r\nb=_b\r\n[sound]\r\ns\r\n",
                  {"s.raw", "s_b.raw"}},
        CheckCase{"no_equal_and_not_original", "[testname]\nt\n[criteria]\n/10\n[encoders]\n original=\nnoequal\n=x\nb=_b\n[snd]\ns\n",
                  {"s.raw", "s_b.raw"}},
        CheckCase{"missing_clips", "[testname]\nt\n[criteria]\n9/10\n[encoders]\noriginal=\nb=_b\n[sounds]\ns\nu\n",
                  {"s.raw"}},
        CheckCase{"eleven_encoders", eleven_encoders(), {}},
        CheckCase{"clip_is_a_folder", "[testname]\nt\n[criteria]\n9/10\n[encoders]\noriginal=\nb=_b\n[sounds]\ns\n",
                  {"s.raw", "s_b.raw/"}},
        CheckCase{"config_is_a_folder", "", {}, true, true},
        CheckCase{"empty_config", "", {}},
        CheckCase{"no_config", "", {}, false}),
    [](const ::testing::TestParamInfo<CheckCase> &info) { return std::string(info.param.what); });

// What the tester takes without a message can still not be a test: --check says why, in its own
// words, and fails.
TEST(CheckFolder, ClipProblemsTheTesterDoesNotReport)
{
    TempFolder dir;
    dir.write("config.txt", "[testname]\nt\n[criteria]\n9/10\n[encoders]\noriginal=\nb=_b\nc=_c\n[sounds]\ns\n");
    for (const char *cue : {"ok", "ng", "perari", "pi", "katakata"})
        dir.write_clip(std::string("syssound/") + cue + ".raw", 1, 100);
    dir.write("syssound/collision.raw/x", "");  // a folder where a clip belongs
    dir.write_clip("s.raw", 2, 200);
    dir.write_clip("s_b.raw", 2, 150);
    dir.write("s_c.raw", std::string(801, 'x'));
    ToolResult check = run_tool({"--check", dir.path()});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(lines_of(check.out),
              (std::vector<std::string>{dir.path() + ": no SHA256SUMS (older folders have none): the files are not "
                                                     "checked against digests",
                                        "File syssound/collision.raw not found. (not a regular file)",
                                        "s_b.raw: 150 frames, but s.raw has 200",
                                        "s_c.raw: 801 bytes, not a whole number of 4-byte frames"}))
        << check.out;
}

TEST(Help, NamesEveryOptionEachCodecsSettingAndTheExitStatuses)
{
    ToolResult r = run_tool({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char *text : {"--name", "--criteria", "--encode", "--candidate", "--start", "--length",
                             "--match-level", "--headroom", "--fade", "--plan", "--force", "--check", "--version",
                             "mp3:KBPS",
                             "opus:KBPS", "vorbis:QUALITY", "130 interrupted", "from its beginning"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

// --version: one line naming the program and the libraries that read, encode and resample, and
// nothing written anywhere else.
TEST(Version, NamesTheProgramAndItsLibraries)
{
    ToolResult r = run_tool({"--version"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0u, r.out.find("earbench-prepare (libsndfile")) << r.out;
    for (const char *library : {"LAME ", "libopus ", "Xiph.Org libVorbis", "libsamplerate"})
        EXPECT_NE(std::string::npos, r.out.find(library)) << r.out;
    EXPECT_EQ(1, std::count(r.out.begin(), r.out.end(), '\n')) << r.out;
}

// A folder name of 255 bytes, the most a name can have, works: the temporary folder beside it
// takes a shorter name.
TEST(LongNames, FolderNameOf255BytesWorks)
{
    TempFolder dir;
    write_audio(dir.file("one.wav"), test_signal(1.0, 44100), WAV16);
    std::string name(255, 'n');
    ToolResult r = run_tool({"--name", "t", "--encode", "a=mp3:128", dir.file(name), dir.file("one.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(dir.exists(name + "/one_a.raw"));
    EXPECT_EQ(run_tool({"--check", dir.file(name)}).status, 0);
}

// Columns of the summary line up by characters: a sound name with letters of two bytes moves
// nothing.
TEST(Summary, ColumnsCountCharactersNotBytes)
{
    TempFolder dir;
    write_audio(dir.file("01 - Café (live).wav"), test_signal(1.0, 44100), WAV16);
    write_audio(dir.file("b.wav"), test_signal(1.0, 44100, 2), WAV16);
    ToolResult r = run_tool({"--encode", "a=mp3:128", dir.file("out"), dir.file("01 - Café (live).wav"),
                             dir.file("b.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 5u);
    auto column_of = [](const std::string &line, const std::string &text) {
        size_t at = line.find(text);
        size_t chars = 0;
        for (size_t i = 0; i < at && at != std::string::npos; i++)
            chars += ((unsigned char)line[i] & 0xc0) != 0x80;
        return at == std::string::npos ? std::string::npos : chars;
    };
    size_t header = column_of(lines[0], "candidate");
    EXPECT_EQ(column_of(lines[1], "original"), header) << r.out;
    EXPECT_EQ(column_of(lines[3], "original"), header) << r.out;
    EXPECT_EQ(column_of(lines[2], "a "), header) << r.out;
}

// A candidate half of which is another signal is warned about whole, its correlation named.
TEST(Summary, WeakMatchWarnedWithItsCorrelation)
{
    TempFolder dir;
    prepare::Audio original = test_signal(2.0, 44100), other = test_signal(2.0, 44100, 7), mixed = original;
    for (size_t i = 0; i < mixed.frames(); i++)
        mixed.left[i] = 0.5f * (original.left[i] + other.left[i]), mixed.right[i] = 0.5f * (original.right[i] + other.right[i]);
    write_audio(dir.file("a.wav"), original, WAV16);
    write_audio(dir.file("a_mixed.wav"), mixed, WAV16);
    ToolResult r = run_tool({"--candidate", "mixed=" + dir.file("{name}_mixed.wav"), dir.file("out"), dir.file("a.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("warning: mixed of a matches its original only weakly (correlation 0.7"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("); check its alignment by ear\n"), std::string::npos) << r.err;
}

// On a terminal narrower than the bar's usual 78 characters the progress bar fits the width: it
// redraws one line in place and never wraps onto a new one.
TEST(Progress, BarFitsANarrowTerminal)
{
    TempFolder dir;
    write_audio(dir.file("long.wav"), test_signal(60.0, 48000), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1);
    struct winsize size = {};
    size.ws_col = 40;
    size.ws_row = 24;
    int terminal = -1;
    pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int out = open(dir.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        exec_with({program_path("earbench-prepare"), "--match-level", "--length", "60", "--encode", "m=mp3:128", dir.file("out"),
                   dir.file("long.wav")},
                  {});
    }
    std::string shown;
    char buffer[4096];
    for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;)
        shown.append(buffer, (size_t)n);
    close(terminal);
    ASSERT_EQ(wait_status(pid), 0) << shown;
    EXPECT_NE(shown.find("%"), std::string::npos) << "no bar was shown; the stages took under a second";
    EXPECT_EQ(shown.find('\n'), std::string::npos) << "a line was left behind:\n" << shown;
    size_t width = 0;
    for (size_t at = 0; at < shown.size(); at++) {
        size_t end = shown.find('\r', at);
        if (end == std::string::npos)
            end = shown.size();
        width = std::max(width, end - at);
        at = end;
    }
    EXPECT_LE(width, 39u) << shown;
}

} // namespace
