// The switcher on one thread and the feed on another, sharing the two stream slots without a lock.
// A feed held inside a read (a named pipe that has no data yet) opens the windows deterministically:
// two switches during one read, a position asked meanwhile, and an end-of-clip close after two
// flips. A stress run then races switches against fills, round after round.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "earbench.h"
#include "harness.h"

namespace {

enum { BLOCK = 1024 };

int open_descriptors()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n - 1;  // the directory's own
}

bool descriptor_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// The thread sits in a read system call.
bool blocked_in_read(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    in >> number;
    return number == SYS_read;
}

// One feed call on its own thread.
struct FeedCall {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    short block[2 * BLOCK];
    std::thread thread;

    void start()
    {
        thread = std::thread([this] {
            tid = (pid_t)syscall(SYS_gettid);
            audioCallback(block, BLOCK, nullptr);
            done = true;
        });
    }
    bool wait_blocked()
    {
        for (int i = 0; i < 5000; i++) {
            if (tid != 0 && blocked_in_read(tid))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
};

// Switches made while the feed is held must not wait for it (a close of the stream it reads would).
void without_waiting_for_the_feed(const std::function<void()> &switches)
{
    std::atomic<bool> returned{false};
    std::thread main_side([&] {
        switches();
        returned = true;
    });
    for (int i = 0; i < 5000 && !returned; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!returned) {
        fprintf(stderr, "the switcher waits for the stream the feed is reading\n");
        abort();
    }
    main_side.join();
}

class FeedThreads : public ::testing::Test {
protected:
    TempFolder folder;
    int baseline = 0;
    int writer = -1;  // the pipe's writing end
    short block[2 * BLOCK];

    void SetUp() override
    {
        for (int i = 0; i < BANK_SLOTS; i++)
            rbank[i] = &RBANK[i];
        const int lengths[6] = {100, 1024, 1500, 3000, 700, 2049};
        for (int i = 0; i < 6; i++)
            add_clip(i, 100 + i, lengths[i]);
        for (int k = 0; k < 3; k++)
            add_clip(10 + k, 1000 + k, 5000);
        enc_num = 3;
        sounds_num = 1;
        test_sample = 0;
        test_candi = 1;
        test_align[0] = 0;
        test_align[1] = 1;
        test_align[2] = 2;
        play_raw_index_x = 1;
        play_raw_index_y = 0;
        is_stopping = 0;
        drain();
        baseline = open_descriptors();
    }

    void TearDown() override
    {
        drain();
        if (writer >= 0)
            close(writer);
        EXPECT_EQ(baseline, open_descriptors()) << "a stream was lost or left open";
    }

    void add_clip(int slot, int id, int frames)
    {
        std::string name = "clip" + std::to_string(slot) + ".raw";
        folder.write_clip(name, id, frames);
        snprintf(RBANK[slot].file_name, TEXT_SIZE, "%s", folder.file(name).c_str());
    }

    // A (slot 10) plays from a named pipe: a read of it waits until the test writes. The switcher
    // opens only regular files as clips, so the test puts the pipe in the place of A's stream.
    void play_pipe_as_original()
    {
        select(0);
        FILE *opened = fp[fpi];
        ASSERT_NE(nullptr, opened);
        std::string path = folder.file("pipe.raw");
        ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
        writer = open(path.c_str(), O_RDWR);  // so that opening it for reading does not wait
        ASSERT_GE(writer, 0);
        FILE *pipe = fopen(path.c_str(), "rb");
        ASSERT_NE(nullptr, pipe);
        fseek(pipe, 0, SEEK_SET);  // gives the stream its buffer, as the switcher does
        __atomic_store_n(&fp[fpi], pipe, __ATOMIC_SEQ_CST);
        fclose(opened);
    }

    void drain()
    {
        now_testing = -1;
        is_stopping = 0;
        renew_fp();
        renew_fp();
        audioCallback(block, BLOCK, nullptr);
    }

    void select(int selection)
    {
        now_testing = selection;
        renew_fp();
    }
};

TEST_F(FeedThreads, TwoSwitchesDuringOneReadLeaveTheStreamToTheFeed)
{
    play_pipe_as_original();
    int pipe_fd = fileno(fp[fpi]);
    FeedCall call;
    call.start();
    ASSERT_TRUE(call.wait_blocked());
    without_waiting_for_the_feed([&] {
        select(-2);  // the pipe goes to the idle slot
        select(-3);  // and out of it, while the feed still reads it
    });
    EXPECT_FALSE(call.done);
    EXPECT_TRUE(descriptor_open(pipe_fd)) << "closed under the feed";
    EXPECT_EQ(0, play_position()) << "the new stream has not been read";

    std::string data;
    for (int f = 0; f < BLOCK; f++)
        data += std::string{(char)7, 0, (char)(f & 0xff), (char)(f >> 8)};
    ASSERT_EQ((ssize_t)data.size(), write(writer, data.data(), data.size()));
    call.thread.join();
    EXPECT_EQ(7, call.block[0]);
    EXPECT_EQ(1023, call.block[2 * 1023 + 1]);
    EXPECT_FALSE(descriptor_open(pipe_fd)) << "the feed closes what was left to it";

    audioCallback(block, BLOCK, nullptr);  // the last selection plays
    EXPECT_EQ(101, block[0]);
    EXPECT_EQ(0, block[1]);
}

TEST_F(FeedThreads, PositionDuringAReadAndAfterTheFeedClosedTheClip)
{
    play_pipe_as_original();
    FeedCall call;
    call.start();
    ASSERT_TRUE(call.wait_blocked());
    long p = -1;
    without_waiting_for_the_feed([&] { p = play_position(); });
    EXPECT_EQ(0, p);
    ASSERT_EQ(8, write(writer, "\x05\0\0\0\x05\0\x01\0", 8));
    close(writer);  // the clip ends after two frames
    writer = -1;
    call.thread.join();
    EXPECT_EQ(5, call.block[2]);
    EXPECT_EQ(0, call.block[4]);
    EXPECT_EQ(nullptr, fp[fpi]);
    EXPECT_EQ(0, play_position());
}

TEST_F(FeedThreads, EndOfClipClosesOnlyTheStreamTheFeedRead)
{
    play_pipe_as_original();
    int slot = fpi;
    FeedCall call;
    call.start();
    ASSERT_TRUE(call.wait_blocked());
    without_waiting_for_the_feed([&] {
        select(-2);  // flip to the other slot
        select(1);   // and back: B now sits in the slot the feed is reading from
    });
    ASSERT_EQ(slot, fpi);
    FILE *b = __atomic_load_n(&fp[slot], __ATOMIC_SEQ_CST);  // the feed is still running
    ASSERT_NE(nullptr, b);
    ASSERT_EQ(4, write(writer, "\x09\0\0\0", 4));
    close(writer);
    writer = -1;
    call.thread.join();
    EXPECT_EQ(9, call.block[0]);
    EXPECT_EQ(0, call.block[2]);
    EXPECT_EQ(b, fp[slot]) << "the feed emptied a slot it no longer read";
    audioCallback(block, BLOCK, nullptr);
    EXPECT_EQ(1001, block[0]);
    EXPECT_EQ(0, block[1]);
    EXPECT_EQ(4096, play_position());
}

// A short busy wait of random length, so that the two sides meet at every phase of each other.
void jitter(std::mt19937 &random)
{
    for (volatile unsigned n = random() % 4000; n > 0; n = n - 1)
        ;
}

// Two threads that start each round together, so that a switch and a fill overlap as often as can be.
class Rounds {
public:
    void meet()
    {
        int round = round_.load();
        if (arrived_.fetch_add(1) == 1) {
            arrived_ = 0;
            round_++;
        } else {
            while (round_.load() == round)
                std::this_thread::yield();
        }
    }

private:
    std::atomic<int> arrived_{0}, round_{0};
};

// Each round one fill races one or two switches and a position query: every block is one clip,
// contiguous from some frame, then silence; the position stays within the clips; no stream is lost
// or closed twice (the descriptors are counted after the test).
TEST_F(FeedThreads, StressSwitchesAgainstFills)
{
    const int rounds = 30000;
    Rounds start;
    std::atomic<long> heard{0}, bad{0};
    std::thread feeder([&] {
        short buf[2 * BLOCK];
        std::mt19937 random(54321);
        for (int r = 0; r < rounds; r++) {
            start.meet();
            jitter(random);
            audioCallback(buf, BLOCK, nullptr);
            int id = buf[0], first = buf[1];
            bool ok = true, silent = id == 0;
            for (int i = 0; i < BLOCK && ok; i++) {
                if (silent)
                    ok = buf[2 * i] == 0 && buf[2 * i + 1] == 0;
                else if (buf[2 * i] == 0 && buf[2 * i + 1] == 0)
                    silent = true;  // the clip ended here
                else
                    ok = buf[2 * i] == id && buf[2 * i + 1] == first + i && (id >= 1000 || id <= 105);
            }
            bad += !ok;
            heard += id != 0;
        }
    });
    std::mt19937 random(12345);
    const int selections[] = {-7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3};
    for (int r = 0; r < rounds; r++) {
        start.meet();
        jitter(random);
        for (int n = 1 + (int)(random() % 2); n > 0; n--) {
            is_stopping = random() % 10 == 0;
            test_candi = (int)(random() % 3);
            now_testing = selections[random() % 11];
            renew_fp();
        }
        long p = play_position();
        ASSERT_EQ(0, p % 4);
        ASSERT_LE(p, 5000 * 4);
    }
    feeder.join();
    EXPECT_EQ(0, bad);
    EXPECT_GT(heard, rounds / 10);
}

} // namespace
