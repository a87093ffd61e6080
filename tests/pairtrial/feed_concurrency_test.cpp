// The stream switcher and the audio feed on two real threads: a switch never closes the stream a
// fill is still reading, and switches racing the feed never break a block. Run also under
// ThreadSanitizer.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "ctrl.h"
#include "host.h"
#include "pairtrial.h"
#include "pairtrial_support.h"

namespace {

// The real platform serves the module here; the controller reads the button script, which the
// test sets to hold these buttons.
void hold_buttons(unsigned int buttons)
{
    host_script.assign(1, ScriptEntry{0, buttons});
}

enum { CLIP_FRAMES = 5000, REQN = 1024 };

int open_descriptors()
{
    int n = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dirent *e = readdir(dir))
        n += e->d_name[0] != '.';
    closedir(dir);
    return n - 1;  // the directory itself
}

// Read with plain system calls: a stream close stuck behind a read holds the C library's list of
// streams, and opening another stream would then wait as well.
std::string task_file(long tid, const char *name)
{
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/" + name;
    char text[512];
    int fd = open(path.c_str(), O_RDONLY);
    ssize_t n = fd < 0 ? -1 : read(fd, text, sizeof text - 1);
    if (fd >= 0)
        close(fd);
    return std::string(text, n > 0 ? (size_t)n : 0);
}

