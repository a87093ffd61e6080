// The command line: bad input is refused with one line on standard error and status 2, before the
// program runs; --help and --version answer and exit 0.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "harness.h"

namespace {

// One refused command line per case; name becomes the generated test's name through the lambda at
// the end of the instantiation, so each name must be unique and a valid test identifier. folder
// defaults to true, and only cases about the folder argument itself turn it off.
struct BadCommand {
    const char *name;
    std::vector<std::string> args;
    std::string buttons;        // a script to pass, if any
    const char *message;        // what standard error must contain
    bool folder = true;         // pass a valid folder after the arguments
};

class CommandLineRefused : public ::testing::TestWithParam<BadCommand> {};

// A refusal passes only if all four checks hold: status 2, the expected words on standard error,
// exactly one newline there, and no probe.log, the file the probe's own code would write once it
// runs.
TEST_P(CommandLineRefused, StatusTwoAndAMessage)
{
    // Made even when the folder is not passed, so the probe.log check still looks into a fresh,
    // empty folder.
    TempFolder folder;
    ::Run run;
    run.program = "probe";
    // An empty folder string is used for the cases whose arguments give the only folder, or none.
    run.folder = GetParam().folder ? folder.path() : "";
    run.args = GetParam().args;
    run.buttons = GetParam().buttons;
    RunResult r = run_program(run);
    EXPECT_EQ(2, r.status);
    EXPECT_NE(std::string::npos, r.err.find(GetParam().message)) << r.err;
    // Counting newlines holds the message to one line: a second line, or a library's own
    // complaint, makes the count 2 or more.
    EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    EXPECT_FALSE(folder.exists("probe.log")) << "the program ran";
}

// two_folders adds /tmp to the valid folder, giving two. script_nul_byte builds its string with an
// explicit length of 16, since the literal would otherwise stop at the NUL after "3 cr".
// script_line_too_long's second line is '#' plus 5000 bytes, 5001 in all, past the 4096 limit.
// clock_past_9999 is one above the 253402300799 accepted below.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineRefused,
    ::testing::Values(BadCommand{"unknown_option", {"--bogus"}, "", "unknown option --bogus"},
                      BadCommand{"unknown_backend", {"--backend", "vga"}, "", "unknown backend \"vga\""},
                      BadCommand{"frames_not_a_number", {"--frames", "ten"}, "", "bad value for --frames"},
                      BadCommand{"frames_negative", {"--frames", "-3"}, "", "bad value for --frames"},
                      BadCommand{"clock_not_a_number", {"--clock", "12x"}, "", "bad value for --clock"},
                      BadCommand{"missing_value", {"--frames"}, "", "needs a value", false},
                      BadCommand{"missing_folder", {"/nonexistent/folder"}, "", "cannot use the folder", false},
                      BadCommand{"two_folders", {"/tmp"}, "", "more than one folder"},
                      BadCommand{"screenshot_without_a_window", {"--screenshot", "/tmp/shot.png"}, "",
                                 "--screenshot needs the sdl backend"},
                      BadCommand{"unreadable_script", {"--buttons", "/nonexistent/script"}, "",
                                 "cannot read the button script"},
                      BadCommand{"bad_script_line", {}, "0 cross\n1 kick\n", "buttons:2: unknown button \"kick\""},
                      BadCommand{"script_frames_go_back", {}, "4 cross\n2 -\n", "buttons:2: frame 2"},
                      BadCommand{"clock_negative", {"--clock", "-1"}, "", "bad value for --clock: \"-1\""},
                      BadCommand{"clock_past_9999", {"--clock", "253402300800"}, "", "bad value for --clock"},
                      BadCommand{"clock_largest_64_bit", {"--clock", "9223372036854775807"}, "", "bad value for --clock"},
                      BadCommand{"clock_past_64_bit", {"--clock", "9223372036854775808"}, "", "bad value for --clock"},
                      BadCommand{"script_is_a_device", {"--buttons", "/dev/zero"}, "", "/dev/zero is not a file or a pipe"},
                      BadCommand{"script_is_a_folder", {"--buttons", "/tmp"}, "", "/tmp is not a file or a pipe"},
                      BadCommand{"script_nul_byte", {}, std::string("0 cross\n3 cr\0ss\n", 16), "buttons:2: NUL byte"},
                      BadCommand{"script_line_too_long", {}, "0 cross\n#" + std::string(5000, 'x') + "\n",
                                 "buttons:2: line longer than 4096 bytes"}),
    [](const ::testing::TestParamInfo<BadCommand> &info) { return std::string(info.param.name); });

// Both ends of the clock's range are taken and are what time() gives in the first pass.
TEST(CommandLine, ClockFromZeroToTheEndOf9999)
{
    // The two ends of the accepted clock range, each checked in a fresh folder.
    for (long long clock : {0LL, 253402300799LL}) {
        TempFolder folder;
        ::Run run;
        run.program = "probe";
        run.folder = folder.path();
        run.clock = clock;
        RunResult r = run_program(run);
        ASSERT_EQ(0, r.status) << r.err;
        // Only the third field is taken from the run; the others must be exactly as written.
        EXPECT_EQ("0 1 " + std::to_string(clock) + " 0 0\n", folder.read("probe.log"));
    }
}

