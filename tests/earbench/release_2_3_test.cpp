// Release 2.3 as the listener sees it apart from the buttons: start-up with its "random:" line and
// five cue clips, the status screen of each room, the result log, and the faults mended as in 2.4.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

const long long CLOCK = 1362479467;
const char *const PROGRAM = "earbench-2.3";

RunResult run(const TempFolder &folder, const eb::Script &s, long long clock = CLOCK)
{
    return eb::run_earbench(folder, s, clock, PROGRAM);
}

std::vector<std::string> logs_in(const TempFolder &folder)
{
    std::vector<std::string> logs;
    for (const std::string &n : folder.list())
        if (n.find("_log") != std::string::npos)
            logs.push_back(n);
    return logs;
}

std::string random_line(long long clock)
{
    eb::Draws d((unsigned)clock, eb::DrawRule::REMAINDER);
    std::string line = "random:";
    for (int i = 0; i < 4; i++)
        line += " " + std::to_string(d.below(4));
    return line;
}

// The start-up messages from row 5, for a folder as the case leaves it.
struct StartupCase {
    const char *name;
    const char *config;  // nullptr: no config.txt
    bool cues;           // the cue clips are there
    std::vector<std::string> messages;  // "random:" stands for the line of the clock's four draws
};

const char *const default_config = "[testname]\ndemo\n[criteria]\n9/10\n[encoders]\norig=_o\nenc1=_1\nenc2=_2\n"
                                   "[sounds]\ncastanets\nbells\n";

const StartupCase startup_cases[] = {
    {"Default", default_config, true, {"  testname = demo", "  criteria 9 / 10", "  2 encoders 2 sounds", "random:", ""}},
    {"FiveCueClipsAndNoCollision", default_config, false,
     {"File syssound/ok.raw not found.", "File syssound/ng.raw not found.", "File syssound/perari.raw not found.",
      "File syssound/pi.raw not found.", "File syssound/katakata.raw not found.", "  testname = demo",
      "  criteria 9 / 10", "  2 encoders 2 sounds", "random:", ""}},
    {"MissingConfig", nullptr, true,
     {"config.txt not found.", " config.txt testname error.", "  testname =", " config.txt criteria error.",
      " xx/yy was not found.", " config.txt encoders error.", "The first sample must be original.",
      " config.txt error.", "  -1 encoders 0 sounds", "random:", " The test has no encoder: nothing to play.",
      " The test has no sound: nothing to play.", ""}},
    {"EndOfFileInTheEncoderList", "[testname]\nt\n[criteria]\n9/10\n[encoders]\norig=_o\nenc=_e", true,
     {"  testname = t", "  criteria 9 / 10", " config.txt error.", "  1 encoders 0 sounds", "random:",
      " The test has no sound: nothing to play.", ""}},
};

class Release23Startup : public ::testing::TestWithParam<StartupCase> {};

TEST_P(Release23Startup, MessagesInOrderWithTheRandomLine)
{
    const StartupCase &c = GetParam();
    TempFolder folder;
    eb::write_test(folder, eb::TestDef{});
    if (!c.cues)
        for (const char *cue : {"ok", "ng", "perari", "pi", "katakata", "collision"})
            unlink(folder.file(std::string("syssound/") + cue + ".raw").c_str());
    if (c.config)
        folder.write("config.txt", c.config);
    else
        unlink(folder.file("config.txt").c_str());
    RunResult r = eb::run_startup_only(folder, PROGRAM);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(" EARBENCH v2.3 http://earbench.example/", eb::trimmed(r.row(3)));
    std::vector<std::string> expected = c.messages;
    for (std::string &m : expected)
        if (m == "random:")
            m = random_line(CLOCK);
    EXPECT_EQ(expected, eb::rows_from(r, 5, (int)expected.size()));
}

INSTANTIATE_TEST_SUITE_P(Cases, Release23Startup, ::testing::ValuesIn(startup_cases),
                         [](const ::testing::TestParamInfo<StartupCase> &info) { return std::string(info.param.name); });

