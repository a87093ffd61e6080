// The term backend in a pseudo-terminal: what it draws, the keys it reads, how it quits and that
// it gives the terminal back as it found it.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"
#include "pty_program.h"

namespace {

const std::vector<std::string> no_display = {"TERM=xterm", "DISPLAY", "WAYLAND_DISPLAY", "SDL_AUDIODRIVER=dummy"};

// The screen file as the terminal shows it: bytes it cannot show become '?'.
std::vector<std::string> shown_rows(const std::string &screen)
{
    std::vector<std::string> rows = screen_rows(screen);
    for (std::string &row : rows)
        for (char &c : row)
            if ((unsigned char)c < 0x20 || (unsigned char)c >= 0x7f)
                c = '?';
    return rows;
}

std::vector<std::string> alternate_screen(const PtyProgram &p, int cols = 68)
{
    std::vector<std::string> rows;
    for (int y = 0; y < 34; y++)
        rows.push_back(p.alternate_row(y).substr(0, cols));
    return rows;
}

void expect_terminal_restored(const PtyProgram &p)
{
    EXPECT_FALSE(p.in_alternate_screen());
    EXPECT_TRUE(p.cursor_visible());
    termios t;
    ASSERT_TRUE(p.terminal_settings(t));
    EXPECT_TRUE(t.c_lflag & ICANON);
    EXPECT_TRUE(t.c_lflag & ECHO);
    EXPECT_TRUE(t.c_lflag & ISIG);
    EXPECT_TRUE(t.c_iflag & ICRNL);
}

std::vector<std::string> probe_args(const TempFolder &folder, const std::string &backend = "term")
{
    std::vector<std::string> args = {program_path("backend_probe")};
    if (!backend.empty())
        args.insert(args.end(), {"--backend", backend});
    args.insert(args.end(), {"--screen", folder.file("end.txt"), folder.path()});
    return args;
}

bool row_is(const PtyProgram &p, int y, const std::string &text)
{
    return p.row(y).compare(0, text.size(), text) == 0;
}

const std::string quit_question = "Quit? Answers not saved are lost. Escape again to quit, any other key to go on";

// Escape asks below the screen; a second Escape quits.
void quit_with_escape(PtyProgram &p)
{
    p.send("\x1b");
    ASSERT_TRUE(p.wait_until([&] { return p.row(34).find("Quit?") != std::string::npos; })) << p.row(34);
    p.send("\x1b");
}

TEST(TermBackend, PairtrialDrawsItsScreenAndEscapeQuits)
{
    TempFolder folder;
    std::string demo = folder.file("demo");
    ASSERT_EQ(system((program_path("make_demo") + " pairtrial " + demo + " >/dev/null").c_str()), 0);
    PtyProgram p({program_path("pairtrial"), "--backend", "term", "--screen", folder.file("end.txt"), demo},
                 no_display, 40, 100);
    ASSERT_TRUE(p.wait_until([&] { return row_is(p, 0, "Pairtrial"); })) << p.output();
    EXPECT_TRUE(p.in_alternate_screen());
    EXPECT_FALSE(p.cursor_visible());

    quit_with_escape(p);
    ASSERT_EQ(p.wait_exit(), 0);
    expect_terminal_restored(p);
    EXPECT_EQ(alternate_screen(p), shown_rows(folder.read("end.txt")));
}

std::vector<std::string> frame_probe_args(const TempFolder &folder)
{
    return {program_path("frame_probe"), "--backend", "term", "--screen", folder.file("end.txt"), folder.path()};
}

// The quit comes on the exit callback's thread while frame_probe draws its next pass row by row;
// the screen file still holds one whole pass, the terminal's last frame. A few runs, as the fault
// this guards against depended on the moment.
TEST(TermBackend, EscapeQuitWritesAWholeFrame)
{
    for (int run = 0; run < 3; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        TempFolder folder;
        PtyProgram p(frame_probe_args(folder), no_display, 40, 100);
        ASSERT_TRUE(p.wait_until([&] { return row_is(p, 33, "pass "); })) << p.output();
        quit_with_escape(p);
        ASSERT_EQ(p.wait_exit(), 0);
        std::vector<std::string> rows = screen_rows(folder.read("end.txt"));
        std::string pass = rows.empty() ? "" : rows.back().substr(0, rows.back().find(" row "));
        std::vector<std::string> whole;
        for (int y = 0; y < 34; y++) {
            std::string row = pass + " row " + std::to_string(y);
            whole.push_back(row + std::string(68 - row.size(), ' '));
        }
        EXPECT_EQ(rows, whole);
        EXPECT_EQ(alternate_screen(p), rows);
    }
}

// A program that never comes back to its vertical blank after the quit still ends, with its files.
TEST(TermBackend, AProgramStuckAfterTheQuitStillQuits)
{
    TempFolder folder;
    std::vector<std::string> env = no_display;
    env.push_back("FRAME_PROBE_STUCK=1");
    PtyProgram p(frame_probe_args(folder), env, 40, 100);
    ASSERT_TRUE(p.wait_until([&] { return row_is(p, 33, "pass "); })) << p.output();
    quit_with_escape(p);
    ASSERT_EQ(p.wait_exit(), 0);
    expect_terminal_restored(p);
    EXPECT_EQ(screen_rows(folder.read("end.txt")).size(), 34u);
}

TEST(TermBackend, EachKeyPressesItsButtonForAFewFrames)
{
    TempFolder folder;
    PtyProgram p(probe_args(folder), no_display, 40, 100);
    ASSERT_TRUE(p.wait_until([&] { return row_is(p, 0, "buttons 0000"); })) << p.output();

    struct Key {
        const char *bytes;
        const char *word;
    };
    // "q" and a function key press nothing: the press after each still counts one more.
    const Key keys[] = {{"a", "8000"},       {"B", "1000"},      {"x", "4000"},      {"Y", "2000"},
                        {"\r", "0008"},      {"\x7f", "0001"},   {"l", "0100"},      {"R", "0200"},
                        {"\x1b[A", "0010"},  {"\x1b[B", "0040"}, {"\x1b[C", "0020"}, {"\x1b[D", "0080"},
                        {"\x1bOA", "0010"},  {"q", nullptr},     {"\x1b[15~", nullptr}, {"\x1b[1;5B", "0040"}};
    int presses = 0;
    for (const Key &key : keys) {
        p.send(key.bytes);
        if (!key.word)
            continue;
        presses++;
        std::string last = std::string("last ") + key.word + " held ";
        std::string count = " presses " + std::to_string(presses) + " ";
        ASSERT_TRUE(p.wait_until([&] {
            return row_is(p, 0, "buttons 0000") && row_is(p, 1, last) && p.row(1).find(count) != std::string::npos;
        })) << "after key " << key.word << ": " << p.row(0) << " / " << p.row(1);
        int held = atoi(p.row(1).c_str() + last.size());
        EXPECT_GE(held, 2) << key.word;
        EXPECT_LE(held, 20) << key.word;
    }
    EXPECT_TRUE(p.in_alternate_screen()) << "no key above quits";

    p.send("\x03");  // Ctrl-C
    ASSERT_EQ(p.wait_exit(), 0);
    expect_terminal_restored(p);
    EXPECT_EQ(alternate_screen(p), shown_rows(folder.read("end.txt")));
}

TEST(TermBackend, SigtermQuitsAndGivesTheTerminalBack)
{
    TempFolder folder;
    PtyProgram p(probe_args(folder), no_display, 40, 100);
    ASSERT_TRUE(p.wait_until([&] { return folder.exists("screen.txt") && row_is(p, 33, "bottom row"); }));
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait_exit(), 0);
    expect_terminal_restored(p);
    std::string end = folder.read("end.txt");
    EXPECT_EQ(end, folder.read("screen.txt"));
    EXPECT_EQ(alternate_screen(p), shown_rows(end));
}

