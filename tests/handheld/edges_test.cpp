// Where a statically linked 32-bit build can part from the PC's: the exits of the start-up, the
// clock's last second, clips of 2 GiB and more, and the fill schedule of long runs.
#include <unistd.h>

#include <tuple>

#include <gtest/gtest.h>

#include "fixture.h"
#include "handheld_support.h"
#include "pairtrial_support.h"

namespace {

const char *const programs[] = {"earbench", "earbench-2.3", "pairtrial"};

struct StartupExit {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string buttons;  // a script to pass, if any
    bool folder;          // pass a folder that exists
};

const StartupExit startup_exits[] = {
    {"help", {"--help"}, 0, "", true},
    {"short_help", {"-h"}, 0, "", true},
    {"version", {"--version"}, 0, "", true},
    {"unknown_option", {"--bogus"}, 2, "", true},
    {"bad_frames", {"--frames", "ten"}, 2, "", true},
    {"missing_folder", {"/nonexistent/folder"}, 2, "", false},
    {"missing_script", {"--buttons", "/nonexistent/script"}, 2, "", true},
    {"bad_script_line", {}, 2, "0 cross\n1 kick\n", true},
    {"unwritable_screen", {"--screen", "/nonexistent/screen.txt"}, 2, "", true},
    {"unwritable_audio", {"--audio", "/nonexistent/audio.raw"}, 2, "", true},
};

// --version names the backends built in, and the handheld's build has only the headless one.
std::string without_backends(const std::string &version)
{
    return version.substr(0, version.find("; backends:"));
}

class StartupExits : public ::testing::TestWithParam<std::tuple<const char *, StartupExit>> {};

// Standard output and error are files here, as in a pipe: what is printed must reach them.
TEST_P(StartupExits, SameStatusAndOutputAsOnThePc)
{
    const char *program = std::get<0>(GetParam());
    const StartupExit &e = std::get<1>(GetParam());
    RunResult on[2];
    for (Build build : {Build::PC, Build::HANDHELD}) {
        TempFolder folder;
        ::Run run = run_of(build, program);
        run.args = e.args;
        run.buttons = e.buttons;
        run.folder = e.folder ? folder.path() : "";
        on[(int)build] = run_program(run);
    }
    const RunResult &pc = on[0], &handheld = on[1];
    EXPECT_EQ(e.status, pc.status) << pc.err;
    EXPECT_EQ(e.status, handheld.status) << handheld.err;
    EXPECT_EQ(pc.err, handheld.err);
    if (e.name == std::string("version"))
        EXPECT_EQ(without_backends(pc.out), without_backends(handheld.out));
    else
        EXPECT_EQ(pc.out, handheld.out);
    EXPECT_NE("", e.status == 0 ? handheld.out : handheld.err);
}

INSTANTIATE_TEST_SUITE_P(AllPrograms, StartupExits, ::testing::Combine(::testing::ValuesIn(programs),
                                                                       ::testing::ValuesIn(startup_exits)),
                         [](const ::testing::TestParamInfo<StartupExits::ParamType> &info) {
                             std::string program = std::get<0>(info.param);
                             for (char &c : program)
                                 if (c == '-' || c == '.')
                                     c = '_';
                             return program + "_" + std::get<1>(info.param).name;
                         });

// The clock's last second: the end of 9999 on the PC, the last a 32-bit time_t holds on the handheld.
struct ClockEnd {
    Build build;
    long long last;
    const char *text;          // its date, as the refusal and the end of a run name it
    const char *ten_before;    // ctime's text of ten seconds before it, in UTC
};

const ClockEnd clock_ends[] = {
    {Build::PC, 253402300799LL, "9999-12-31 23:59:59 UTC", "Fri Dec 31 23:59:49 9999"},
    {Build::HANDHELD, 2147483647LL, "2038-01-19 03:14:07 UTC", "Tue Jan 19 03:13:57 2038"},
};

// A clock past the last second is refused before the program runs; the last second is taken.
TEST(ClockEnd, LaterClockRefused)
{
    for (const ClockEnd &end : clock_ends) {
        for (const char *program : programs) {
            SCOPED_TRACE(program);
            TempFolder folder;
            ::Run run = run_of(end.build, program);
            run.folder = folder.path();
            run.clock = end.last + 1;
            RunResult refused = run_program(run);
            EXPECT_EQ(2, refused.status);
            EXPECT_EQ(std::string(program) + ": bad value for --clock: \"" + std::to_string(end.last + 1) + "\" (0 to " +
                          std::to_string(end.last) + ", " + end.text + ")\n",
                      refused.err);
            run.clock = end.last;
            RunResult taken = run_program(run);
            EXPECT_EQ(0, taken.status) << taken.err;
        }
    }
}

// A run whose clock reaches the last second ends in the pass that would pass it, and says so: a
// log saved before is whole and true, a save due after it never happens (it would have written a
// year 1901 on the handheld, 10000 on the PC).
TEST(ClockEnd, RunEndsWhereTheClockWouldPassIt)
{
    eb::Script script;
    script.press_at(1, "start");     // saves in column 0 of the first room, in both releases
    script.press_at(1300, "start");  // 21 s later
    for (const ClockEnd &end : clock_ends) {
        for (const char *program : programs) {
            SCOPED_TRACE(program);
            auto make_folder = [&](const TempFolder &f) {
                if (program == std::string("pairtrial"))
                    write_bank(f);
                else
                    eb::write_test(f, eb::TestDef());
            };
            Outcome o = run_session(end.build, program, make_folder, script.text(), end.last - 10);
            EXPECT_EQ(1, o.run.status);
            EXPECT_EQ(std::string(program) + ": the run ends at pass 660, where the clock would pass its last second, " +
                          end.text + " (" + std::to_string(end.last) + ")\n",
                      o.run.err);
            EXPECT_EQ(program == std::string("pairtrial") ? 0u : 1u, o.logs.size());
            for (const auto &log : o.logs)
                EXPECT_NE(std::string::npos, log.second.find(std::string("\r\nFinished time: ") + end.ten_before + "\n"))
                    << log.second;
            EXPECT_EQ(660 * 1470 / 2048 + 1, o.run.frames() / 1024) << "the audio of the passes run";
        }
    }
}

// A clip made long by a hole after its frames: what plays first is the clip's, the rest silence.
void lengthen(const TempFolder &folder, const std::string &clip, long long bytes)
{
    ASSERT_EQ(0, truncate(folder.file(clip).c_str(), (off_t)bytes)) << clip;
}

// The largest clip the tester takes, 2 GiB less one frame, plays; 2 GiB and 3 GB are too long.
TEST(LargeClips, TheTesterTakesAndRefusesThemAsOnThePc)
{
    for (const char *program : {"earbench", "earbench-2.3"}) {
        SCOPED_TRACE(program);
        auto make_folder = [](const TempFolder &f) {
            eb::write_test(f, eb::TestDef());
            lengthen(f, "castanets_o.raw", 0x7ffffffcLL);
            lengthen(f, "castanets_1.raw", 0x80000000LL);
            lengthen(f, "castanets_2.raw", 3000000000LL);
        };
        eb::Script script;
        int play = script.press("square");  // A: the original of the first sound
        script.idle(60);
        Outcome pc = run_session(Build::PC, program, make_folder, script.text(), 1362479467);
        ASSERT_EQ(0, pc.run.status) << pc.run.err;
        for (const char *clip : {"castanets_1.raw", "castanets_2.raw"})
            EXPECT_NE(std::string::npos, pc.run.screen.find(std::string("File ") + clip + " too long."))
                << pc.run.screen;
        EXPECT_TRUE(eb::block_is(pc.run, eb::first_block_after(play), eb::clip_id(0, 0), 0));
        expect_same(pc, run_session(Build::HANDHELD, program, make_folder, script.text(), 1362479467), "under the emulator");
    }
}

// pairtrial plays a clip of 3 GB from its start, as on the PC.
TEST(LargeClips, PairtrialPlaysThem)
{
    auto make_folder = [](const TempFolder &f) {
        write_bank(f);
        lengthen(f, slot_file[4], 3000000000LL);
    };
    std::string script = press(30, "square") + "90 -\n";  // A of the first sound: slot 4
    Outcome pc = run_session(Build::PC, "pairtrial", make_folder, script, 1362479467);
    ASSERT_EQ(0, pc.run.status) << pc.run.err;
    EXPECT_EQ(clip_frame(4, 0), heard(pc.run, heard_from(30)));
    EXPECT_EQ(clip_frame(4, 20000), heard(pc.run, heard_from(30) + 20000));
    expect_same(pc, run_session(Build::HANDHELD, "pairtrial", make_folder, script, 1362479467), "under the emulator");
}

// Block b is due by pass n when b × 2048 <= n × 1470, for any run a user can ask for: past pass
// 1,460,873 the product no longer fits 32 bits, past pass 2^31 the count itself does not.
TEST(FillSchedule, SameAsOnThePcForAnyRunLength)
{
    const long long passes[] = {0,          1,          59,          60,           1460873,       1460874,
                                1460875,    2147483647, 2147483648LL, 4294967296LL, 1000000000000LL};
    ::Run run = run_of(Build::HANDHELD, "schedule_probe");
    std::string command = std::string(HANDHELD_EMULATOR) + " " + run.program;
    std::string expected;
    for (long long n : passes) {
        command += " " + std::to_string(n);
        expected += std::to_string(n * 1470 / 2048) + "\n";
    }
    FILE *out = popen(command.c_str(), "r");
    ASSERT_TRUE(out);
    std::string printed;
    char buffer[256];
    while (size_t n = fread(buffer, 1, sizeof buffer, out))
        printed.append(buffer, n);
    EXPECT_EQ(0, pclose(out));
    EXPECT_EQ(expected, printed);
}

} // namespace