// The four draws follow from the clock by the remainder rule, and the layout takes the outputs
// after them: B in each column plays the column's encoder, X the candidate where the layout says.
TEST(Release23Startup, DrawsAndLayoutFollowFromTheClock)
{
    for (long long clock : {CLOCK, 0LL, 1700000000LL, 4294967295LL}) {
        TempFolder folder;
        eb::TestDef t;
        t.encoders = {{"orig", "_o"}, {"e1", "_1"}, {"e2", "_2"}, {"e3", "_3"}, {"e4", "_4"}};
        eb::write_test(folder, t);
        eb::Draws d((unsigned)clock, eb::DrawRule::REMAINDER);
        for (int i = 0; i < 4; i++)
            d.below(4);
        eb::Layout l = eb::draw_layout(d, 5);
        eb::Script s;
        std::vector<std::pair<int, int>> heard;  // (press, expected clip)
        for (int c = 1; c < 5; c++) {
            s.press("right");
            int e = l.align[c];
            s.align_to_new_block();
            heard.push_back({s.press("triangle"), eb::clip_id(0, e)});
            s.align_to_new_block();
            heard.push_back({s.press("cross"), eb::clip_id(0, l.nonref[e] == 0 ? e : 0)});
        }
        s.idle(2);
        RunResult r = run(folder, s, clock);
        EXPECT_EQ(random_line(clock), eb::trimmed(r.row(8))) << clock;
        for (const auto &h : heard)
            EXPECT_EQ((eb::Heard{h.second, 0}), eb::heard_at(r, eb::first_block_after(h.first)))
                << "clock " << clock << " press at " << h.first;
    }
}

// The status screen of each room, whole.
struct ScreenCase {
    const char *golden;
    std::vector<std::string> presses;
    int encoders = 3;
};

class Release23Screen : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(Release23Screen, MatchesGolden)
{
    const ScreenCase &c = GetParam();
    TempFolder folder;
    eb::TestDef t;
    t.encoders.clear();
    for (int k = 0; k < c.encoders; k++)
        t.encoders.push_back({k == 0 ? "orig" : "enc" + std::to_string(k), "_" + std::to_string(k)});
    eb::write_test(folder, t);
    eb::Script s;
    for (const std::string &p : c.presses)
        s.press(p);
    s.idle(20);  // some play position
    RunResult r = run(folder, s);
    ASSERT_EQ(0, r.status) << r.err;
    expect_golden(r.screen, std::string("earbench-2.3/") + c.golden);
}

const ScreenCase screen_cases[] = {
    {"start.txt", {}},
    {"home_column_zero_x.txt", {"cross"}},
    {"home_grading.txt", {"right", "cross", "down", "down", "right", "circle", "up"}},
    {"home_paused.txt", {"right", "right", "triangle", "start"}},
    {"training.txt", {"right", "cross", "down", "down", "l", "circle"}},
    {"training_column_zero_next_sound.txt", {"right", "l", "left", "down", "square"}},
    {"testing.txt", {"right", "right", "l", "l", "cross", "r", "cross", "down"}},
    {"ten_encoders_home.txt", {"right", "right", "right", "cross", "down"}, 10},
};

INSTANTIATE_TEST_SUITE_P(Rooms, Release23Screen, ::testing::ValuesIn(screen_cases),
                         [](const ::testing::TestParamInfo<ScreenCase> &info) {
                             std::string n = info.param.golden;
                             return n.substr(0, n.find('.'));
                         });

// After a clip has ended no stream is open: the play line reads 0 and -3; while one plays, its
// seconds and frames.
TEST(Release23Screen, PlayLineInSecondsAndFrames)
{
    TempFolder folder;
    eb::write_test(folder, eb::TestDef{});
    folder.write_clip("castanets_o.raw", eb::clip_id(0, 0), 100000);  // 2.27 s
    eb::Script s;
    s.press("square");
    s.idle(90);
    RunResult playing = run(folder, s);
    std::string line = playing.row(13);
    int seconds = std::stoi(line.substr(20, 4)), frames = std::stoi(line.substr(25, 9));
    EXPECT_EQ(0, frames % 1024) << line;  // whole blocks read by the feed
    EXPECT_GE(frames, 44100) << line;
    EXPECT_LT(frames, 100000) << line;
    EXPECT_EQ(1, seconds) << line;
    s.idle(90);  // past the clip's end
    RunResult ended = run(folder, s);
    EXPECT_EQ("              play =   0       -3", eb::trimmed(ended.row(13)));
    EXPECT_EQ("               fpi =   1", eb::trimmed(ended.row(12)));
}

