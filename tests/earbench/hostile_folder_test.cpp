// Folders passed around between listeners: names that hold paths, names taken by links, special
// files where clips or config.txt should be, clips too long to follow. The tester reads only
// regular files, writes its logs only into its folder, and runs on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "fixture.h"

namespace {

// Both releases, each from its first room: 2.4 starts in the sample select room, where L goes home.
struct Release {
    const char *program;
    const char *title;
    const char *go_home;  // presses that reach the home room, "" when the program starts there
};

class HostileFolder : public ::testing::TestWithParam<Release> {
protected:
    RunResult run(const TempFolder &folder, const eb::Script &s)
    {
        return eb::run_earbench(folder, s, 1362479467, GetParam().program);
    }
};

// A log lands in the folder whatever the names hold; separators from the test or sound name are
// replaced, and the clip paths in the log stay as the configuration names them.
TEST_P(HostileFolder, LogAlwaysLandsInTheFolder)
{
    struct {
        std::string testname, sound, log;
    } cases[] = {
        {"../up", "castanets", ".._up_castanets_log1.txt"},
        {"/tmp/abs", "castanets", "_tmp_abs_castanets_log1.txt"},
        {"demo", "sub/x", "demo_sub_x_log1.txt"},
        {"a\\b", "../../c", "a_b_.._.._c_log1.txt"},
    };
    for (const auto &c : cases) {
        TempFolder folder;  // the test folder is inner in it, so that "../" stays inside
        std::string inner_path = folder.file("inner");
        ASSERT_EQ(0, mkdir(inner_path.c_str(), 0755));
        eb::TestDef t;
        t.testname = c.testname;
        t.sounds = {c.sound};
        std::string config = eb::config_text(t);
        folder.write("inner/config.txt", config);
        const char *cues[] = {"ok", "ng", "perari", "pi", "katakata", "collision"};
        for (const char *cue : cues)
            folder.write_clip(std::string("inner/syssound/") + cue + ".raw", eb::CUE_OK, eb::CUE_FRAMES);
        if (c.sound.find("..") == std::string::npos)
            for (const char *suffix : {"_o", "_1", "_2"})
                folder.write_clip("inner/" + c.sound + suffix + ".raw", 1000, 100);
        eb::Script s;
        s.press("start");
        ::Run in_inner;
        in_inner.program = GetParam().program;
        in_inner.folder = inner_path;
        in_inner.buttons = s.text();
        RunResult r = run_program(in_inner);
        ASSERT_EQ(0, r.status) << r.err;
        std::string log = folder.read("inner/" + c.log);
        ASSERT_NE("", log) << c.log << " is missing";
        EXPECT_NE(std::string::npos, log.find("  " + c.sound + "_1.raw\r\n")) << log;
        EXPECT_EQ(std::vector<std::string>{"inner"}, folder.list()) << c.testname << " / " << c.sound;
        EXPECT_FALSE(access("/tmp/abs_castanets_log1.txt", F_OK) == 0);
    }
}

// A log name that exists in any form is taken: the next number is used, and no link is followed.
TEST_P(HostileFolder, TakenNamesIncludingLinksToNowhere)
{
    TempFolder folder;
    eb::write_test(folder, eb::TestDef{});
    ASSERT_EQ(0, mkdir(folder.file("elsewhere").c_str(), 0755));
    ASSERT_EQ(0, symlink("elsewhere/nothing.txt", folder.file("demo_castanets_log1.txt").c_str()));
    ASSERT_EQ(0, symlink("elsewhere", folder.file("demo_castanets_log2.txt").c_str()));
    folder.write("kept.txt", "kept");
    ASSERT_EQ(0, symlink("kept.txt", folder.file("demo_castanets_log3.txt").c_str()));
    eb::Script s;
    s.press("start");
    s.press("start");
    RunResult r = run(folder, s);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", eb::trimmed(r.row(33))) << "a save failed";
    EXPECT_EQ(GetParam().title, folder.read("demo_castanets_log4.txt").substr(0, 15));
    EXPECT_EQ(GetParam().title, folder.read("demo_castanets_log5.txt").substr(0, 15));
    EXPECT_EQ(std::vector<std::string>{}, folder.list("elsewhere")) << "a link was followed";
    EXPECT_EQ("kept", folder.read("kept.txt"));
}

// A clip, a cue clip or config.txt that is a pipe, a device, a folder or a link to one of them is
// not read: a clip is not found at start-up and at every switch to it, config.txt is not readable,
// and the tester runs on without hanging.
TEST_P(HostileFolder, SpecialFilesAreNotRead)
{
    TempFolder folder;
    eb::write_test(folder, eb::TestDef{});
    ASSERT_EQ(0, mkdir(folder.file("sub").c_str(), 0755));
    struct {
        const char *name;
        std::function<int(const std::string &)> make;
    } specials[] = {
        {"syssound/ok.raw", [](const std::string &p) { return mkfifo(p.c_str(), 0644); }},
        {"castanets_o.raw", [](const std::string &p) { return mkfifo(p.c_str(), 0644); }},
        {"castanets_1.raw", [](const std::string &p) { return symlink("/dev/zero", p.c_str()); }},
        {"castanets_2.raw", [](const std::string &p) { return mkdir(p.c_str(), 0755); }},
        {"bells_o.raw", [&](const std::string &p) { return symlink(folder.file("sub").c_str(), p.c_str()); }},
    };
    for (const auto &s : specials) {
        ASSERT_EQ(0, unlink(folder.file(s.name).c_str())) << s.name;
        ASSERT_EQ(0, s.make(folder.file(s.name))) << s.name;
    }
    std::vector<std::string> rows = eb::rows_from(eb::run_startup_only(folder, GetParam().program), 5, 12);
    for (const char *name : {"syssound/ok.raw", "castanets_o.raw", "castanets_1.raw", "castanets_2.raw", "bells_o.raw"})
        EXPECT_NE(rows.end(), std::find(rows.begin(), rows.end(), std::string("File ") + name + " not found.")) << name;

    // Home, then A, B, X and Y of castanets: nothing but silence plays, and every switch says so.
    eb::Script s;
    if (*GetParam().go_home)
        s.press(GetParam().go_home);
    int first = s.press("square");
    s.press("triangle");
    s.press("cross");
    s.press("circle");
    s.idle(30);
    RunResult r = run(folder, s);
    ASSERT_EQ(0, r.status) << r.err;
    for (int b = eb::first_block_after(first); b < r.frames() / 1024; b++)
        EXPECT_TRUE(eb::block_is_silent(r, b)) << "block " << b;

    TempFolder other;
    eb::write_test(other, eb::TestDef{});
    ASSERT_EQ(0, unlink(other.file("config.txt").c_str()));
    ASSERT_EQ(0, mkfifo(other.file("config.txt").c_str(), 0644));
    RunResult fifo_config = eb::run_startup_only(other, GetParam().program);
    ASSERT_EQ(0, fifo_config.status) << fifo_config.err;
    EXPECT_EQ("config.txt not readable.", eb::rows_from(fifo_config, 5, 1)[0]);
    ASSERT_EQ(0, unlink(other.file("config.txt").c_str()));
    ASSERT_EQ(0, mkdir(other.file("config.txt").c_str(), 0755));
    EXPECT_EQ("config.txt not readable.", eb::rows_from(eb::run_startup_only(other, GetParam().program), 5, 1)[0]);
}

// The last second the clock accepts renders as a date, never as "(null)".
TEST_P(HostileFolder, ClockAtTheEndOf9999)
{
    TempFolder folder;
    eb::write_test(folder, eb::TestDef{});
    eb::Script s;
    s.press("start");
    RunResult r = eb::run_earbench(folder, s, 253402300799LL, GetParam().program);
    ASSERT_EQ(0, r.status) << r.err;
    std::string log = folder.read("demo_castanets_log1.txt");
    EXPECT_NE(std::string::npos, log.find("\r\nFinished time: Fri Dec 31 23:59:59 9999\n\r\n")) << log;
}

// A clip longer than the feed's position counter can follow (2 GiB) is refused at start-up as too
// long and never played; one byte short of that it is measured as usual. Sparse files keep it cheap.
TEST_P(HostileFolder, ClipOf2GiBOrMoreRefusedAtStartUp)
{
    TempFolder folder;
    eb::write_test(folder, eb::TestDef{});
    for (auto [name, size] : {std::pair<const char *, off_t>{"castanets_1.raw", (2LL << 30) - 1},
                              std::pair<const char *, off_t>{"castanets_2.raw", (5LL << 30)}}) {
        int fd = open(folder.file(name).c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, ftruncate(fd, size));
        close(fd);
    }
    std::vector<std::string> rows = eb::rows_from(eb::run_startup_only(folder, GetParam().program), 5, 12);
    EXPECT_NE(rows.end(), std::find(rows.begin(), rows.end(), "File castanets_2.raw too long.")) << rows[10];
    for (const std::string &row : rows)
        EXPECT_EQ(std::string::npos, row.find("castanets_1.raw")) << row;
}

INSTANTIATE_TEST_SUITE_P(Releases, HostileFolder,
                         ::testing::Values(Release{"earbench", "earbench v2.4\r\n", "l"},
                                           Release{"earbench-2.3", "earbench v2.3\r\n", ""}),
                         [](const ::testing::TestParamInfo<Release> &info) {
                             return std::string(info.param.program[8] ? "release_2_3" : "release_2_4");
                         });

} // namespace
