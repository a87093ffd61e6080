// The tools' copy of the tester's log-name rule: the name shortened to the tester's buffer, and the
// first free number from an index in memory that follows the folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "log_names.h"

using namespace tool_common;

namespace {

int open_folder(const TempFolder &folder)
{
    return open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

TEST(LogNames, TheTestersNameShortenedToItsBuffer)
{
    EXPECT_EQ("demo_bells_log1.txt", log_file_name("demo", "bells", 1));
    EXPECT_EQ("a_b_c_d__e_log12.txt", log_file_name("a/b", "c\\d/_e", 12));
    const std::string name = log_file_name(std::string(200, 't'), std::string(200, 's'), 7);
    EXPECT_EQ(239u, name.size());  // 240 bytes with the NUL
    EXPECT_EQ(std::string(114, 't') + "_" + std::string(115, 's') + "_log7.txt", name);
}

// The index's choice in folders that the tester would meet: the lowest number taken in no form.
TEST(LogNumbers, FirstFreeNumberByTheTestersRule)
{
    struct {
        const char *what;
        std::vector<std::string> files;     // made in the folder first
        std::vector<std::string> links;     // links to nowhere
        int first;
    } cases[] = {
        {"an empty folder", {}, {}, 1},
        {"a gap is refilled", {"t_s_log1.txt", "t_s_log3.txt", "t_s_log4.txt"}, {}, 2},
        {"a link to nowhere is taken", {"t_s_log1.txt"}, {"t_s_log2.txt"}, 3},
        {"a folder of that name is taken", {"t_s_log1.txt/x"}, {}, 2},
        {"other tests, sounds and names do not count",
         {"u_s_log1.txt", "t_s2_log1.txt", "t_s_log01.txt", "t_s_log1.txt.bak", "t_s_log1.TXT", "xt_s_log1.txt"},
         {},
         1},
    };
    for (const auto &c : cases) {
        TempFolder folder;
        for (const std::string &f : c.files)
            folder.write(f, "x");
        for (const std::string &l : c.links)
            ASSERT_EQ(0, symlink("nowhere", folder.file(l).c_str()));
        int fd = open_folder(folder);
        LogNumbers numbers;
        EXPECT_EQ(c.first, numbers.first_free(fd, "t", "s")) << c.what;
        close(fd);
    }
}

// Taken numbers are remembered without reading the folder again; a log removed or added by
// another (the tester on the same folder, the organiser) is seen at the next choice.
TEST(LogNumbers, FollowsTheFolderWhenOthersChangeIt)
{
    TempFolder folder;
    folder.write("t_s_log1.txt", "x");
    int fd = open_folder(folder);
    LogNumbers numbers;
    EXPECT_EQ(2, numbers.first_free(fd, "t", "s"));
    folder.write("t_s_log2.txt", "mine");
    numbers.taken(fd, "t", "s", 2, true);
    EXPECT_EQ(3, numbers.first_free(fd, "t", "s"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a modification time of its own
    ASSERT_EQ(0, unlink(folder.file("t_s_log1.txt").c_str()));
    EXPECT_EQ(1, numbers.first_free(fd, "t", "s"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    folder.write("t_s_log1.txt", "the tester's");
    folder.write("t_s_log3.txt", "the tester's");
    EXPECT_EQ(4, numbers.first_free(fd, "t", "s"));
    close(fd);
}

} // namespace