// The session of the log: a testing block of two answers on column 1, a grade, then the save from
// column 0. The whole log, its title "earbench v2.3", and the grades shown on row 29 while it is written.
TEST(Release23Log, WholeLogAndGradesOnRow29)
{
    TempFolder folder;
    eb::TestDef t;
    t.criteria = "9/2";
    t.sounds = {"castanets"};
    eb::write_test(folder, t);
    eb::Script s;
    for (const char *p : {"right", "l", "l", "cross", "r", "circle", "r", "cross", "up", "right", "circle", "down",
                          "down", "left", "left"})
        s.press(p);
    int save = s.press("start");
    s.idle(2);
    RunResult r = run(folder, s);
    ASSERT_EQ((std::vector<std::string>{"demo_castanets_log1.txt"}), logs_in(folder));
    std::string log = folder.read("demo_castanets_log1.txt");
    EXPECT_EQ(0u, log.find("earbench v2.3\r\n"));
    expect_golden(log, "earbench-2.3/log_after_block.txt");
    EXPECT_EQ("", eb::trimmed(r.row(28)));
    EXPECT_EQ("         50     48", eb::trimmed(r.row(29)));
    EXPECT_EQ((eb::Heard{eb::CUE_KATAKATA, 0}), eb::heard_at(r, eb::first_block_after(save)));
}

// The faults mended in 2.4 stay mended in 2.3, with NG where 2.4 sounds the collision cue.
struct FaultCase {
    const char *name;
    eb::TestDef test;
    bool with_config;
    std::vector<std::string> presses;
    int heard;                       // starts in the block after the last press
    const char *message;             // on row 33
    std::vector<std::string> logs;   // log files afterwards
    const char *kept_log1 = nullptr; // a log1 there before, which must stay as it was
};

eb::TestDef with_sounds(std::vector<std::string> sounds, const std::string &testname = "demo")
{
    eb::TestDef t;
    t.testname = testname;
    t.sounds = std::move(sounds);
    return t;
}

const std::string long_test(200, 't'), long_sound(100, 's');

const FaultCase fault_cases[] = {
    {"NoConfigRefusesPlay", {}, false, {"square"}, eb::CUE_NG, "", {}},
    {"NoConfigRefusesTheSave", {}, false, {"start"}, eb::CUE_NG, "", {}},
    {"NoSoundRefusesXInColumnZero", with_sounds({}), true, {"cross"}, eb::CUE_NG, "", {}},
    {"SoundNameWithAFolderLogsInTheFolder", with_sounds({"nofolder/castanets"}), true,
     {"right", "cross", "down", "left", "start"}, eb::CUE_KATAKATA, "", {"demo_nofolder_castanets_log1.txt"}},
    {"LongNamesShortenedToFit", with_sounds({long_sound}, long_test), true, {"start"}, eb::CUE_KATAKATA, "",
     {std::string(129, 't') + "_" + long_sound + "_log1.txt"}},
    {"ExistingLogNeverOverwritten", eb::TestDef{}, true, {"start"}, eb::CUE_KATAKATA, "",
     {"demo_castanets_log1.txt", "demo_castanets_log2.txt"}, "an earlier log"},
};

class Release23Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Release23Faults, CueMessageAndFiles)
{
    const FaultCase &c = GetParam();
    TempFolder folder;
    eb::write_test(folder, c.test);
    if (!c.with_config)
        unlink(folder.file("config.txt").c_str());
    if (c.kept_log1)
        folder.write("demo_castanets_log1.txt", c.kept_log1);
    eb::Script s;
    int last = 0;
    for (const std::string &p : c.presses)
        last = s.press(p);
    s.idle(3);
    RunResult r = run(folder, s);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ((eb::Heard{c.heard, 0}), eb::heard_at(r, eb::first_block_after(last)));
    EXPECT_EQ(c.message, eb::trimmed(r.row(33)));
    EXPECT_EQ(c.logs, logs_in(folder));
    if (c.kept_log1) {
        EXPECT_EQ(c.kept_log1, folder.read("demo_castanets_log1.txt"));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Release23Faults, ::testing::ValuesIn(fault_cases),
                         [](const ::testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.name); });