// A file that cannot be written at the end is reported like a bad option, with status 1: nothing
// the run made may be lost silently.
TEST(CommandLine, OutputFileThatCannotBeWrittenEndsWithStatusOne)
{
    // /dev/full opens but every write to it fails with ENOSPC, so the failure appears only when
    // the file is written at the end of a 30-frame run.
    for (const char *option : {"--audio", "--screen"}) {
        TempFolder folder;
        ::Run run;
        run.program = "probe";
        run.folder = folder.path();
        run.frames = 30;
        run.args = {option, "/dev/full"};
        RunResult r = run_program(run);
        // Status 1 here, not 2: the options were valid, and it is the output that failed.
        EXPECT_EQ(1, r.status) << option;
        EXPECT_NE(std::string::npos, r.err.find("/dev/full: No space left on device")) << option << ": " << r.err;
        EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    }
}

TEST(CommandLine, HelpNamesTheOptionsAndKeys)
{
    ::Run run;
    run.program = "probe";
    run.args = {"--help"};
    RunResult r = run_program(run);
    EXPECT_EQ(0, r.status);
    for (const char *word : {"--backend", "--buttons", "--frames", "--clock", "--screen", "--audio", "Enter", "Backspace"})
        EXPECT_NE(std::string::npos, r.out.find(word)) << word;
}

TEST(CommandLine, VersionAnswers)
{
    ::Run run;
    run.program = "probe";
    run.args = {"--version"};
    RunResult r = run_program(run);
    EXPECT_EQ(0, r.status);
    // rfind with start 0 can only match at position 0, so this is a starts-with check.
    EXPECT_EQ(0u, r.out.rfind("probe ", 0)) << r.out;
}

// --version names the program with its release, and the platform with its backends.
TEST(CommandLine, VersionNamesProgramReleaseAndPlatform)
{
    // Each program paired with the prefix its version line must start with; pairtrial's has no
    // release number, so its name is followed directly by " (".
    const std::pair<const char *, const char *> programs[] = {
        {"earbench", "earbench 2.4 ("}, {"earbench-2.3", "earbench 2.3 ("}, {"pairtrial", "pairtrial ("}};
    for (const auto &program : programs) {
        ::Run run;
        run.program = program.first;
        run.args = {"--version"};
        RunResult r = run_program(run);
        EXPECT_EQ(0, r.status) << program.first;
        EXPECT_EQ(0u, r.out.rfind(program.second, 0)) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("host platform")) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("headless")) << r.out;
        // One newline means the whole answer is a single line.
        EXPECT_EQ(1, std::count(r.out.begin(), r.out.end(), '\n')) << r.out;
    }
}

TEST(CommandLine, ShortHelpIsHelp)
{
    ::Run run;
    run.program = "earbench";
    run.args = {"--help"};
    // The same Run is reused with only args changed, so both outputs come from identical settings.
    RunResult help = run_program(run);
    run.args = {"-h"};
    RunResult h = run_program(run);
    EXPECT_EQ(0, h.status);
    // -h must print exactly what --help prints.
    EXPECT_EQ(help.out, h.out);
    EXPECT_NE(std::string::npos, h.out.find("--backend")) << h.out;
}

// status is -1 when the shell did not exit normally, as set in shell.
struct ShellResult {
    int status;
    std::string out, err;
};

// A command through the shell, with standard input from /dev/null and no display.
ShellResult shell(const std::string &command)
{
    TempFolder scratch;
    // EARBENCH_SOURCE_DIR joins the literal "cd " at compile time; working from the source folder
    // lets relative paths such as tools/run.sh resolve. env -u drops both display variables, and
    // with input from /dev/null and output to files the command sees neither a display nor a
    // terminal.
    std::string line = "cd " EARBENCH_SOURCE_DIR " && env -u DISPLAY -u WAYLAND_DISPLAY " + command + " </dev/null >" +
                       scratch.file("out") + " 2>" + scratch.file("err");
    int raw = system(line.c_str());
    // system returns a wait status, so the exit code is taken only when WIFEXITED holds.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, scratch.read("out"), scratch.read("err")};
}

TEST(CommandLine, MakeDemoHelpAndMistakes)
{
    ShellResult help = shell(program_path("make_demo") + " --help");
    EXPECT_EQ(0, help.status);
    EXPECT_EQ(0u, help.out.rfind("usage: make_demo", 0)) << help.out;
    // Three wrong invocations: no arguments, one argument, and an unexpected first argument
    // followed by a path; each must end with status 2 and a one-line message.
    for (const char *args : {"", "earbench", "other /tmp/x"}) {
        ShellResult bad = shell(program_path("make_demo") + " " + args);
        EXPECT_EQ(2, bad.status) << args;
        EXPECT_EQ(1, std::count(bad.err.begin(), bad.err.end(), '\n')) << args << ": " << bad.err;
    }
}

// Neither a display nor a terminal: the run script says so and how to get one, before it builds.
TEST(CommandLine, RunScriptWithoutDisplayOrTerminal)
{
    ShellResult r = shell("tools/run.sh");
    EXPECT_EQ(2, r.status) << r.err;
    EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("no display and no terminal")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("DISPLAY")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("--backend")) << r.err;
    // Empty standard output shows the script stopped before building or running anything.
    EXPECT_EQ("", r.out);
}

} // namespace