// A terminal smaller than 68 x 35 shows one line asking for more room, never a clipped screen.
TEST(TermBackend, SmallTerminalAsksForRoomAndAResizeDrawsTheScreen)
{
    for (auto size : {std::make_pair(20, 40), std::make_pair(34, 100), std::make_pair(40, 67), std::make_pair(10, 20)}) {
        TempFolder folder;
        PtyProgram p(probe_args(folder), no_display, size.first, size.second);
        std::string notice = std::string("enlarge the terminal to 68 \xc3\x97 35").substr(0, (size_t)size.second);
        ASSERT_TRUE(p.wait_until([&] { return folder.exists("screen.txt") && row_is(p, 0, notice); }))
            << size.first << " x " << size.second << ": " << p.row(0);
        for (int y = 1; y < size.first; y++)
            EXPECT_EQ(p.alternate_row(y).find_first_not_of(' '), std::string::npos) << "row " << y;
        EXPECT_FALSE(p.drew_outside());

        p.resize(40, 100);
        ASSERT_TRUE(p.wait_until([&] { return row_is(p, 33, "bottom row"); }));
        quit_with_escape(p);
        ASSERT_EQ(p.wait_exit(), 0);
        EXPECT_EQ(alternate_screen(p), shown_rows(folder.read("screen.txt")));
        EXPECT_FALSE(p.drew_outside());
    }
}

