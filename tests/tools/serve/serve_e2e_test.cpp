// earbench-serve end to end: the real server process over real sockets.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"
#include "serve_support.h"

namespace {

const char *const ISOLATION[][2] = {{"cross-origin-opener-policy", "same-origin"},
                                    {"cross-origin-embedder-policy", "require-corp"},
                                    {"cross-origin-resource-policy", "same-origin"},
                                    {"x-content-type-options", "nosniff"}};

void expect_isolation(const Reply &reply, const std::string &what)
{
    for (const auto &h : ISOLATION)
        EXPECT_EQ(reply.header(h[0]), h[1]) << what;
}

class ServeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_test(folder.path(), log);
        ASSERT_NE(log, "");
    }
    TempFolder folder;
    std::string log;
};

TEST_F(ServeTest, ServesTheManifestAndExactlyTheFilesTheTesterReads)
{
    Server server(folder.path());
    ASSERT_GT(server.port(), 0) << server.out() << server.log();
    EXPECT_NE(server.out().find("is a test for earbench 2.4, \"demo\""), std::string::npos) << server.out();
    EXPECT_NE(server.out().find("Open http://127.0.0.1:" + std::to_string(server.port()) + "/"), std::string::npos);

    Reply manifest = get(server.port(), "/api/test");
    EXPECT_EQ(manifest.status, 200);
    EXPECT_EQ(manifest.header("content-type"), "application/json");
    EXPECT_EQ(manifest.header("cache-control"), "no-store");
    expect_isolation(manifest, "manifest");
    std::string expected = "{\"program\":\"earbench\",\"release\":\"2.4\",\"title\":\"demo\",\"files\":[";
    std::vector<std::string> files = {"syssound/ok.raw", "syssound/ng.raw", "syssound/perari.raw",
                                      "syssound/pi.raw", "syssound/katakata.raw", "syssound/collision.raw",
                                      "config.txt"};
    for (const char *sound : {"chord", "castanets"})
        for (const char *suffix : {"", "_lp8k", "_8bit", "_narrow"})
            files.push_back(std::string(sound) + suffix + ".raw");
    for (size_t i = 0; i < files.size(); i++)
        expected += std::string(i ? "," : "") + "{\"path\":\"" + files[i] + "\",\"url\":\"files/" + files[i] +
                    "\",\"size\":" + std::to_string(folder.read(files[i]).size()) + "}";
    EXPECT_EQ(manifest.body, expected + "]}");

    for (const std::string &file : files) {
        Reply plain = get(server.port(), "/files/" + file);
        EXPECT_EQ(plain.status, 200) << file;
        EXPECT_EQ(plain.header("content-encoding"), "") << file;
        EXPECT_TRUE(plain.body == folder.read(file)) << file;
        expect_isolation(plain, file);
        Reply packed = get(server.port(), "/files/" + file, {"Accept-Encoding: gzip, deflate, br"});
        EXPECT_EQ(packed.status, 200) << file;
        std::string bytes = packed.header("content-encoding") == "gzip" ? gunzip(packed.body) : packed.body;
        EXPECT_TRUE(bytes == folder.read(file)) << file;
    }
    // The clips travel compressed.
    Reply clip = get(server.port(), "/files/chord.raw", {"Accept-Encoding: gzip"});
    EXPECT_EQ(clip.header("content-encoding"), "gzip");
    EXPECT_LT(clip.body.size(), folder.read("chord.raw").size());
    // q=0 refuses a coding.
    EXPECT_EQ(get(server.port(), "/files/chord.raw", {"Accept-Encoding: gzip;q=0"}).header("content-encoding"), "");
}

TEST_F(ServeTest, ServesThePageFromItsAssets)
{
    TempFolder assets;
    assets.write("index.html", "<!doctype html><title>earbench</title>");
    assets.write("earbench.js", "console.log(1)");
    assets.write("earbench.wasm", std::string("\0asm\1\0\0\0", 8));
    Server server(folder.path(), {"--assets", assets.path()});
    struct Case {
        const char *target, *type, *file;
    } cases[] = {{"/", "text/html; charset=utf-8", "index.html"},
                 {"/app/earbench.js", "text/javascript", "earbench.js"},
                 {"/app/earbench.wasm", "application/wasm", "earbench.wasm"}};
    for (const Case &c : cases) {
        Reply r = get(server.port(), c.target);
        EXPECT_EQ(r.status, 200) << c.target;
        EXPECT_EQ(r.header("content-type"), c.type) << c.target;
        EXPECT_TRUE(r.body == assets.read(c.file)) << c.target;
        expect_isolation(r, c.target);
    }
}

TEST_F(ServeTest, StoresLogsUnderTheTestersNameRuleAndTheReportReadsThem)
{
    Server server(folder.path());
    std::string first = upload_id(), second = upload_id();
    Reply stored = post_log(server.port(), log, first, {"X-Log-Name: demo_chord_log1.txt"});
    EXPECT_EQ(stored.status, 201) << server.log();
    EXPECT_EQ(stored.body, "{\"stored\":\"demo_chord_log1.txt\"}");
    expect_isolation(stored, "stored");
    EXPECT_TRUE(folder.read("demo_chord_log1.txt") == log);

    // A retry of the same upload answers with the same name and stores nothing new.
    auto before = snapshot(folder.path());
    Reply retry = post_log(server.port(), log, first);
    EXPECT_EQ(retry.status, 200);
    EXPECT_EQ(retry.body, "{\"stored\":\"demo_chord_log1.txt\"}");
    EXPECT_TRUE(snapshot(folder.path()) == before);

    // A second listener's log takes the next number; a free lower number is taken first.
    EXPECT_EQ(post_log(server.port(), log, second).body, "{\"stored\":\"demo_chord_log2.txt\"}");
    unlink(folder.file("demo_chord_log1.txt").c_str());
    EXPECT_EQ(post_log(server.port(), log, upload_id()).body, "{\"stored\":\"demo_chord_log1.txt\"}");
    EXPECT_NE(server.log().find("127.0.0.1: stored demo_chord_log2.txt"), std::string::npos) << server.log();

    // The retry is known after a restart too.
    server.stop();
    Server again(folder.path());
    EXPECT_EQ(post_log(again.port(), log, second).body, "{\"stored\":\"demo_chord_log2.txt\"}");
    EXPECT_FALSE(folder.exists("demo_chord_log3.txt"));

    std::string out = folder.file("report.txt");
    std::string command = "'" + program_path("earbench-report") + "' '" + folder.path() + "' > '" + out + "' 2>&1";
    EXPECT_EQ(system(command.c_str()), 0) << folder.read("report.txt");
    EXPECT_NE(folder.read("report.txt").find("demo_chord_log2.txt"), std::string::npos) << folder.read("report.txt");
}

TEST_F(ServeTest, StopsCleanlyOnInterruptAndTerminate)
{
    for (int signal_number : {SIGINT, SIGTERM}) {
        Server server(folder.path());
        ASSERT_EQ(post_log(server.port(), log, upload_id()).status, 201);
        EXPECT_EQ(server.stop(signal_number), 0) << signal_number;
        EXPECT_NE(server.log().find("stopping"), std::string::npos);
    }
    for (const auto &f : snapshot(folder.path()))
        EXPECT_EQ(f.first.find("upload-"), std::string::npos) << f.first;  // no temporary file left
}

} // namespace
