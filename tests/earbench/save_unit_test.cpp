// A save that fails on a full medium keeps the test as it was and leaves no file, so that the next
// save logs the same answers.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "earbench.h"
#include "harness.h"

namespace {

TEST(SaveLog, FailedSaveKeepsAnswersAndLayoutForTheNextSave)
{
    TempFolder folder;
    char old_dir[4096];
    ASSERT_NE(nullptr, getcwd(old_dir, sizeof old_dir));
    ASSERT_EQ(0, chdir(folder.path().c_str()));
    for (int i = 0; i < BANK_SLOTS; i++)
        rbank[i] = &RBANK[i];
    snprintf(testname, TEXT_SIZE, "demo");
    snprintf(sounds[0], TEXT_SIZE, "sub/x");
    sounds_num = 1;
    test_sample = 0;
    enc_num = 3;
    snprintf(encoders_name[0], TEXT_SIZE, "orig");
    snprintf(encoders_name[1], TEXT_SIZE, "one");
    snprintf(encoders_name[2], TEXT_SIZE, "two");
    const int align[3] = {0, 2, 1};
    for (int c = 0; c < 3; c++)
        test_align[c] = align[c];
    tsp[1] = 31;
    tsp[2] = 42;
    tac[1] = 2;
    tcc[1] = 1;
    tac[2] = 0;
    test_abx_errata[1][0] = 3;
    test_abx_errata[1][1] = 1;
    test_abx_time[1][0] = 1362479000;
    test_abx_time[1][1] = 1362479100;

    // A medium that takes 64 bytes of the log and no more: the save fails and leaves no file.
    struct rlimit old_limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old_limit));
    struct rlimit small = {64, old_limit.rlim_max};
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    abchr_save_and_setup();
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &old_limit));
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(std::vector<std::string>{}, folder.list()) << "a failed save left a file";
    EXPECT_EQ(3, test_abx_errata[1][0]);
    EXPECT_EQ(1, test_abx_errata[1][1]);
    EXPECT_EQ(2, tac[1]);
    EXPECT_EQ(31, tsp[1]);
    EXPECT_EQ(2, test_align[1]);

    // The sound's name holds a folder, but the log lands in the program's folder.
    abchr_save_and_setup();
    EXPECT_EQ(std::vector<std::string>{"demo_sub_x_log1.txt"}, folder.list());
    std::string log = folder.read("demo_sub_x_log1.txt");
    time_t t0 = 1362479000, t1 = 1362479100;
    std::string first = ctime(&t0), second = ctime(&t1);
    std::string trials = "original vs one\r\n1/2\r\n03 " + first + " \r\n01 " + second + " \r\n\r\n";
    EXPECT_NE(std::string::npos, log.find(trials)) << log;
    EXPECT_EQ(-1, test_abx_errata[1][0]);
    EXPECT_EQ(-1, test_abx_errata[1][1]);
    EXPECT_EQ(0, tac[1]);
    EXPECT_EQ(50, tsp[1]);
    ASSERT_EQ(0, chdir(old_dir));
}

} // namespace