// Keys typed faster than the program's passes: each is one press of its button, in order.
TEST(TermBackend, EveryKeyOfABurstIsOnePressInOrder)
{
    TempFolder folder;
    PtyProgram p(probe_args(folder), no_display, 40, 100);
    ASSERT_TRUE(p.wait_until([&] { return row_is(p, 0, "buttons 0000"); })) << p.output();
    std::string downs;
    for (int i = 0; i < 10; i++)
        downs += "\x1b[B";
    p.send(downs + "abxy\x1b[A");
    ASSERT_TRUE(p.wait_until([&] { return p.row(1).find(" presses 15 ") != std::string::npos && row_is(p, 0, "buttons 0000"); }))
        << p.row(1);
    std::string log = folder.read("buttons.log");
    std::string expected = "start 0000\n";
    for (int i = 0; i < 10; i++)
        expected += "0040\n0000\n";
    expected += "8000\n0000\n1000\n0000\n4000\n0000\n2000\n0000\n0010\n0000\n";
    EXPECT_EQ(expected, log);
    p.send("\x03");
    ASSERT_EQ(p.wait_exit(), 0);
}

// Escape asks below the screen, never over it; any other key goes on and is no button; a second
// Escape quits. A narrow terminal breaks the question after its first sentence.
TEST(TermBackend, EscapeAsksBelowTheScreenAndASecondEscapeQuits)
{
    TempFolder folder;
    PtyProgram p(probe_args(folder), no_display, 40, 100);
    ASSERT_TRUE(p.wait_until([&] { return folder.exists("screen.txt") && row_is(p, 33, "bottom row"); })) << p.output();
    std::vector<std::string> before = alternate_screen(p);
    p.send("\x1b");
    ASSERT_TRUE(p.wait_until([&] { return row_is(p, 34, quit_question); })) << p.row(34);
    EXPECT_EQ(alternate_screen(p), before) << "the question is never over the screen";
    p.send("a");
    ASSERT_TRUE(p.wait_until([&] { return !row_is(p, 34, "Quit?"); })) << p.row(34);
    p.send("b");  // a key after the answer is a button again
    ASSERT_TRUE(p.wait_until([&] { return p.row(1).find("last 1000 held") == 0; })) << p.row(1);
    EXPECT_NE(p.row(1).find(" presses 1 "), std::string::npos) << "the answer was no press: " << p.row(1);
    EXPECT_TRUE(p.in_alternate_screen());

    p.resize(36, 70);
    ASSERT_TRUE(p.wait_until([&] { return row_is(p, 33, "bottom row"); }));
    p.send("\x1b");
    ASSERT_TRUE(p.wait_until([&] {
        return row_is(p, 34, "Quit? Answers not saved are lost.") && row_is(p, 35, "Escape again to quit, any other key to go on");
    })) << p.row(34) << " / " << p.row(35);
    p.send("\x1b");
    ASSERT_EQ(p.wait_exit(), 0);
    expect_terminal_restored(p);
    EXPECT_EQ(alternate_screen(p), shown_rows(folder.read("end.txt")));
    EXPECT_FALSE(p.drew_outside());
}

