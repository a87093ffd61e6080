// The tools' index of free log numbers and the tester choose the same name in the same folder:
// the first free number, a gap refilled, a name taken in any form passed over, a name shortened
// and its separators replaced alike.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"
#include "log_names.h"

namespace {

// A test of one sound whose log the headless tester saves with the script below.
void write_test(const TempFolder &folder, const std::string &test = "live", const std::string &sound = "bells")
{
    folder.write("config.txt", "[testname]\n" + test + "\n[criteria]\n3/4\n[encoders]\noriginal=\nenc a=_a\nenc b=_b\n"
                               "[sounds]\n" + sound + "\n");
    const char *cues[] = {"ok", "ng", "perari", "pi", "katakata", "collision"};
    for (int i = 0; i < 6; i++)
        folder.write_clip(std::string("syssound/") + cues[i] + ".raw", 100 + i, 2000);
    folder.write_clip(sound + ".raw", 1, 44100);
    folder.write_clip(sound + "_a.raw", 2, 44100);
    folder.write_clip(sound + "_b.raw", 3, 44100);
}

// The log names the folder holds.
std::vector<std::string> logs_in(const TempFolder &folder)
{
    std::vector<std::string> logs;
    for (const std::string &name : folder.list())
        if (name.find("_log") != std::string::npos)
            logs.push_back(name);
    return logs;
}

TEST(LogNumbers, TheServersChoiceIsTheTesters)
{
    TempFolder folder;
    write_test(folder);
    folder.write("live_bells_log1.txt", "an earlier log");
    folder.write("live_bells_log3.txt", "an earlier log");
    ASSERT_EQ(0, symlink("nowhere", folder.file("live_bells_log4.txt").c_str()));
    int fd = open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    tool_common::LogNumbers numbers;

    // each step: what the organiser did to the folder, then both choose
    struct {
        const char *removed;
        int expected;
    } steps[] = {{nullptr, 2}, {nullptr, 5}, {"live_bells_log1.txt", 1}, {"live_bells_log4.txt", 4}};
    for (const auto &step : steps) {
        if (step.removed) {
            ASSERT_EQ(0, unlink(folder.file(step.removed).c_str()));
        }
        int chosen = numbers.first_free(fd, "live", "bells");
        EXPECT_EQ(step.expected, chosen);
        std::vector<std::string> before = logs_in(folder);
        ::Run run;
        run.folder = folder.path();
        run.buttons = log_saving_script();
        run.args = {"--audio", "/dev/null"};
        RunResult t = run_program(run);
        ASSERT_EQ(0, t.status) << t.err;
        std::vector<std::string> after = logs_in(folder);
        ASSERT_EQ(before.size() + 1, after.size());
        EXPECT_TRUE(folder.exists(tool_common::log_file_name("live", "bells", chosen)))
            << "the tester chose another name than log" << chosen;
    }
    close(fd);
}

// Names the rule must shorten to the tester's 240-byte buffer, or whose '/' and '\\' it replaces;
// the first number's name is a link to nowhere, so both pass over it.
TEST(LogNumbers, TheServersNameIsTheTestersForNamesTheRuleChanges)
{
    struct {
        const char *what;
        std::string test, sound;
    } cases[] = {
        {"both names long", std::string(200, 't'), std::string(120, 's')},
        {"a long test name", std::string(236, 't'), "bells"},
        {"a long sound name", "live", std::string(200, 's')},
        {"separators in the test name", "a/b\\c", "bells"},
    };
    for (const auto &c : cases) {
        TempFolder folder;
        write_test(folder, c.test, c.sound);
        ASSERT_EQ(0, symlink("nowhere", folder.file(tool_common::log_file_name(c.test, c.sound, 1)).c_str()));
        int fd = open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        tool_common::LogNumbers numbers;
        const std::string expected = tool_common::log_file_name(c.test, c.sound, numbers.first_free(fd, c.test, c.sound));
        close(fd);
        ::Run run;
        run.folder = folder.path();
        run.buttons = log_saving_script();
        run.args = {"--audio", "/dev/null"};
        RunResult t = run_program(run);
        ASSERT_EQ(0, t.status) << c.what << ": " << t.err;
        EXPECT_EQ(std::vector<std::string>({tool_common::log_file_name(c.test, c.sound, 1), expected}), logs_in(folder))
            << c.what;
    }
}

} // namespace
