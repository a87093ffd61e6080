// The result log: every byte of it, its file name, and what the listener sees when it cannot be written.
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

const long long SAVED_AT = 1362479467;  // Tue Mar  5 10:31:07 2013 UTC

std::vector<std::string> logs_in(const TempFolder &folder)
{
    std::vector<std::string> logs;
    for (const std::string &n : folder.list())
        if (n.find("_log") != std::string::npos)
            logs.push_back(n);
    return logs;
}

TEST(ResultLog, WorkedExampleByteForByte)
{
    eb::WorkedExample w = eb::worked_example();
    ASSERT_NE(0, w.clock) << "no clock gives the example's layout";
    TempFolder folder;
    eb::write_worked_example_test(folder);
    ::Run run;
    run.folder = folder.path();
    run.buttons = w.script.text();
    run.clock = w.clock;
    run.args = {"--audio", "/dev/null"};  // half an hour of audio is not needed
    RunResult r = run_program(run);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(std::vector<std::string>{"demo_castanets_log1.txt"}, logs_in(folder));
    expect_golden(folder.read("demo_castanets_log1.txt"), "earbench/worked_example_log.txt");
    EXPECT_EQ("         42     35", eb::trimmed(r.row(28)));
    // A new layout follows: grades back to 50, no trials.
    EXPECT_EQ(" * ref    0/ 0   0/ 0", eb::trimmed(r.row(19)));
    EXPECT_EQ(" *50.    50     50", eb::trimmed(r.row(21)));
}

TEST(ResultLog, FirstFreeNumberAndNoFileOverwritten)
{
    struct {
        std::vector<std::string> present;
        int saves;
        std::vector<std::string> created;
    } cases[] = {
        {{}, 2, {"demo_castanets_log1.txt", "demo_castanets_log2.txt"}},
        {{"demo_castanets_log1.txt", "demo_castanets_log2.txt"}, 1, {"demo_castanets_log3.txt"}},
        {{"demo_castanets_log2.txt"}, 2, {"demo_castanets_log1.txt", "demo_castanets_log3.txt"}},
        {{"demo_bells_log1.txt", "demo_castanets_log1.txt/"}, 1, {"demo_castanets_log2.txt"}},
    };
    for (const auto &c : cases) {
        TempFolder folder;
        eb::write_test(folder, eb::TestDef{});
        for (const std::string &p : c.present) {
            if (p.back() == '/')
                mkdir(folder.file(p).c_str(), 0755);  // a folder takes the name too
            else
                folder.write(p, "kept");
        }
        eb::Script s;
        for (int i = 0; i < c.saves; i++)
            s.press("start");
        RunResult r = eb::run_earbench(folder, s);
        for (const std::string &p : c.present) {
            if (p.back() != '/') {
                EXPECT_EQ("kept", folder.read(p)) << p;
            }
        }
        for (const std::string &n : c.created)
            EXPECT_EQ("earbench v2.4\r\n", folder.read(n).substr(0, 15)) << n;
        EXPECT_EQ(c.present.size() + c.created.size(), folder.list().size() - 8) << "config, syssound and 6 clips";
    }
}

TEST(ResultLog, OriginalOnly)
{
    TempFolder folder;
    eb::TestDef t;
    t.encoders = {{"orig", ""}};
    t.sounds = {"s"};
    eb::write_test(folder, t);
    eb::Script s;
    s.press("start");
    RunResult r = eb::run_earbench(folder, s);
    EXPECT_EQ("earbench v2.4\r\n\r\nFinished time: Tue Mar  5 10:31:07 2013\n\r\ntestname: demo\r\ntested sound: s\r\n"
              "tested encoders: \r\n\r\n5_ 00/00 orig\r\n\r\n\r\n",
              folder.read("demo_s_log1.txt"));
}