char thread_state(long tid)
{
    std::string stat = task_file(tid, "stat");
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

// Is the thread blocked in a read of this descriptor?
bool reading(long tid, int fd)
{
    long call = -1;
    unsigned long first = 0;
    return sscanf(task_file(tid, "syscall").c_str(), "%ld %lx", &call, &first) == 2 && call == SYS_read &&
           first == (unsigned long)fd;
}

FILE *shared_stream(FILE *const *at) { return __atomic_load_n(at, __ATOMIC_SEQ_CST); }

// A block is one clip's frames from some position on, fewer than a whole block only where the clip
// ends, and silence after them.
std::string check_block(const short *buf)
{
    int id = buf[0], start = buf[1], n = 0;
    if (id != 0) {
        bool known = false;
        for (int slot = 0; slot < BANK_FILES; slot++)
            known = known || id == clip_id(slot);
        if (!known)
            return "unknown clip " + std::to_string(id);
        while (n < REQN && buf[2 * n] == id && buf[2 * n + 1] == start + n)
            n++;
        if (n < REQN && start + n != CLIP_FRAMES)
            return "clip " + std::to_string(id) + " broken off at frame " + std::to_string(start + n);
    }
    for (int i = 2 * n; i < 2 * REQN; i++)
        if (buf[i] != 0)
            return "noise after " + std::to_string(n) + " frames";
    return "";
}

class Feed : public ::testing::Test {
protected:
    TempFolder folder;
    int descriptors_before = 0;

    void SetUp() override
    {
        descriptors_before = open_descriptors();
        for (int i = 0; i < 44; i++)
            rbank[i] = &RBANK[i];
        for (int slot = 0; slot < BANK_FILES; slot++) {
            if (slot != 3)
                folder.write_clip(slot_file[slot], clip_id(slot), CLIP_FRAMES);
            init_raw_common(rbank[slot], folder.file(slot_file[slot]).c_str());
        }
        hold_buttons(0);
        check_up_key();  // forget the buttons of an earlier test
    }

    void TearDown() override
    {
        for (FILE **s : {&fp[0], &fp[1], &deferred_close}) {
            if (*s)
                fclose(*s);
            *s = nullptr;
        }
        fpi = 0;
        play_raw_index[0] = play_raw_index[1] = -1;
        play_raw_point[0] = play_raw_point[1] = 0;
        now_testing = -1;
        test_sample = 0;
        test_candi = 1;
        play_raw_index_x = 0;
        play_raw_index_y = 1;
        is_stopping = 0;
    }

    void press(unsigned int buttons)
    {
        hold_buttons(buttons);
        check_up_key();
        hold_buttons(0);
        check_up_key();
    }
};

// A is a pipe, so the feed's read of it blocks until the test writes. Meanwhile Triangle+Circle
// switch twice: the second switch takes the pipe's stream out of its handle, and must leave it
// open until the read is over; the switch after that closes it. The second switch also starts Y
// on that handle from frame 0, which the fill under way must not undo.
TEST_F(Feed, SwitchNeverClosesTheStreamAFillIsReading)
{
    std::string pipe = folder.file("a.pipe");
    ASSERT_EQ(0, mkfifo(pipe.c_str(), 0600));
    int writer = open(pipe.c_str(), O_RDWR);
    ASSERT_GE(writer, 0);

    // A switch opens only regular files as clips, so the test puts the pipe in the place of the
    // clip that Square opened.
    press(PSP_CTRL_SQUARE);
    FILE *opened = shared_stream(&fp[1]);
    ASSERT_NE(nullptr, opened);
    fclose(opened);
    FILE *a = fopen(pipe.c_str(), "rb");  // does not wait: the test holds a write end
    ASSERT_NE(nullptr, a);
    setvbuf(a, nullptr, _IONBF, 0);
    __atomic_store_n(&fp[1], a, __ATOMIC_SEQ_CST);
    int fd = fileno(a);
    struct stat pipe_stat;
    ASSERT_EQ(0, fstat(fd, &pipe_stat));

    static short buf[2 * REQN];
    std::atomic<long> feeder_tid{0};
    std::thread feeder([&] {
        feeder_tid = syscall(SYS_gettid);
        audioCallback(buf, REQN, nullptr);
    });
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(feeder_tid && reading(feeder_tid, fd))) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the feed never blocked in its read";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // The switches run on a thread of their own, so that one that waits for the read cannot hang
    // the test: it is seen asleep while the read still blocks.
    std::atomic<bool> switched{false};
    std::atomic<long> switcher_tid{0};
    std::thread switcher([&] {
        switcher_tid = syscall(SYS_gettid);
        press(PSP_CTRL_TRIANGLE | PSP_CTRL_CIRCLE);
        switched = true;
    });
    auto asleep_since = std::chrono::steady_clock::now();
    while (!switched) {
        if (!switcher_tid || thread_state(switcher_tid) != 'S')
            asleep_since = std::chrono::steady_clock::now();
        else if (std::chrono::steady_clock::now() - asleep_since > std::chrono::milliseconds(500))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bool waited = !switched;
    struct stat now;
    if (!waited) {
        ASSERT_EQ(0, fstat(fd, &now)) << "the stream under read was closed";
        EXPECT_TRUE(S_ISFIFO(now.st_mode) && now.st_ino == pipe_stat.st_ino) << "the stream under read was closed";
    }

    short frames[2 * REQN];
    for (int f = 0; f < REQN; f++) {
        frames[2 * f] = 777;
        frames[2 * f + 1] = (short)f;
    }
    ASSERT_EQ((ssize_t)sizeof frames, write(writer, frames, sizeof frames));
    feeder.join();
    switcher.join();
    ASSERT_FALSE(waited) << "a switch waited for the read of the stream it took out";
    EXPECT_EQ(777, buf[0]);
    EXPECT_EQ(777, buf[2 * REQN - 2]);
    EXPECT_EQ(REQN - 1, buf[2 * REQN - 1]);

    // Circle selected Y on the pipe's handle while the fill read the pipe: the fill ending later
    // must not carry its position over, so Y starts at its first frame.
    EXPECT_EQ(0, __atomic_load_n(&play_raw_point[1], __ATOMIC_SEQ_CST));
    audioCallback(buf, REQN, nullptr);
    EXPECT_EQ(clip_id(5), buf[0]);
    EXPECT_EQ(0, buf[1]);

    press(PSP_CTRL_TRIANGLE);
    EXPECT_TRUE(fstat(fd, &now) != 0 || now.st_ino != pipe_stat.st_ino) << "the pipe's stream was never closed";
    EXPECT_EQ(descriptors_before + 3, open_descriptors());  // the handles' two streams and the pipe's writer
    close(writer);
}

// Random presses, several buttons a frame, while the feed fills blocks as fast as it can; every
// sixteenth frame waits for the feed to begin another fill, so that the two threads keep meeting. Every block must be whole, and no stream may be left behind.
TEST_F(Feed, SwitchesRacingTheFeedNeverBreakABlock)
{
    // one chance in three for each button a frame, one in forty for Start so that mostly it plays
    const unsigned int buttons[] = {PSP_CTRL_SQUARE, PSP_CTRL_TRIANGLE, PSP_CTRL_CROSS,   PSP_CTRL_CIRCLE,
                                    PSP_CTRL_START,  PSP_CTRL_LTRIGGER, PSP_CTRL_RTRIGGER};
    const unsigned int odds[] = {3, 3, 3, 3, 40, 3, 3};
    const long frames = 16000;
    std::atomic<bool> stop{false};
    std::atomic<long> fills{0}, sounding{0};
    std::string failure;
    std::thread feeder([&] {
        static short buf[2 * REQN];
        while (!stop) {
            fills++;
            audioCallback(buf, REQN, nullptr);
            std::string why = check_block(buf);
            if (!why.empty() && failure.empty())
                failure = why;
            sounding += buf[0] != 0;
        }
    });
    unsigned int seed = 12345;
    for (long frame = 0; frame < frames; frame++) {
        unsigned int word = 0;
        for (int i = 0; i < 7; i++) {
            seed = seed * 1103515245u + 12345u;
            if ((seed >> 16) % odds[i] == 0)
                word |= buttons[i];
        }
        for (long seen = fills; frame % 16 == 0 && fills == seen;)
            std::this_thread::yield();
        hold_buttons(frame % 2 ? 0 : word);
        check_up_key();
        int h = __atomic_load_n(&fpi, __ATOMIC_SEQ_CST);  // what the screen reads
        EXPECT_GE(__atomic_load_n(&play_raw_point[h], __ATOMIC_SEQ_CST), 0);
    }
    stop = true;
    feeder.join();
    EXPECT_EQ("", failure);
    EXPECT_GE(sounding.load(), frames / 160) << "the feed hardly ever played";
    EXPECT_LE(open_descriptors(), descriptors_before + 3);  // two handles and one deferred close at most
}

} // namespace