// A log that cannot be created keeps the test: the grade stays, and once files can be made in the
// folder the same press saves it and the message goes.
TEST(Release23Faults, FailedSaveKeepsTheTest)
{
    TempFolder folder;
    eb::write_test(folder, eb::TestDef{});
    eb::Script s;
    for (const char *p : {"right", "cross", "down", "left"})
        s.press(p);
    int save = s.press("start");
    s.idle(2);
    if (!eb::set_immutable(folder.path(), true))
        GTEST_SKIP() << "no immutable folders on this file system";
    RunResult r = run(folder, s);
    ASSERT_TRUE(eb::set_immutable(folder.path(), false));
    EXPECT_EQ(eb::CUE_NG, eb::heard_at(r, eb::first_block_after(save)).id);
    EXPECT_EQ("Log not saved: cannot write demo_castanets_log1.txt", eb::trimmed(r.row(33)));
    std::string x_row = r.row(24);
    EXPECT_NE(std::string::npos, x_row.find("49")) << "the grade is kept: " << x_row;
    RunResult saved = run(folder, s);
    EXPECT_EQ(eb::CUE_KATAKATA, eb::heard_at(saved, eb::first_block_after(save)).id);
    EXPECT_TRUE(folder.exists("demo_castanets_log1.txt"));
    EXPECT_EQ("", eb::trimmed(saved.row(33)));
}

// The file is created but cannot be written whole (a file size limit here): reported, not a save;
// 2.3 may not remove it, and the next presses write over it instead of making new files.
TEST(Release23Faults, WriteFailureIsReported)
{
    TempFolder folder;
    eb::TestDef t;
    t.encoders.clear();
    for (int k = 0; k < 10; k++)
        t.encoders.push_back({std::string(200, (char)('a' + k)), "_" + std::to_string(k)});
    t.sounds = {"s"};
    eb::write_test(folder, t);
    eb::Script s;
    s.press("start");
    s.press("start");  // again: the partial log is written over, no second file is made
    s.press("start");
    s.idle(2);
    ::Run with_limit;
    with_limit.program = PROGRAM;
    with_limit.folder = folder.path();
    with_limit.buttons = s.text();
    with_limit.args = {"--audio", "/dev/null"};
    rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 3000;
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &small);
    RunResult r = run_program(with_limit);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("Log not saved: cannot write demo_s_log1.txt", eb::trimmed(r.row(33)));
    EXPECT_EQ("now_testing =  -3", eb::trimmed(r.row(14)).substr(7));
    EXPECT_EQ((std::vector<std::string>{"demo_s_log1.txt"}), logs_in(folder)) << "one partial file at most";
    EXPECT_EQ(3000u, folder.read("demo_s_log1.txt").size());
}

// Each program's --help names its release and how to start release 2.3.
TEST(Release23Help, EachProgramNamesItsRelease)
{
    for (auto program : {std::make_pair("earbench", "release 2.4"), std::make_pair(PROGRAM, "release 2.3")}) {
        ::Run help;
        help.program = program.first;
        help.args = {"--help"};
        RunResult r = run_program(help);
        EXPECT_EQ(0, r.status) << program.first;
        EXPECT_NE(std::string::npos, r.out.find("This is " + std::string(program.second))) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("tools/run.sh --release 2.3")) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("--backend")) << "the platform's options too";
    }
}

// Over-long clip paths are never opened, as in 2.4.
TEST(Release23Faults, PathTooLongIsNotFoundAndPlaysSilence)
{
    TempFolder folder;
    eb::TestDef t;
    std::string sound(236, 's');
    t.encoders = {{"orig", "_o"}};
    t.sounds = {sound};
    eb::write_test(folder, t);
    eb::Script s;
    int play = s.press("square");
    s.idle(6);
    RunResult r = run(folder, s);
    for (int b = eb::first_block_after(play); b < r.frames() / 1024; b++)
        EXPECT_TRUE(eb::block_is_silent(r, b)) << "block " << b;
}

} // namespace
