// Button scripts read from files and pipes: read as a stream of bounded lines, so that a huge file
// is refused at its first bad line without being read whole, and a pipe is read as it comes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "harness.h"

namespace {

RunResult run_probe_with_script(const TempFolder &folder, const std::string &script)
{
    ::Run run;
    run.program = "probe";
    run.folder = folder.path();
    run.args = {"--buttons", script};
    return run_program(run);
}

// 8 GiB of NUL bytes, sparse, and 8 GiB of one line without an end: both stop at line 1.
TEST(ScriptFile, HugeFileRefusedAtItsFirstLine)
{
    struct Case {
        const char *head;
        const char *error;
    } cases[] = {{"", "buttons:1: NUL byte in the line\n"},
                 {"# comment", "buttons:1: line longer than 4096 bytes\n"}};
    for (const Case &c : cases) {
        TempFolder folder;
        std::string script = folder.file("huge.txt");
        if (*c.head) {
            folder.write("huge.txt", std::string(c.head) + std::string(8192, ' '));
        } else {
            int fd = open(script.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(0, ftruncate(fd, 8LL << 30));
            close(fd);
        }
        RunResult r = run_probe_with_script(folder, script);
        EXPECT_EQ(2, r.status) << c.error;
        EXPECT_EQ(c.error, r.err);
        EXPECT_FALSE(folder.exists("probe.log")) << "the program ran";
    }
}

// A named pipe is read to its end like a file, and its buttons are held from their frames.
TEST(ScriptFile, PipeIsReadAsItComes)
{
    TempFolder folder;
    std::string fifo = folder.file("script.fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    std::thread writer([&] {
        int fd = open(fifo.c_str(), O_WRONLY);
        const char text[] = "0 -\n2 cross\n";
        ssize_t written = write(fd, text, sizeof text - 1);
        (void)written;
        close(fd);
    });
    RunResult r = run_probe_with_script(folder, fifo);
    writer.join();
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, folder.read("probe.log").find("\n3 3 1362479467 4000 0\n")) << folder.read("probe.log");
}

} // namespace