// Below the screen, where the terminal has room for all of it, the program's own compact legend: the
// tester's says which keys its hint row's Ltrig, Rtrig and Start are.
TEST(TermBackend, CompactLegendBelowTheScreenWhereThereIsRoom)
{
    TempFolder folder;
    std::string demo = folder.file("demo");
    ASSERT_EQ(system((program_path("make_demo") + " earbench " + demo + " >/dev/null").c_str()), 0);
    PtyProgram p({program_path("earbench"), "--backend", "term", demo}, no_display, 40, 100);
    auto below = [&] {
        std::string text;
        for (int y = 34; y < 40; y++) {  // one text, as a phrase may be broken over two lines
            std::string row = p.row(y);
            text += row.substr(0, row.find_last_not_of(' ') + 1) + " ";
        }
        return text;
    };
    ASSERT_TRUE(p.wait_until([&] { return row_is(p, 31, "  Ltrig:") && below().find("Esc asks to quit") != std::string::npos; }))
        << below();
    for (const char *words : {"Ltrig is the L key", "Rtrig the R key", "Start is Enter", "10-50 is 1.0-5.0"})
        EXPECT_NE(below().find(words), std::string::npos) << words << " in\n" << below();

    p.resize(35, 100);  // no room: the screen alone
    ASSERT_TRUE(p.wait_until([&] { return row_is(p, 31, "  Ltrig:") && p.row(34).find_first_not_of(' ') == std::string::npos; }))
        << p.row(34);
    quit_with_escape(p);
    ASSERT_EQ(p.wait_exit(), 0);

    TempFolder other;  // a program that gives no legend: the keys alone
    PtyProgram q(probe_args(other), no_display, 40, 100);
    ASSERT_TRUE(q.wait_until([&] { return q.row(34).find("Keys: Square A, Triangle B") == 0; })) << q.row(34);
    q.send("\x03");
    ASSERT_EQ(q.wait_exit(), 0);
}