// A block left unfinished logs the trials so far; an encoder never tested shows 00/00 and 0/0;
// a grade given on the sample without the candidate is logged as 50.
TEST(ResultLog, UnfinishedAndUntestedEncoders)
{
    TempFolder folder;
    eb::TestDef t;
    t.criteria = "9/3";
    eb::write_test(folder, t);
    eb::Draws d((unsigned)SAVED_AT);
    eb::Layout l = eb::draw_layout(d, 3);
    int e = l.align[1], other = 3 - e;
    eb::Script s;
    s.press("l");
    s.press("right");
    s.press(l.nonref[e] == 0 ? "circle" : "cross");  // the original
    s.press_times("down", 3);                          // 47 on the wrong sample
    s.press("l");
    d.below(2);
    s.press("l");
    int piy = 1 - (int)d.below(2);
    s.press(piy ? "circle" : "cross");
    s.press("r");  // right, code 3 or 0
    s.press("l");  // home
    s.press("left");
    s.press("l");
    s.press("start");
    RunResult r = eb::run_earbench(folder, s);
    std::string log = folder.read("demo_castanets_log1.txt");
    std::string code = piy ? "03" : "00";
    std::string names[3] = {"orig", "enc1", "enc2"};
    std::string lines = "50 01/01 " + names[e] + "  castanets" + (e == 1 ? "_1" : "_2") + ".raw\r\n";
    std::string untested = "50 00/00 " + names[other] + "  castanets" + (other == 1 ? "_1" : "_2") + ".raw\r\n";
    EXPECT_NE(std::string::npos, log.find(lines)) << log;
    EXPECT_NE(std::string::npos, log.find(untested)) << log;
    EXPECT_NE(std::string::npos, log.find("original vs " + names[e] + "\r\n1/1\r\n" + code +
                                          " Tue Mar  5 10:31:07 2013\n \r\n\r\n"))
        << log;
    EXPECT_NE(std::string::npos, log.find("original vs " + names[other] + "\r\n0/0\r\n\r\n")) << log;
    EXPECT_EQ("5050", log.substr(15, 4));
}

// A test name and a sound name too long together are shortened to fit, keeping "_log1.txt".
TEST(ResultLog, LongNamesShortenedToFit)
{
    TempFolder folder;
    eb::TestDef t;
    t.testname = std::string(200, 't');
    t.sounds = {std::string(100, 's')};
    eb::write_test(folder, t);
    eb::Script s;
    s.press("start");
    RunResult r = eb::run_earbench(folder, s);
    std::vector<std::string> logs = logs_in(folder);
    ASSERT_EQ(1u, logs.size());
    EXPECT_EQ(239u, logs[0].size());
    EXPECT_EQ("_log1.txt", logs[0].substr(logs[0].size() - 9));
    EXPECT_EQ(0u, logs[0].find(std::string(129, 't') + "_" + std::string(100, 's') + "_log1.txt"));
    EXPECT_EQ(eb::CUE_KATAKATA, eb::heard_at(r, eb::first_block_after(1)).id);
}

// The log cannot be created: the listener is told, hears the collision cue, and keeps the test.
TEST(ResultLog, CannotCreateTheFile)
{
    TempFolder folder;
    eb::write_test(folder, eb::TestDef{});
    eb::Script s;
    s.press("l");
    s.press("right");
    s.press("cross");
    s.press("down");
    s.press("left");
    s.press("l");
    int save = s.press("start");
    s.idle(2);
    if (!eb::set_immutable(folder.path(), true))
        GTEST_SKIP() << "no immutable folders on this file system";
    RunResult r = eb::run_earbench(folder, s);
    ASSERT_TRUE(eb::set_immutable(folder.path(), false));
    EXPECT_EQ(eb::CUE_COLLISION, eb::heard_at(r, eb::first_block_after(save)).id);
    EXPECT_EQ("Log not saved: cannot write demo_castanets_log1.txt", eb::trimmed(r.row(33)));
    EXPECT_EQ("", eb::trimmed(r.row(28))) << "no grades: nothing was written";
    EXPECT_EQ(" *50.    49     50", eb::trimmed(r.row(21))) << "the test is kept";

    // Once files can be made there, the same press saves, and the message goes.
    RunResult saved = eb::run_earbench(folder, s);
    EXPECT_EQ(eb::CUE_KATAKATA, eb::heard_at(saved, eb::first_block_after(save)).id);
    EXPECT_TRUE(folder.exists("demo_castanets_log1.txt"));
    EXPECT_EQ("", eb::trimmed(saved.row(33)));
}

// The file is created but cannot be written whole (a file size limit here): not reported as saved,
// and the part written is removed.
TEST(ResultLog, WriteFailureIsNotASave)
{
    TempFolder folder;
    eb::TestDef t;
    t.encoders.clear();
    for (int k = 0; k < 10; k++)
        t.encoders.push_back({std::string(200, (char)('a' + k)), "_" + std::to_string(k)});
    t.sounds = {"s"};
    eb::write_test(folder, t);
    eb::Script s;
    int save = s.press("start");
    s.idle(2);
    ::Run run;
    run.folder = folder.path();
    run.buttons = s.text();
    run.args = {"--audio", "/dev/null"};
    // Inherited by the program: files of at most 3000 bytes, the signal ignored so that writes fail.
    rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 3000;
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &small);
    RunResult r = run_program(run);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("Log not saved: cannot write demo_s_log1.txt", eb::trimmed(r.row(33)));
    EXPECT_LE(folder.read("demo_s_log1.txt").size(), 3000u);
    EXPECT_FALSE(folder.exists("demo_s_log1.txt")) << "a failed save left its file";
    (void)save;
}

} // namespace
