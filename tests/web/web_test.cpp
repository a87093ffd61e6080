// The page in a real browser: Debian's Chromium, headless, driven by the node scripts beside this
// file, against earbench-serve on 127.0.0.1, with the programs built as WebAssembly (build/web).
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"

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

// The worked example of the result log, played in the page by keys at fixed frames in virtual time,
// against the same script run headless on the PC: the same log, screen and audio, byte for byte.
TEST(WebPage, WorkedExampleInVirtualTimeAsTheHeadlessRun)
{
    eb::WorkedExample w = eb::worked_example();
    ASSERT_NE(0, w.clock);
    TempFolder pc, web, scratch;
    eb::write_worked_example_test(pc);
    eb::write_worked_example_test(web);
    ::Run run;
    run.folder = pc.path();
    run.buttons = w.script.text();
    run.clock = w.clock;
    const int frames = w.script.end() + 2;  // as the headless default: the script's last line and one more
    run.frames = frames;
    RunResult r = run_program(run);
    ASSERT_EQ(0, r.status) << r.err;

    scratch.write("buttons.txt", w.script.text());
    std::string out = run_script("play_in_page.mjs", {SERVE, web.path(), scratch.file("buttons.txt"),
                                                      std::to_string(frames), std::to_string(w.clock),
                                                      scratch.file("screen.txt")});
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(r.screen, scratch.read("screen.txt")) << "the screen at the end";
    EXPECT_EQ(std::vector<std::string>{std::to_string(r.frames()) + " " + std::to_string(fnv1a(r.audio))},
              lines_of(out, "audio"))
        << "frames and FNV-1a of the audio";
    EXPECT_EQ(std::vector<std::string>{"demo_castanets_log1.txt demo_castanets_log1.txt"}, lines_of(out, "log"));
    EXPECT_EQ(pc.read("demo_castanets_log1.txt"), web.read("demo_castanets_log1.txt"));
}

// Two listeners in real time: a press switches the sound at the worklet, and each saved log comes
// home under the next free number, which earbench-report then reads.
TEST(WebPage, ListenersInRealTimeSendTheirLogsHome)
{
    TempFolder folder;
    eb::TestDef t;
    t.sounds = {"castanets"};
    eb::write_test(folder, t);
    std::string out = run_script("listen_in_page.mjs", {SERVE, folder.path()});
    ASSERT_EQ(1u, lines_of(out, "heard").size()) << out;
    int a = 0, b = 0, again = 0;
    ASSERT_EQ(3, sscanf(lines_of(out, "heard")[0].c_str(), "%d %d %d", &a, &b, &again));
    EXPECT_EQ(eb::clip_id(0, 0), a) << "A: the original";
    EXPECT_TRUE(b == eb::clip_id(0, 1) || b == eb::clip_id(0, 2)) << "B: a candidate, not " << b;
    EXPECT_EQ(eb::clip_id(0, 0), again);
    EXPECT_EQ((std::vector<std::string>{"demo_castanets_log1.txt demo_castanets_log1.txt",
                                        "demo_castanets_log1.txt demo_castanets_log2.txt"}),
              lines_of(out, "log"));
    for (const char *log : {"demo_castanets_log1.txt", "demo_castanets_log2.txt"})
        EXPECT_EQ("earbench v2.4\r\n", folder.read(log).substr(0, 15)) << log;
    std::string text = capture(EARBENCH_BIN_DIR "/earbench-report " + folder.path());
    EXPECT_NE(std::string::npos, text.find("Summary of 2 logs")) << text;
}

} // namespace
