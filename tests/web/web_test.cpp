// The page in a real browser: Debian's Chromium, headless, driven by the node scripts beside this
// file, against earbench-serve on 127.0.0.1, with the programs built as WebAssembly (build/web).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "file_list.h"
#include "fixture.h"
#include "listener_records.h"
#include "pairtrial_support.h"

namespace {

// Runs a shell command; its standard output, or "" when it fails.
std::string capture(const std::string &command)
{
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return "";
    std::string out;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;)
        out.append(buffer, n);
    int status = pclose(p);
    EXPECT_EQ(0, status) << command << "\n" << out;
    return status == 0 ? out : "";
}

// Runs a node script of this folder with its arguments (no quotes in them).
std::string run_script(const std::string &script, const std::vector<std::string> &args)
{
    std::string command = std::string("TZ=UTC " NODE_PROGRAM " ") + WEB_TEST_DIR "/" + script;
    for (const std::string &a : args)
        command += " '" + a + "'";
    return capture(command);
}

// The lines of text that start with word, without it.
std::vector<std::string> lines_of(const std::string &text, const std::string &word)
{
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, word.size() + 1, word + " ") == 0)
            found.push_back(line.substr(word.size() + 1));
    return found;
}

// FNV-1a over the bytes, as the page's worklet sums what it takes.
unsigned fnv1a(const std::string &bytes)
{
    unsigned h = 0x811c9dc5u;
    for (unsigned char c : bytes)
        h = (h ^ c) * 0x01000193u;
    return h;
}

const std::string SERVE = EARBENCH_BIN_DIR "/earbench-serve";

// A scripted session of a program, played in the page by keys or gamepad buttons at fixed frames in
// virtual time, against the same script run headless on the PC: the same screen, audio and logs,
// byte for byte.
struct Session {
    const char *name;
    const char *program;       // in build/bin
    const char *serve_option;  // "-" for none
    const char *input;         // "keys" or "pad"
    std::string script;
    long long clock;
    long frames;               // passes before the exit request
    void (*write_folder)(const TempFolder &folder);
    std::vector<std::string> logs;  // the log files the session saves
    std::string link = "";          // "MBITS LATENCY_MS": the page's link slowed from the start
};

// The worked example's test with clips of noise, which no compression makes smaller.
void write_noisy_worked_example(const TempFolder &folder)
{
    eb::write_worked_example_test(folder);
    unsigned seed = 1;
    for (const char *suffix : {"_o", "_1", "_2"}) {
        std::string noise(4 * eb::SOUND_FRAMES, 0);
        for (char &c : noise)
            c = (char)((seed = seed * 1103515245 + 12345) >> 16);
        folder.write(std::string("castanets") + suffix + ".raw", noise);
    }
}

// The worked example with the page's link slower than the clips play: the program starts before
// the clips are in, its reads wait for them, and it hears the same bytes at the same passes.
Session on_a_slow_link(Session s)
{
    s.name = "Release24WorkedExampleOnASlowLink";
    s.write_folder = write_noisy_worked_example;
    s.link = "0.5 40";
    return s;
}

// The worked example of the result log, in each release.
Session worked_example(const char *name, const char *program, const char *option, eb::DrawRule rule)
{
    eb::WorkedExample w = eb::worked_example(rule);
    return {name, program, option, "keys", w.script.text(), w.clock, w.script.end() + 2, eb::write_worked_example_test,
            {"demo_castanets_log1.txt"}};
}

// pairtrial's first block answered on Y, from a gamepad.
Session pairtrial_block()
{
    std::string script;
    for (int k = 0; k < 20; k++)
        script += press(10 + 4 * k, "circle") + press(12 + 4 * k, "r");
    return {"PairtrialBlockFromAGamepad", "pairtrial", "-", "pad", script, 1362479467, 100,
            [](const TempFolder &f) { write_bank(f); }, {}};
}

class PageSession : public ::testing::TestWithParam<Session> {};