// May a process of ours take real-time priority here?
bool real_time_allowed()
{
    pid_t pid = fork();
    if (pid == 0) {
        sched_param param{};
        param.sched_priority = 1;
        _exit(sched_setscheduler(0, SCHED_RR, &param) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int count(const std::string &text, const std::string &part)
{
    int n = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size())
        n++;
    return n;
}

// The main loop runs at real-time priority below the sound's threads where the system allows it;
// where it does not, one line on standard error says so and the program runs on.
TEST(TermBackend, MainLoopAtRealTimePriorityWhereAllowed)
{
    const std::string refused = "no real-time priority here";
    bool allowed = real_time_allowed();
    {
        TempFolder folder;
        PtyProgram p(probe_args(folder), no_display, 40, 100);
        ASSERT_TRUE(p.wait_until([&] { return row_is(p, 0, "buttons 0000"); })) << p.output();
        if (allowed) {
            EXPECT_EQ(sched_getscheduler(p.pid()), SCHED_RR);
            sched_param param{};
            ASSERT_EQ(sched_getparam(p.pid(), &param), 0);
            EXPECT_EQ(param.sched_priority, 100 - 32) << "the handheld's main thread, below the feeders' 100 - 18";
            EXPECT_EQ(count(p.output(), refused), 0);
        } else {
            EXPECT_EQ(count(p.output(), refused), 1) << p.output();
        }
        p.send("\x03");
        ASSERT_EQ(p.wait_exit(), 0);
    }
    if (!allowed || system("command -v setpriv >/dev/null") != 0)
        return;
    TempFolder folder;  // the right taken away: one line, and the program runs on
    std::vector<std::string> args = probe_args(folder);
    args.insert(args.begin(), {"/usr/bin/setpriv", "--bounding-set=-sys_nice"});
    PtyProgram p(args, no_display, 40, 100);
    ASSERT_TRUE(p.wait_until([&] { return row_is(p, 0, "buttons 0000"); })) << p.output();
    EXPECT_EQ(sched_getscheduler(p.pid()), SCHED_OTHER);
    p.send("a");
    ASSERT_TRUE(p.wait_until([&] { return p.row(1).find("last 8000") == 0; })) << p.row(1);
    p.send("\x03");
    ASSERT_EQ(p.wait_exit(), 0);
    EXPECT_EQ(count(p.output(), refused), 1) << p.output();
}

TEST(TermBackend, IsTheDefaultOnATerminalWithoutADisplay)
{
    TempFolder folder;
    PtyProgram p(probe_args(folder, ""), no_display, 40, 100);
    ASSERT_TRUE(p.wait_until([&] { return row_is(p, 0, "buttons 0000"); })) << p.output();
    EXPECT_TRUE(p.in_alternate_screen());
    quit_with_escape(p);
    EXPECT_EQ(p.wait_exit(), 0);
}

TEST(TermBackend, PlaysTheMixOnTheSoundDevice)
{
    TempFolder folder;
    std::vector<std::string> env = no_display;
    env.back() = "SDL_AUDIODRIVER=disk";  // SDL writes what the device would play to a file
    env.push_back("SDL_DISKAUDIOFILE=" + folder.file("device.raw"));
    PtyProgram p(probe_args(folder), env, 40, 100);
    ASSERT_TRUE(p.wait_until([&] {
        FILE *f = fopen(folder.file("device.raw").c_str(), "rb");
        long size = 0;
        if (f && fseek(f, 0, SEEK_END) == 0)
            size = ftell(f);
        if (f)
            fclose(f);
        return size >= 4 * 4096;
    }));
    quit_with_escape(p);
    ASSERT_EQ(p.wait_exit(), 0);
    std::string device = folder.read("device.raw");
    ASSERT_EQ(device.size() % 4, 0u);
    expect_probe_sound(device);
}

// Without a sound card the sound libraries' own complaints stay away; one line says the sound is
// off, and the program runs on.
TEST(TermBackend, NoSoundDeviceIsOneLine)
{
    if (access("/dev/snd", F_OK) == 0)
        GTEST_SKIP() << "this machine has a sound card";
    TempFolder folder;
    std::vector<std::string> env = no_display;
    env.back() = "SDL_AUDIODRIVER=alsa";
    PtyProgram p(probe_args(folder), env, 40, 100);
    ASSERT_TRUE(p.wait_until([&] { return folder.exists("screen.txt") && row_is(p, 33, "bottom row"); })) << p.output();
    p.send("a");
    ASSERT_TRUE(p.wait_until([&] { return p.row(1).find("last 8000") == 0; })) << p.row(1);
    p.send("\x03");
    ASSERT_EQ(p.wait_exit(), 0);
    EXPECT_EQ(count(p.output(), "no sound device ("), 1) << p.output();
    EXPECT_EQ(count(p.output(), "): the sound is off"), 1) << p.output();
    EXPECT_EQ(count(p.output(), "ALSA lib"), 0) << p.output();
}

TEST(TermBackend, RefusesToStartWithoutATerminal)
{
    TempFolder folder;
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        int err = open(folder.file("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err, 2);
        execl(program_path("backend_probe").c_str(), "backend_probe", "--backend", "term", folder.path().c_str(),
              (char *)nullptr);
        _exit(127);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(folder.read("err.txt").find("cannot start the term backend"), std::string::npos) << folder.read("err.txt");
    EXPECT_FALSE(folder.exists("buttons.log")) << "the program's own code never ran";
}

} // namespace