TEST_P(PageSession, AsTheHeadlessRun)
{
    const Session &s = GetParam();
    ASSERT_NE(0, s.clock);
    TempFolder pc, web, scratch;
    s.write_folder(pc);
    s.write_folder(web);
    scratch.write("buttons.txt", s.script);
    ::Run run;
    run.program = s.program;
    run.folder = pc.path();
    run.buttons = s.script;
    run.clock = s.clock;
    run.frames = s.frames;
    RunResult r = run_program(run);
    ASSERT_EQ(0, r.status) << r.err;

    std::vector<std::string> args = {SERVE, s.serve_option, web.path(), s.input, scratch.file("buttons.txt"),
                                     std::to_string(s.frames), std::to_string(s.clock), scratch.file("screen.txt")};
    if (!s.link.empty())
        args.push_back(s.link);
    std::string out = run_script("play_in_page.mjs", args);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(r.screen, scratch.read("screen.txt")) << "the screen at the end";
    EXPECT_EQ(std::vector<std::string>{std::to_string(r.frames()) + " " + std::to_string(fnv1a(r.audio))},
              lines_of(out, "audio"))
        << "frames and FNV-1a of the audio";
    std::vector<std::string> sent;
    for (const std::string &log : s.logs) {
        sent.push_back(log + " " + log);
        EXPECT_EQ(pc.read(log), web.read(log)) << log;
    }
    EXPECT_EQ(sent, lines_of(out, "log"));
    if (!s.link.empty()) {
        ASSERT_EQ(1u, lines_of(out, "waits").size()) << out;
        EXPECT_GT(std::stoi(lines_of(out, "waits")[0]), 0) << "no read waited: the link was not slow enough";
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, PageSession,
                         ::testing::Values(worked_example("Release24WorkedExample", "earbench", "-", eb::DrawRule::MASK),
                                           worked_example("Release23WorkedExample", "earbench-2.3", "--release 2.3",
                                                          eb::DrawRule::REMAINDER),
                                           on_a_slow_link(worked_example("", "earbench", "-", eb::DrawRule::MASK)),
                                           pairtrial_block()),
                         [](const ::testing::TestParamInfo<Session> &info) { return std::string(info.param.name); });

// Two listeners in real time, in each browser: a press switches the sound at the worklet, and each
// saved log comes home under the next free number, the second's after the server was down when it
// was saved; earbench-report then reads both. Firefox plays into a sound server the test starts.
class RealTime : public ::testing::TestWithParam<const char *> {};

TEST_P(RealTime, ListenersSendTheirLogsHome)
{
    if (std::string(GetParam()) == "firefox" && (!*FIREFOX_PROGRAM || !*PULSEAUDIO_PROGRAM))
        GTEST_SKIP() << "no firefox-esr, pulseaudio or node with WebSocket (see the build's configure lines)";
    TempFolder folder;
    eb::TestDef t;
    t.sounds = {"castanets"};
    eb::write_test(folder, t);
    std::string out = run_script("listen_in_page.mjs", {SERVE, folder.path(), GetParam()});
    ASSERT_EQ(1u, lines_of(out, "heard").size()) << out;
    int a = 0, b = 0, again = 0;
    ASSERT_EQ(3, sscanf(lines_of(out, "heard")[0].c_str(), "%d %d %d", &a, &b, &again));
    EXPECT_EQ(eb::clip_id(0, 0), a) << "A: the original";
    EXPECT_TRUE(b == eb::clip_id(0, 1) || b == eb::clip_id(0, 2)) << "B: a candidate, not " << b;
    EXPECT_EQ(eb::clip_id(0, 0), again);
    EXPECT_EQ(std::vector<std::string>{"demo_castanets_log1.txt"}, lines_of(out, "kept"));
    EXPECT_EQ((std::vector<std::string>{"demo_castanets_log1.txt demo_castanets_log1.txt",
                                        "demo_castanets_log1.txt demo_castanets_log2.txt"}),
              lines_of(out, "log"));
    for (const char *log : {"demo_castanets_log1.txt", "demo_castanets_log2.txt"})
        EXPECT_EQ("earbench v2.4\r\n", folder.read(log).substr(0, 15)) << log;
    // Both pages ran in one browser, which keeps one listener id: the report counts one listener
    // who took the sound twice, and their last log.
    std::string text = capture(EARBENCH_BIN_DIR "/earbench-report " + folder.path());
    EXPECT_NE(std::string::npos, text.find("Listeners: 1 known by the folder's records")) << text;
    EXPECT_NE(std::string::npos, text.find("Summary of 1 log")) << text;
}

INSTANTIATE_TEST_SUITE_P(Browsers, RealTime, ::testing::Values("chromium", "firefox"),
                         [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

// The page loads a sound at a time, in the order the listener reaches them: started, with nothing
// played yet, it loads the cues, the first sound and the next one, and not the others.
TEST(WebPage, SoundsLoadInTheOrderTheListenerReachesThem)
{
    TempFolder folder;
    eb::TestDef t;
    t.sounds = {"castanets", "chord", "bell", "voice"};
    eb::write_test(folder, t);
    std::string out = run_script("load_order.mjs", {SERVE, folder.path()});
    EXPECT_EQ(std::vector<std::string>{"0 1 2"}, lines_of(out, "requested")) << out;
    ASSERT_EQ(1u, lines_of(out, "stored").size()) << out;
}

// Listeners who know nothing but the page, in each browser: opened over plain http under another
// machine's name it says why it cannot run and what to do; over https with the server's own
// certificate, gone through the browser's warning as a listener does, it is isolated, and a listener
// who follows the page's steps word by word, pressing the keys they name, sends a log home in
// release 2.4 (the page shows which sounds have one, after coming back too, and says when all have).
// In Chromium also in 2.3, and a block answered in pairtrial.
class Steps : public ::testing::TestWithParam<const char *> {};

TEST_P(Steps, ListenersFollowThePagesSteps)
{
    const std::string browser = GetParam();
    if (browser == "firefox" && (!*FIREFOX_PROGRAM || !*PULSEAUDIO_PROGRAM))
        GTEST_SKIP() << "no firefox-esr, pulseaudio or node with WebSocket (see the build's configure lines)";
    TempFolder t24, t23, pair, scratch;
    eb::TestDef t;
    t.sounds = {"castanets"};
    eb::write_test(t23, t);
    t.sounds = {"castanets", "chord"};
    eb::write_test(t24, t);
    write_bank(pair);
    std::string out =
        run_script("follow_steps.mjs", {SERVE, scratch.file("cert.pem"), t24.path(), t23.path(), pair.path(), browser});

    std::vector<std::string> blocked = lines_of(out, "blocked");
    ASSERT_EQ(1u, blocked.size()) << out;
    for (const char *words : {"plain http from another machine", "secure", "https://", "Listener:", "Organiser:"})
        EXPECT_NE(std::string::npos, blocked[0].find(words)) << words << " in " << blocked[0];
    EXPECT_EQ(std::string::npos, blocked[0].find("needs earbench-serve"));
    if (browser == "chromium") {
        std::vector<std::string> old = lines_of(out, "old");
        ASSERT_EQ(1u, old.size()) << out;
        for (const char *words : {"too old", "AudioWorklet", "Listener:", "current"})
            EXPECT_NE(std::string::npos, old[0].find(words)) << words << " in " << old[0];
    }

    EXPECT_EQ(std::vector<std::string>{"true true"}, lines_of(out, "https")) << "secure and isolated";
    // Coming back: Chromium takes nothing from its cache for a site whose certificate a listener
    // accepted, not even what never changes, where Firefox does (docs/web.md); over a trusted
    // certificate both do. Each file is fetched once all the same.
    std::vector<std::string> cached = lines_of(out, "cached");
    EXPECT_NE(cached.end(), std::find(cached.begin(), cached.end(),
                                      std::string("segment ") + (browser == "chromium" ? "NO" : "YES")))
        << out;
    for (size_t i = 0; i < cached.size(); i++)
        for (size_t j = i + 1; j < cached.size(); j++)
            EXPECT_NE(cached[i].substr(0, cached[i].find(' ')), cached[j].substr(0, cached[j].find(' ')));

    std::vector<std::string> logs = {"2.4 demo_castanets_log1.txt demo_castanets_log1.txt",
                                     "2.4 demo_chord_log1.txt demo_chord_log1.txt"};
    if (browser == "chromium")
        logs.push_back("2.3 demo_castanets_log1.txt demo_castanets_log1.txt");
    EXPECT_EQ(logs, lines_of(out, "log"));
    // The sounds with a log at the organiser, also after coming back; finished once both have one.
    EXPECT_EQ((std::vector<std::string>{"saved no castanets=yes chord=no", "reloaded no castanets=yes chord=no",
                                        "all yes castanets=yes chord=yes"}),
              lines_of(out, "sounds"));
    EXPECT_EQ("earbench v2.4\r\n", t24.read("demo_castanets_log1.txt").substr(0, 15));
    if (browser != "chromium")
        return;
    EXPECT_EQ("earbench v2.3\r\n", t23.read("demo_castanets_log1.txt").substr(0, 15));
    std::vector<std::string> table = lines_of(out, "table");
    ASSERT_EQ(1u, table.size()) << out;
    EXPECT_EQ("/20*", table[0].substr(table[0].find(' ') + 3, 4)) << "a block of twenty answers: " << table[0];
}

INSTANTIATE_TEST_SUITE_P(Browsers, Steps, ::testing::Values("chromium", "firefox"),
                         [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

// Keys in real time: the program's keys and steps are on the page before Start; pressed right after Start, before the program reads keys, they wait and are
// taken in order once it does, and only then does the page say "Running."; an arrow held with the
// system's repeat gives a press at a time, none piled up behind; the on-screen buttons are
// finger-sized and one touch is one press; Escape asks before quitting, as in the window.
TEST(WebPage, KeysAtTheStartHeldAndTouched)
{
    TempFolder folder;
    eb::TestDef t;
    t.sounds = {"castanets"};
    eb::write_test(folder, t);
    std::string out = run_script("keys_in_page.mjs", {SERVE, folder.path()});

    // The program's keys, steps and buttons are there before Start, from the texts made at build time.
    std::vector<std::string> before = lines_of(out, "before");
    ASSERT_EQ(1u, before.size()) << out;
    int legend_keys = 0, step_keys = 0, on_screen = 0;
    ASSERT_EQ(3, sscanf(before[0].c_str(), "%d %d %d", &legend_keys, &step_keys, &on_screen)) << before[0];
    EXPECT_GE(legend_keys, 10);
    EXPECT_GE(step_keys, 15);
    EXPECT_EQ(13, on_screen);
    EXPECT_NE(std::string::npos, before[0].find(" false")) << "before the program started: " << before[0];

    std::vector<std::string> early = lines_of(out, "early");
    ASSERT_EQ(1u, early.size()) << out;
    EXPECT_EQ(0u, early[0].find("false ")) << "pressed before keys worked: " << early[0];
    EXPECT_EQ(std::string::npos, early[0].find("Running")) << early[0];
    int heard = atoi(early[0].substr(early[0].rfind(' ') + 1).c_str());
    EXPECT_TRUE(heard == eb::clip_id(0, 1) || heard == eb::clip_id(0, 2)) << "Right, then B: the candidate, not " << heard;
    EXPECT_EQ(std::vector<std::string>{"\"Running.\""}, lines_of(out, "running"));

    // The program runs before Start but takes no key: B pressed then is neither given nor heard.
    std::vector<std::string> before_start = lines_of(out, "waiting");
    ASSERT_EQ(1u, before_start.size()) << out;
    EXPECT_EQ(0u, before_start[0].find("\"Ready: click Start.\" 0 [")) << before_start[0];
    for (int id : {eb::clip_id(0, 0), eb::clip_id(0, 1), eb::clip_id(0, 2)})
        EXPECT_EQ(std::string::npos, before_start[0].find(std::to_string(id))) << before_start[0];
    EXPECT_EQ(std::vector<std::string>{"\"Running.\""}, lines_of(out, "started")) << "keys worked before Start";

    std::vector<std::string> held = lines_of(out, "held");
    ASSERT_EQ(1u, held.size()) << out;
    int repeats = 0, presses = 0, waiting = -1;
    ASSERT_EQ(3, sscanf(held[0].c_str(), "%d %d %d", &repeats, &presses, &waiting));
    EXPECT_GE(presses, 1);
    EXPECT_LT(presses, repeats / 2) << "repeats dropped while a press waits";
    EXPECT_EQ(0, waiting) << "nothing left to come after the key is let go";

    std::vector<std::string> buttons = lines_of(out, "button");
    EXPECT_EQ(13u, buttons.size()) << "every key but F1";
    for (const std::string &b : buttons) {
        int width = 0, height = 0;
        ASSERT_EQ(2, sscanf(b.c_str() + b.find(' '), "%d %d", &width, &height)) << b;
        EXPECT_GE(width, 44) << b;
        EXPECT_GE(height, 44) << b;
    }
    std::vector<std::string> phone = lines_of(out, "phone");
    ASSERT_EQ(1u, phone.size()) << out;
    int page_width = 0, screen_right = 0, buttons_right = 0;
    ASSERT_EQ(3, sscanf(phone[0].c_str(), "%d %d %d", &page_width, &screen_right, &buttons_right));
    EXPECT_EQ(390, page_width) << "nothing to scroll sideways on a phone";
    EXPECT_LE(screen_right, 390);
    EXPECT_LE(buttons_right, 390);
    EXPECT_EQ(std::vector<std::string>{"1 " + std::to_string(eb::clip_id(0, 0))}, lines_of(out, "touch"))
        << "one touch of A: one press, the original heard";
    EXPECT_EQ(std::vector<std::string>{"Quit? Answers not saved are lost. Escape again to quit, any other key to go on"},
              lines_of(out, "asked"));
    std::vector<std::string> quit = lines_of(out, "quit");
    ASSERT_EQ(1u, quit.size()) << out;
    EXPECT_EQ(0u, quit[0].find("The program has ended.")) << quit[0];
}

// A listener whose browser has no sound device (Firefox with no sound server): the program runs,
// and the page says that there is no sound and what to do, rather than staying silent.
TEST(WebPage, NoSoundDeviceIsSaid)
{
    if (!*FIREFOX_PROGRAM)
        GTEST_SKIP() << "no firefox-esr or node with WebSocket (see the build's configure lines)";
    TempFolder folder;
    eb::TestDef t;
    t.sounds = {"castanets"};
    eb::write_test(folder, t);
    std::string out = run_script("no_sound.mjs", {SERVE, folder.path()});
    EXPECT_EQ(std::vector<std::string>{"Running."}, lines_of(out, "running"));
    std::vector<std::string> sound = lines_of(out, "sound");
    ASSERT_EQ(1u, sound.size()) << out;
    for (const char *words : {"No sound", "sound device", "reload"})
        EXPECT_NE(std::string::npos, sound[0].find(words)) << words << " in " << sound[0];
}

} // namespace

namespace {

// The folder's files as a prepared folder lists them in SHA256SUMS, written there.
std::vector<tool_common::ListedFile> list_folder(const TempFolder &folder)
{
    std::vector<tool_common::ListedFile> files;
    std::vector<std::string> pending = {""};
    while (!pending.empty()) {
        std::string dir = pending.back();
        pending.pop_back();
        for (const std::string &name : folder.list(dir.empty() ? "." : dir)) {
            std::string path = dir.empty() ? name : dir + "/" + name;
            if (folder.list(path).empty()) {
                files.push_back({path, tool_common::sha256_hex(folder.read(path))});
            } else {
                pending.push_back(path);
            }
        }
    }
    folder.write(tool_common::FILE_LIST_NAME, tool_common::file_list_text(files));
    return files;
}

// The digest that goes with a log of SOUND of the fixture's test, from the folder's list FILES.
std::string sound_digest_of(const std::vector<tool_common::ListedFile> &files, const std::string &sound)
{
    std::vector<std::string> suffixes;
    for (const eb::Encoder &e : eb::TestDef().encoders)
        suffixes.push_back(e.suffix);
    return tool_common::sound_digest(files, sound, suffixes);
}

bool has_line(const std::string &text, const std::string &line)
{
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l == line)
            return true;
    return false;
}

} // namespace

// A crowd test: three listeners in two browsers, the third twice. Each log's record names its
// listener by the id their browser keeps (the third's two logs one listener), the alias typed, the
// browser and its audio output, and the digest of its sound's clips as the page received them,
// which is the prepared folder's; the organiser's results page shows them as they come, with its chart;
// earbench-report counts three listeners; a clip changed on disk afterwards is caught.
TEST(Crowd, ThreeListenersInTwoBrowsers)
{
    if (!*FIREFOX_PROGRAM || !*PULSEAUDIO_PROGRAM)
        GTEST_SKIP() << "no firefox-esr, pulseaudio or node with WebSocket (see the build's configure lines)";
    TempFolder folder;
    eb::TestDef t;
    t.sounds = {"castanets"};
    eb::write_test(folder, t);
    const std::string prepared = sound_digest_of(list_folder(folder), "castanets");
    TempFolder organiser;
    std::string out = run_script("crowd_in_page.mjs", {SERVE, folder.path(), "chromium", "firefox", "--alias", "optional",
                                                       "--results-secret-file", organiser.file("secret")});

    ASSERT_EQ(1u, lines_of(out, "intro").size()) << out;
    EXPECT_NE(std::string::npos, lines_of(out, "intro")[0].find("Use headphones")) << "the default introduction";
    std::vector<std::string> ids = lines_of(out, "listener");
    ASSERT_EQ(4u, ids.size()) << out;
    EXPECT_EQ(ids[2].substr(2), ids[3].substr(2)) << "the third listener's browser kept their id";
    EXPECT_EQ(std::vector<std::string>{prepared}, lines_of(out, "digest")) << "the served files are the prepared ones";

    tool_common::RecordsRead read = tool_common::read_records(folder.path());
    ASSERT_EQ(4u, read.records.size());
    const char *aliases[] = {"Ann", "", "Bo \u00e9", "Bo \u00e9"};
    const char *browsers[] = {"Chromium ", "Chromium ", "Firefox ", "Firefox "};
    for (size_t i = 0; i < 4; i++) {
        const tool_common::ListenerRecord &r = read.records[i];
        SCOPED_TRACE(tool_common::record_line(r));
        EXPECT_EQ(ids[i].substr(2), r.listener);
        EXPECT_EQ(aliases[i], r.alias);
        EXPECT_EQ(0u, r.browser.find(browsers[i]));
        EXPECT_EQ(44100, r.sample_rate);
        if (i < 2)
            EXPECT_GE(r.output_latency, 0);
        else  // the page does not ask Firefox (docs/web.md): unknown
            EXPECT_LT(r.output_latency, 0);
        EXPECT_EQ(prepared, r.clips) << "the sound's clips as the page received them";
    }
    EXPECT_EQ((std::vector<std::string>{"1 Listeners so far: 1 (by the id each browser keeps), 1 logs with records.",
                                        "2 Listeners so far: 2 (by the id each browser keeps), 2 logs with records.",
                                        "3 Listeners so far: 3 (by the id each browser keeps), 4 logs with records."}),
              lines_of(out, "results"))
        << "the organiser's results page while the listeners work";
    ASSERT_EQ(1u, lines_of(out, "chart").size());
    EXPECT_GT(std::stoi(lines_of(out, "chart")[0]), 0) << "the results page's chart is drawn";
    std::string report = capture(EARBENCH_BIN_DIR "/earbench-report " + folder.path());
    EXPECT_NE(std::string::npos, report.find("Listeners: 3 known by the folder's records")) << report;
    EXPECT_EQ(std::string::npos, report.find("came from clips other than")) << report;

    std::string clip = folder.read("castanets_1.raw");
    clip[100] ^= 1;
    folder.write("castanets_1.raw", clip);
    std::string check = capture("timeout 20 " + SERVE + " " + folder.path() + " 2>&1; echo status $?");
    EXPECT_NE(std::string::npos, check.find("castanets_1.raw")) << check;
    EXPECT_EQ(std::vector<std::string>{"2"}, lines_of(check, "status")) << "a folder whose clips changed is refused";
}

// Each log carries the digest of its own sound's clips as the page received them. The first
// sound's log, saved while that sound's last segment is still on its way and the last sound is not
// loaded at all, waits for its sound and reads as the prepared clips. A clip of the second sound,
// changed on disk before the start and served all the same (--serve-changed, as a stale copy would
// be), makes the report say that sound's log came from other clips; once the folder is prepared
// again with the first sound's original changed, the first log is the one from other clips.
TEST(Crowd, EachLogCarriesItsSoundsDigest)
{
    TempFolder folder;
    eb::TestDef t;
    t.sounds = {"castanets", "bells", "organ"};
    eb::write_test(folder, t);
    std::vector<tool_common::ListedFile> served = list_folder(folder);
    const std::string castanets = sound_digest_of(served, "castanets"), bells_prepared = sound_digest_of(served, "bells");
    std::string clip = folder.read("bells_1.raw");
    clip[100] ^= 1;
    folder.write("bells_1.raw", clip);
    for (tool_common::ListedFile &f : served)
        if (f.name == "bells_1.raw")
            f.sha256 = tool_common::sha256_hex(clip);
    const std::string bells_served = sound_digest_of(served, "bells");
    ASSERT_NE(bells_prepared, bells_served);

    std::string out = run_script("digest_in_page.mjs", {SERVE, folder.path(), "--serve-changed"});
    EXPECT_EQ(std::vector<std::string>{"holding null"}, lines_of(out, "held")) << "a log waits for its sound\n" << out;
    EXPECT_EQ(std::vector<std::string>{"0 1 2"}, lines_of(out, "requested")) << "the cues, the first sound and the next";
    EXPECT_EQ((std::vector<std::string>{"demo_castanets_log1.txt demo_castanets_log1.txt " + castanets,
                                        "demo_bells_log1.txt demo_bells_log1.txt " + bells_served}),
              lines_of(out, "log"))
        << out;
    tool_common::RecordsRead read = tool_common::read_records(folder.path());
    ASSERT_EQ(2u, read.records.size());
    EXPECT_EQ(castanets, read.records[0].clips);
    EXPECT_EQ(bells_served, read.records[1].clips);
    const std::string listener = read.records[0].listener;

    const std::string other_clips = "  Clips: 1 log came from clips other than those the folder's SHA256SUMS lists (a "
                                    "stale cache, or clips changed since):";
    const std::string castanets_line = "    " + folder.path() + "/demo_castanets_log1.txt (" + listener + ")",
                      bells_line = "    " + folder.path() + "/demo_bells_log1.txt (" + listener + ")";
    std::string report = capture(EARBENCH_BIN_DIR "/earbench-report " + folder.path());
    EXPECT_TRUE(has_line(report, other_clips)) << report;
    EXPECT_TRUE(has_line(report, bells_line)) << report;
    EXPECT_FALSE(has_line(report, castanets_line)) << report;

    clip = folder.read("castanets_o.raw");
    clip[100] ^= 1;
    folder.write("castanets_o.raw", clip);
    list_folder(folder);
    report = capture(EARBENCH_BIN_DIR "/earbench-report " + folder.path());
    EXPECT_TRUE(has_line(report, other_clips)) << report;
    EXPECT_TRUE(has_line(report, castanets_line)) << report;
    EXPECT_FALSE(has_line(report, bells_line)) << report;
}

// Past one machine: the test exported as a static site, served by Debian's nginx with the export's
// own server block, the page's log arriving at an earbench-serve that takes logs only, from that
// site alone.
TEST(StaticExport, NginxServesTheTestAndTheLogsArrive)
{
    if (access("/usr/sbin/nginx", X_OK) != 0)
        GTEST_SKIP() << "no /usr/sbin/nginx (Debian's nginx, tools/packages/serve.txt)";
    TempFolder folder, work;
    eb::TestDef t;
    t.sounds = {"castanets"};
    eb::write_test(folder, t);
    const std::string prepared = sound_digest_of(list_folder(folder), "castanets");
    chmod(work.path().c_str(), 0755);  // nginx's workers run as another user when the test runs as root
    std::string out = run_script("export_in_page.mjs", {SERVE, "/usr/sbin/nginx", folder.path(), work.path()});
    EXPECT_EQ((std::vector<std::string>{"cross-origin-opener-policy same-origin",
                                        "cross-origin-embedder-policy require-corp"}),
              lines_of(out, "header"));
    EXPECT_EQ(std::vector<std::string>{"demo_castanets_log1.txt demo_castanets_log1.txt"}, lines_of(out, "log")) << out;
    EXPECT_EQ(std::vector<std::string>{"403 null"}, lines_of(out, "foreign")) << "a page of another site";
    EXPECT_EQ("earbench v2.4\r\n", folder.read("demo_castanets_log1.txt").substr(0, 15));
    tool_common::RecordsRead read = tool_common::read_records(folder.path());
    ASSERT_EQ(1u, read.records.size());
    EXPECT_EQ(prepared, read.records[0].clips) << "the clips as the page received them from nginx";
    for (const char *file : {"_headers", ".htaccess", "nginx-earbench-static.conf", "index.html", "api/test"})
        EXPECT_TRUE(work.exists(std::string("site/") + file)) << file;
}
