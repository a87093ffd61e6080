// earbench-serve end to end: the real server process over real sockets.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "file_list.h"
#include "listener_records.h"
#include "serve_support.h"

namespace {

// The four headers every answer checked here must carry, as name and value pairs, with names in
// lower case as every header lookup in these tests is.
const char *const ISOLATION[][2] = {{"cross-origin-opener-policy", "same-origin"},
                                    {"cross-origin-embedder-policy", "require-corp"},
                                    {"cross-origin-resource-policy", "same-origin"},
                                    {"x-content-type-options", "nosniff"}};

// Checks each isolation header of one reply; WHAT labels a failure with the request it came from.
void expect_isolation(const Reply &reply, const std::string &what)
{
    for (const auto &h : ISOLATION)
        EXPECT_EQ(reply.header(h[0]), h[1]) << what;
}

// Each test gets a fresh folder holding the demo test, and in log the text of a log that test
// accepts.
class ServeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_test(folder.path(), log);
        // Later tests post this log, so an empty one would leave them testing nothing.
        ASSERT_NE(log, "");
    }
    TempFolder folder;
    std::string log;
};

TEST_F(ServeTest, ServesTheManifestAndExactlyTheFilesTheTesterReads)
{
    Server server(folder.path());
    ASSERT_GT(server.port(), 0) << server.out() << server.log();
    // The server's standard output names the release and title it found, then the address to open.
    EXPECT_NE(server.out().find("is a test for earbench 2.4, \"demo\""), std::string::npos) << server.out();
    EXPECT_NE(server.out().find("Open http://127.0.0.1:" + std::to_string(server.port()) + "/"), std::string::npos);

    Reply manifest = get(server.port(), "/api/test");
    EXPECT_EQ(manifest.status, 200);
    EXPECT_EQ(manifest.header("content-type"), "application/json");
    EXPECT_EQ(manifest.header("cache-control"), "no-store");
    expect_isolation(manifest, "manifest");
    // The manifest starts with program, release and title, then the files in a fixed order: the
    // six cues, config.txt, then each sound's four forms.
    std::string expected = "{\"program\":\"earbench\",\"release\":\"2.4\",\"title\":\"demo\",\"files\":[";
    std::vector<std::string> files = {"syssound/ok.raw", "syssound/ng.raw", "syssound/perari.raw",
                                      "syssound/pi.raw", "syssound/katakata.raw", "syssound/collision.raw",
                                      "config.txt"};
    // Gives chord.raw, chord_lp8k.raw, chord_8bit.raw, chord_narrow.raw, then the same four for
    // castanets.
    for (const char *sound : {"chord", "castanets"})
        for (const char *suffix : {"", "_lp8k", "_8bit", "_narrow"})
            files.push_back(std::string(sound) + suffix + ".raw");
    // Each entry gives the path, its url under files/, and the size read from disk; a comma goes
    // before every entry but the first.
    for (size_t i = 0; i < files.size(); i++)
        expected += std::string(i ? "," : "") + "{\"path\":\"" + files[i] + "\",\"url\":\"files/" + files[i] +
                    "\",\"size\":" + std::to_string(folder.read(files[i]).size()) + "}";
    // Then how the clips travel to the page (serve_clip_forms_test.cpp).
    EXPECT_EQ(manifest.body.substr(0, expected.size() + 12), expected + "],\"groups\":[");

    // Every listed file must come byte for byte with no coding when none is asked for, and equal
    // its disk bytes after unpacking when several codings are offered.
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
    // chord.raw must really be gzipped and smaller than on disk, not merely allowed to be.
    EXPECT_EQ(clip.header("content-encoding"), "gzip");
    EXPECT_LT(clip.body.size(), folder.read("chord.raw").size());
    // A clip changed on disk goes as it now is, not as its kept gzip form.
    std::string changed = folder.read("chord.raw");
    // One bit of byte 1000 is flipped, so the size stays the same and only the content and its
    // modification time tell the change.
    changed[1000] ^= 1;
    // The pause lets the rewrite carry a later modification time than the one the kept gzip form
    // was made from.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    folder.write("chord.raw", changed);
    Reply again = get(server.port(), "/files/chord.raw", {"Accept-Encoding: gzip"});
    // The answer must hold the changed bytes, whether or not it is gzipped.
    EXPECT_TRUE((again.header("content-encoding") == "gzip" ? gunzip(again.body) : again.body) == changed);
    // q=0 refuses a coding.
    EXPECT_EQ(get(server.port(), "/files/chord.raw", {"Accept-Encoding: gzip;q=0"}).header("content-encoding"), "");
}

// A page loads its files over connections kept open, as browsers do.
TEST_F(ServeTest, AConnectionStaysOpenForTheNextRequest)
{
    TempFolder no_page;  // whether or not the build made the page, this server has none
    Server server(folder.path(), {"--assets", no_page.path()});
    // One socket carries every request below, so each answer must leave the connection open for
    // the next.
    int fd = connect_to(server.port());
    // /files/nothing is the one 404; an empty connection header means the server did not close,
    // even after the 404.
    for (const char *target : {"/api/test", "/files/config.txt", "/files/nothing", "/files/syssound/ok.raw"}) {
        std::string request = std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), (ssize_t)request.size()) << target;
        Reply r = read_reply(fd);
        EXPECT_EQ(r.status, std::string(target) == "/files/nothing" ? 404 : 200) << target;
        EXPECT_EQ(r.header("connection"), "") << target;
    }
    // A log posted on the same connection, its body sized by Content-Length so the server knows
    // where the next request starts.
    std::string request = "POST /api/logs HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Upload-Id: " + upload_id() +
                          "\r\nContent-Length: " + std::to_string(log.size()) + "\r\n\r\n" + log;
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    EXPECT_EQ(read_reply(fd).status, 201);
    request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // With an empty assets folder there is no page, so / is a 404 while the connection still
    // answers.
    EXPECT_EQ(read_reply(fd).status, 404);
    close(fd);
}

TEST_F(ServeTest, ServesThePageFromItsAssets)
{
    TempFolder assets;
    assets.write("index.html", "<!doctype html><title>earbench</title>");
    assets.write("earbench.js", "console.log(1)");
    // The wasm header holds zero bytes, so its length of 8 is given; without it the string would
    // end at the first zero.
    assets.write("earbench.wasm", std::string("\0asm\1\0\0\0", 8));
    Server server(folder.path(), {"--assets", assets.path()});
    // Each case gives the path asked for, the content type it must come with, and the asset whose
    // bytes it must hold.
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

// The page names the program its test runs, so that it loads the program from its own start.
TEST(ServeFolders, ThePageNamesTheProgramItsTestRuns)
{
    TempFolder assets, tester, pairs;
    assets.write("index.html", "<!doctype html>\n<html lang=\"en\">\n<head>\n<title>earbench</title>\n</head>\n</html>\n");
    std::string log;
    make_test(tester.path(), log);
    // The child process writes a pairtrial folder; waitpid lets it finish before any server reads
    // that folder.
    pid_t pid = fork();
    if (pid == 0)
        exec_with({program_path("make_demo"), "pairtrial", pairs.path()}, {});
    int status = 0;
    waitpid(pid, &status, 0);
    struct Case {
        const TempFolder &folder;
        std::vector<std::string> args;
        std::string program;
    } cases[] = {{tester, {}, "earbench"}, {tester, {"--release", "2.3"}, "earbench-2.3"}, {pairs, {}, "pairtrial"}};
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--assets", assets.path()});
        Server server(c.folder.path(), args);
        Reply r = get(server.port(), "/");
        EXPECT_EQ(r.status, 200) << c.program;
        // The meta line goes right after the <head> line, and every other byte of the page is
        // kept.
        EXPECT_EQ(r.body, "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta name=\"earbench-program\" content=\"" +
                              c.program + "\">\n<title>earbench</title>\n</head>\n</html>\n");
        EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8") << c.program;
        expect_isolation(r, c.program);
    }
}

TEST_F(ServeTest, StoresLogsUnderTheTestersNameRuleAndTheReportReadsThem)
{
    Server server(folder.path());
    std::string first = upload_id(), second = upload_id();
    Reply stored = post_log(server.port(), log, first);
    EXPECT_EQ(stored.status, 201) << server.log();
    // The name joins the test's title, the log's sound and the lowest free number.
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
    // Removing log1 frees number 1, so the next new upload takes 1 rather than 3.
    unlink(folder.file("demo_chord_log1.txt").c_str());
    EXPECT_EQ(post_log(server.port(), log, upload_id()).body, "{\"stored\":\"demo_chord_log1.txt\"}");
    EXPECT_NE(server.log().find("127.0.0.1: stored demo_chord_log2.txt"), std::string::npos) << server.log();

    // The retry is known after a restart too.
    server.stop();
    Server again(folder.path());
    EXPECT_EQ(post_log(again.port(), log, second).body, "{\"stored\":\"demo_chord_log2.txt\"}");
    // The retry was answered with its old name, so no third log was made.
    EXPECT_FALSE(folder.exists("demo_chord_log3.txt"));

    std::string out = folder.file("report.txt");
    // The report tool reads the same folder; the paths are quoted for the shell and its output
    // goes to report.txt.
    std::string command = "'" + program_path("earbench-report") + "' '" + folder.path() + "' > '" + out + "' 2>&1";
    EXPECT_EQ(system(command.c_str()), 0) << folder.read("report.txt");
    EXPECT_NE(folder.read("report.txt").find("demo_chord_log2.txt"), std::string::npos) << folder.read("report.txt");
}

// The page's headers go into the log's record: the alias only when the organiser asked for it, the
// address only with --record-addresses.
TEST_F(ServeTest, TheRecordHoldsWhatThePageSentAndNothingMoreUnlessAsked)
{
    // 64 hex characters, the length the digest header takes.
    const std::string digest(64, 'a');
    // Alias and browser come percent-encoded; the record must hold their decoded text, for example
    // Firefox/128.0.
    const std::vector<std::string> sent = {
        "X-Listener-Id: k3-J_9", "X-Listener-Alias: Zo%C3%AB%20B.", "X-Browser: Firefox%2F128.0",
        "X-Audio-Sample-Rate: 48000", "X-Audio-Output-Latency: 0.0213", "X-Clips-Digest: " + digest};
    // Each case gives the server options, the alias and address the record must hold, and the
    // alias setting the manifest must show, if any.
    struct Case {
        const char *name;
        std::vector<std::string> options;
        const char *alias, *address, *manifest_part;
    } cases[] = {
        {"by default", {}, "", "", nullptr},
        {"alias asked", {"--alias", "optional"}, "Zo\xc3\xab B.", "", ",\"alias\":\"optional\""},
        {"addresses kept", {"--record-addresses"}, "", "127.0.0.1", nullptr},
    };
    for (const Case &c : cases) {
        // Each case copies the fixture into a folder of its own, so it starts with no records and
        // reads back exactly one.
        TempFolder here;
        for (const auto &f : snapshot(folder.path()))
            here.write(f.first, f.second);
        Server server(here.path(), c.options);
        std::string manifest = get(server.port(), "/api/test").body;
        // The manifest has an alias field exactly when the alias option was given.
        EXPECT_EQ(manifest.find(",\"alias\":") == std::string::npos, c.manifest_part == nullptr) << c.name;
        if (c.manifest_part) {
            EXPECT_NE(manifest.find(c.manifest_part), std::string::npos) << c.name << manifest;
        }
        // The one post this case makes, so the record file must hold a single record.
        ASSERT_EQ(post_log(server.port(), log, upload_id(), sent).status, 201) << c.name << server.log();
        auto read = tool_common::read_records(here.path());
        ASSERT_EQ(read.records.size(), 1u) << c.name;
        const tool_common::ListenerRecord &r = read.records[0];
        EXPECT_EQ(r.listener, "k3-J_9") << c.name;
        EXPECT_EQ(r.alias, c.alias) << c.name;
        EXPECT_EQ(r.browser, "Firefox/128.0") << c.name;
        EXPECT_EQ(r.sample_rate, 48000) << c.name;
        EXPECT_DOUBLE_EQ(r.output_latency, 0.0213) << c.name;
        EXPECT_EQ(r.clips, digest) << c.name;
        EXPECT_EQ(r.address, c.address) << c.name;
        EXPECT_EQ(r.sound, "chord") << c.name;
        // The address must appear in listeners.jsonl only when the case keeps addresses;
        // *c.address != 0 tests for a non-empty address.
        EXPECT_EQ(here.read("listeners.jsonl").find("127.0.0.1") != std::string::npos, *c.address != 0) << c.name;
    }
}

TEST_F(ServeTest, AMalformedOrMissingFieldOfThePageIsRefused)
{
    // With the alias required, a post without one is refused.
    Server server(folder.path(), {"--alias", "required"});
    EXPECT_NE(get(server.port(), "/api/test").body.find(",\"alias\":\"required\""), std::string::npos);
    auto before = snapshot(folder.path());
    // Each case gives the headers of one post and a text its 400 body must contain; an empty text
    // marks a post that is stored.
    struct Case {
        std::vector<std::string> headers;
        const char *reason;
    } cases[] = {
        {{}, "no alias"},
        {{"X-Listener-Alias: %20"}, "no alias"},
        {{"X-Listener-Alias: a", "X-Listener-Id: a b"}, "X-Listener-Id"},
        {{"X-Listener-Alias: a", "X-Listener-Id: " + std::string(65, 'a')}, "X-Listener-Id"},
        {{"X-Listener-Alias: %zz"}, "percent-encoded"},
        {{"X-Listener-Alias: %C3"}, "alias not UTF-8"},
        {{"X-Listener-Alias: " + std::string(101, 'a')}, "alias longer than 100"},
        {{"X-Listener-Alias: a", "X-Browser: %1B%5D0%3Bx%07"}, ""},
        {{"X-Listener-Alias: a", "X-Audio-Sample-Rate: 44.1k"}, "X-Audio-Sample-Rate"},
        {{"X-Listener-Alias: a", "X-Audio-Output-Latency: -1"}, "X-Audio-Output-Latency"},
        {{"X-Listener-Alias: a", "X-Audio-Output-Latency: 1e9"}, "X-Audio-Output-Latency"},
        {{"X-Listener-Alias: a", "X-Clips-Digest: ABC"}, "X-Clips-Digest"},
    };
    for (const Case &c : cases) {
        Reply r = post_log(server.port(), log, upload_id(), c.headers);
        // The post is stored, so the folder changed; the snapshot is taken again so the next
        // refusals are compared with it.
        if (*c.reason == 0) {  // control characters in a text are kept, escaped wherever shown
            EXPECT_EQ(r.status, 201) << r.body;
            before = snapshot(folder.path());
            continue;
        }
        EXPECT_EQ(r.status, 400) << c.reason << ": " << r.body;
        EXPECT_NE(r.body.find(c.reason), std::string::npos) << r.body;
        // A refused post leaves the folder as it was.
        EXPECT_TRUE(snapshot(folder.path()) == before) << c.reason;
    }
    // After the refusals a well-formed post is still stored.
    EXPECT_EQ(post_log(server.port(), log, upload_id(), {"X-Listener-Alias: Ann"}).status, 201);
}

TEST_F(ServeTest, StopsCleanlyOnInterruptAndTerminate)
{
    // Each signal gets its own server, with one log stored before the stop.
    for (int signal_number : {SIGINT, SIGTERM}) {
        Server server(folder.path());
        ASSERT_EQ(post_log(server.port(), log, upload_id()).status, 201);
        // Exit status 0 means the signal led to an orderly stop.
        EXPECT_EQ(server.stop(signal_number), 0) << signal_number;
        EXPECT_NE(server.log().find("stopping"), std::string::npos);
    }
    // A log is written under a temporary name beginning upload-, and none may remain after the
    // stop.
    for (const auto &f : snapshot(folder.path()))
        EXPECT_EQ(f.first.find("upload-"), std::string::npos) << f.first;  // no temporary file left
}

} // namespace

namespace {

// Whatever signal ends it, even one that cannot be caught, every log in the folder is whole: a log
// gets its name only once all of it is on disk. After a restart, the pages' retries of every
// upload (answered or not) store each exactly once: its record was durable before its log was
// linked, so a log linked as the server died is found, not stored again.
TEST_F(ServeTest, AKilledServerLeavesOnlyWholeLogs)
{
    auto before = snapshot(folder.path());
    // The bound is far above what four senders post before the kill, so only the kill limits what
    // is stored.
    Server server(folder.path(), {"--logs-per-minute", "100000"});
    std::atomic<bool> stop{false};
    std::atomic<int> stored{0};
    std::mutex sent_mutex;
    // Each id is noted before its post is sent, so uploads whose answer the kill cut off are
    // retried after the restart too.
    std::vector<std::string> sent;
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; t++)
        senders.emplace_back([&] {
            while (!stop) {
                std::string id = upload_id();
                {
                    std::lock_guard<std::mutex> lock(sent_mutex);
                    sent.push_back(id);
                }
                // Only 201s count, so stored is a lower bound on the logs on disk.
                stored += post_log(server.port(), log, id).status == 201;
            }
        });
    // Waits until at least 20 logs are stored, so the kill falls while uploads are in flight.
    while (stored < 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A process killed by a signal reports 128 plus its number, here 137 for SIGKILL.
    EXPECT_EQ(server.stop(SIGKILL), 128 + SIGKILL);
    stop = true;
    for (std::thread &t : senders)
        t.join();
    int logs = 0;
    // Every log file must hold the whole log; any other file must be the record file or unchanged
    // since the start.
    for (const auto &f : snapshot(folder.path())) {
        if (f.first.find("_log") != std::string::npos) {
            logs++;
            EXPECT_TRUE(f.second == log) << f.first << " is not the whole log";
        } else {
            EXPECT_TRUE(f.first == tool_common::RECORDS_FILE || (before.count(f.first) && before[f.first] == f.second))
                << f.first << " is left behind";
        }
    }
    EXPECT_GE(logs, stored.load());
    // Each of the four senders has at most one post in flight, so at most four logs can be on disk
    // without an answer.
    EXPECT_LE(logs, stored.load() + 4);  // those stored as the server died, without an answer

    Server restarted(folder.path(), {"--logs-per-minute", "100000"});
    std::set<std::string> names;
    // Every id sent is posted again: 200 if the server finds it stored, 201 if it had not been
    // stored.
    for (const std::string &id : sent) {
        Reply retry = post_log(restarted.port(), log, id);
        EXPECT_TRUE(retry.status == 200 || retry.status == 201) << retry.status << " " << retry.body;
        names.insert(retry.body);
    }
    // Distinct bodies mean distinct names, so no two uploads were answered with one log.
    EXPECT_EQ(sent.size(), names.size()) << "two uploads answered with one log";
    logs = 0;
    for (const auto &f : snapshot(folder.path()))
        logs += f.first.find("_log") != std::string::npos;
    // One log per upload: fewer means a lost upload, more means a retry stored twice.
    EXPECT_EQ((int)sent.size(), logs) << "a retry stored twice, or not at all";
    // Every upload has its record; one more is the record the kill cut off from its log, when
    // another upload took its number first (the retry then got a record of its own).
    std::vector<tool_common::ListenerRecord> records = tool_common::read_records(folder.path()).records;
    std::set<std::string> recorded;
    for (const tool_common::ListenerRecord &r : records)
        recorded.insert(r.upload);
    EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()), recorded);
    // At most one record can exist beyond one per upload, the one the kill cut off from its log.
    EXPECT_LE(records.size(), sent.size() + 1);
}

TEST_F(ServeTest, LogsFromOneAddressAreBoundedPerMinute)
{
    // Two logs a minute from one address, so the third is refused.
    Server server(folder.path(), {"--logs-per-minute", "2"});
    EXPECT_EQ(post_log(server.port(), log, upload_id()).status, 201);
    EXPECT_EQ(post_log(server.port(), log, upload_id()).status, 201);
    auto before = snapshot(folder.path());
    Reply refused = post_log(server.port(), log, upload_id());
    EXPECT_EQ(refused.status, 429);
    // Retry-After must be between 1 and 61 seconds.
    int wait = atoi(refused.header("retry-after").c_str());
    EXPECT_GE(wait, 1);
    EXPECT_LE(wait, 61);
    EXPECT_TRUE(snapshot(folder.path()) == before);
    EXPECT_NE(server.log().find("429, more than 2 logs a minute from 127.0.0.1"), std::string::npos) << server.log();
    // The refusal is answered once the log has come, and the connection stays open.
    int fd = connect_to(server.port());
    std::string request = "POST /api/logs HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Upload-Id: " + upload_id() +
                          "\r\nContent-Length: " + std::to_string(log.size()) + "\r\n\r\n" + log;
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    EXPECT_EQ(read_reply(fd).status, 429);
    request = "GET /api/test HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    EXPECT_EQ(read_reply(fd).status, 200);
    close(fd);
    EXPECT_TRUE(snapshot(folder.path()) == before);
    // Another address has its own count.
    EXPECT_EQ(post_log(server.port(), log, upload_id(), {}, "127.0.0.2").status, 201);
}

// Refused posts have a bound of their own: junk from an address does not use up its logs.
TEST_F(ServeTest, RefusedPostsAreBoundedApartFromStoredLogs)
{
    // Logs and refused posts have separate bounds: 2 logs and 20 refusals a minute.
    Server server(folder.path(), {"--logs-per-minute", "2", "--refusals-per-minute", "20"});
    // Twenty junk posts are each refused with 400, reaching the refusal bound.
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(post_log(server.port(), "junk", upload_id()).status, 400) << i;
    EXPECT_EQ(post_log(server.port(), "junk", upload_id()).status, 429);
    // Once the refusals are over their bound, even a post with a bad id is answered 429, not 400.
    EXPECT_EQ(post_log(server.port(), log, "not an id").status, 429);
    EXPECT_NE(server.log().find("more than 20 refused posts a minute from 127.0.0.1"), std::string::npos)
        << server.log();
    // While refused posts are over their bound, the address waits for them to age.
    Server fresh(folder.path(), {"--logs-per-minute", "2", "--refusals-per-minute", "20"});
    for (int i = 0; i < 19; i++)
        ASSERT_EQ(post_log(fresh.port(), "junk", upload_id()).status, 400) << i;
    EXPECT_EQ(post_log(fresh.port(), log, upload_id()).status, 201);
    EXPECT_EQ(post_log(fresh.port(), log, upload_id()).status, 201);
    EXPECT_EQ(post_log(fresh.port(), log, upload_id()).status, 429);
}

// Connections that stall, trickle or come in numbers are closed or refused, while a listener on
// another address is answered all along.
TEST_F(ServeTest, SlowAndManyConnectionsDoNotHoldOthersUp)
{
    Server server(folder.path());
    auto before = snapshot(folder.path());
    std::vector<int> stalled;
    for (const std::string &start : {std::string("GET /api/te"), std::string("POST /api/logs HTTP/1.1\r\nHost: x"),
                                     std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)}) {
        int fd = connect_to(server.port(), "127.0.0.2");
        send(fd, start.data(), start.size(), MSG_NOSIGNAL);
        stalled.push_back(fd);
    }
    // A log trickled a byte a second, always within the idle timeout.
    int trickle = connect_to(server.port(), "127.0.0.3");
    std::string head = "POST /api/logs HTTP/1.1\r\nHost: x\r\nX-Upload-Id: " + upload_id() +
                       "\r\nContent-Length: " + std::to_string(log.size()) + "\r\n\r\n";
    send(trickle, head.data(), head.size(), MSG_NOSIGNAL);
    // More connections from one address than it may hold.
    std::vector<int> crowd;
    // Forty connections from one address, eight more than the 32 the log line below says one
    // address may hold.
    for (int i = 0; i < 40; i++)
        crowd.push_back(connect_to(server.port(), "127.0.0.4"));
    int closed_at_once = 0;
    // Polls for up to 5 seconds, 100 ms apart, until 8 of the crowd read as closed; a peek
    // returning 0 means the server closed it, and a failed connect counts as well.
    for (int wait = 0; wait < 50 && closed_at_once < 40 - 32; wait++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        closed_at_once = 0;
        for (int fd : crowd) {
            char c;
            closed_at_once += fd < 0 || recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
        }
    }
    // Exactly 8 closed means the server kept 32 open from that address.
    EXPECT_EQ(closed_at_once, 40 - 32);

    int trickled = 0;
    bool trickle_cut = false;
    for (int second = 0; second < 20 && !trickle_cut; second++) {
        Reply r = get(server.port(), "/api/test");
        EXPECT_EQ(r.status, 200) << "at second " << second;
        trickle_cut = send(trickle, log.data() + trickled, 1, MSG_NOSIGNAL) <= 0;
        trickled++;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // Either a send failed, or no reply came within 1 on the trickling connection.
    EXPECT_TRUE(trickle_cut || read_reply(trickle, 1).status == 0) << "the trickle was never cut off";
    for (int fd : stalled) {
        char c;
        // recv returning 0 means the server closed the stalled connection.
        EXPECT_EQ(recv(fd, &c, 1, MSG_DONTWAIT), 0) << "a stalled connection is still open";
        close(fd);
    }
    for (int fd : crowd)
        if (fd >= 0)
            close(fd);
    close(trickle);
    // Nothing was stored by any of these connections.
    EXPECT_TRUE(snapshot(folder.path()) == before);
    std::string server_log = server.log();
    EXPECT_NE(server_log.find("127.0.0.2: connection closed after "), std::string::npos) << server_log;
    EXPECT_NE(server_log.find("the body came too slowly"), std::string::npos) << server_log;
    EXPECT_NE(server_log.find("127.0.0.4: connection refused, 32 already open from it"), std::string::npos);
}

// X-Forwarded-For counts only from a proxy the organiser names: then the log bound counts the
// listener it names (the entry the proxy wrote, the last), while connections count the proxy,
// which holds more than one machine's share.
TEST_F(ServeTest, AForwardedAddressIsTrustedOnlyFromANamedProxy)
{
    Server server(folder.path(), {"--logs-per-minute", "1", "--trust-proxy", "127.0.0.9"});
    struct Case {
        // Each case gives the source address, the X-Forwarded-For value, and the status the post
        // must get.
        const char *source, *forwarded;
        int status;
    } cases[] = {
        {"127.0.0.8", "10.0.0.1", 201},
        {"127.0.0.8", "10.0.0.2", 429},  // not a proxy: its own address is counted
        {"127.0.0.9", "10.0.0.1", 201},
        {"127.0.0.9", "10.0.0.1, 10.0.0.2", 201},  // the proxy's entry is the last
        {"127.0.0.9", "10.0.0.2", 429},
        {"127.0.0.9", "10.0.0.3", 201},
        {"127.0.0.9", "not an address", 201},      // the proxy itself
        {"127.0.0.9", "", 429},
    };
    for (const Case &c : cases)
        EXPECT_EQ(post_log(server.port(), log, upload_id(), {std::string("X-Forwarded-For: ") + c.forwarded}, c.source)
                      .status,
                  c.status)
            << c.source << " forwarding " << c.forwarded;
    std::string server_log = server.log();
    // Each stored log is logged under the address that was counted for it.
    for (const char *stored : {"127.0.0.8: stored", "10.0.0.1: stored", "10.0.0.2: stored", "10.0.0.3: stored",
                               "127.0.0.9: stored"})
        EXPECT_NE(server_log.find(stored), std::string::npos) << stored << " in\n" << server_log;

    // A hundred connections each from the proxy and from a plain machine.
    std::vector<int> proxy, machine;
    for (int i = 0; i < 100; i++) {
        proxy.push_back(connect_to(server.port(), "127.0.0.9"));
        machine.push_back(connect_to(server.port(), "127.0.0.8"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // A connection is open when a non-blocking peek finds nothing to read yet (EAGAIN), as opposed
    // to 0 for a closed one.
    auto open = [](const std::vector<int> &fds) {
        int count = 0;
        for (int fd : fds) {
            char c;
            count += fd >= 0 && recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN;
        }
        return count;
    };
    // The proxy keeps all 100, while the machine is held to 32.
    EXPECT_EQ(open(proxy), 100);
    EXPECT_EQ(open(machine), 32);
    for (int fd : proxy)
        close(fd);
    for (int fd : machine)
        close(fd);
}

TEST_F(ServeTest, Release23ServesItsFiveCuesAndTakesItsOwnLogs)
{
    Server server(folder.path(), {"--release", "2.3"});
    EXPECT_NE(server.out().find("is a test for earbench 2.3"), std::string::npos) << server.out();
    Reply manifest = get(server.port(), "/api/test");
    // rfind at position 0 is a prefix test.
    EXPECT_EQ(manifest.body.rfind("{\"program\":\"earbench\",\"release\":\"2.3\",\"title\":\"demo\",", 0), 0u)
        << manifest.body;
    EXPECT_EQ(manifest.body.find("collision.raw"), std::string::npos);
    EXPECT_EQ(get(server.port(), "/files/syssound/collision.raw").status, 404);
    // The fixture's log is of release 2.4, which a 2.3 server refuses.
    EXPECT_EQ(post_log(server.port(), log, upload_id()).status, 400);  // a log of 2.4
    std::string log_2_3 = log;
    // The log's first 13 characters are its program and release, replaced here with earbench v2.3,
    // also 13 characters.
    log_2_3.replace(0, 13, "earbench v2.3");
    EXPECT_EQ(post_log(server.port(), log_2_3, upload_id()).status, 201) << server.log();
}

TEST(ServeFolders, APairtrialFolderIsToldAndKeepsNoLogs)
{
    TempFolder folder;
    // make_demo writes the pairtrial folder in a child process, finished before the server starts.
    pid_t pid = fork();
    if (pid == 0)
        exec_with({program_path("make_demo"), "pairtrial", folder.path()}, {});
    int status = 0;
    waitpid(pid, &status, 0);
    Server server(folder.path());
    EXPECT_NE(server.out().find("is a folder for pairtrial: 19 files"), std::string::npos) << server.out();
    Reply manifest = get(server.port(), "/api/test");
    // A pairtrial folder has no release and an empty title; its manifest starts with ok.raw.
    EXPECT_EQ(manifest.body.rfind("{\"program\":\"pairtrial\",\"release\":null,\"title\":\"\",\"files\":"
                                  "[{\"path\":\"ok.raw\",\"url\"", 0), 0u) << manifest.body;
    EXPECT_NE(manifest.body.find("\"path\":\"13by_go192k.32b.wav.raw\""), std::string::npos);
    EXPECT_TRUE(get(server.port(), "/files/10xh_v23.32b.wav.raw").body == folder.read("10xh_v23.32b.wav.raw"));
    auto before = snapshot(folder.path());
    // Any post is refused, and the folder is left as it was.
    EXPECT_EQ(post_log(server.port(), "earbench v2.4\r\n", upload_id()).status, 400);
    EXPECT_TRUE(snapshot(folder.path()) == before);
}

// The files the tester would read but that do not belong to the folder are never served.
TEST(ServeFolders, ClipsLeadingOutsideTheFolderAreLeftOut)
{
    TempFolder outside, folder;
    outside.write("secret.raw", "secret");
    // The encoders make the forms s, s_far and s_up of each sound; the second sound is a path that
    // climbs out into the outside folder.
    folder.write("config.txt", "[testname]\ntest\n[criteria]\n9/10\n[encoders]\noriginal=\nfar=_far\nup=_up\n"
                               "[sounds]\ns\n../" + outside.path().substr(outside.path().rfind('/') + 1) + "/secret\n");
    folder.write("s.raw", "1234");
    folder.write("s_up.raw", "5678");
    // s_far.raw is a link to a file outside the folder.
    symlink((outside.path() + "/secret.raw").c_str(), folder.file("s_far.raw").c_str());
    Server server(folder.path());
    Reply manifest = get(server.port(), "/api/test");
    EXPECT_NE(manifest.body.find("\"path\":\"s.raw\""), std::string::npos) << manifest.body;
    EXPECT_NE(manifest.body.find("\"path\":\"s_up.raw\""), std::string::npos);
    EXPECT_EQ(manifest.body.find("secret"), std::string::npos);
    EXPECT_EQ(manifest.body.find("s_far"), std::string::npos);
    EXPECT_EQ(get(server.port(), "/files/s_far.raw").status, 404);
    EXPECT_NE(server.log().find("s_far.raw: not served, it leads outside the folder"), std::string::npos)
        << server.log();
}

// Every file is opened through no link at every request: a folder swapped for a link after the
// start leads nowhere, and a link inside the folder is not served even where it stays inside.
TEST(ServeFolders, NoLinkIsFollowedAtAnyRequest)
{
    TempFolder folder, outside;
    std::string log;
    make_test(folder.path(), log);
    outside.write("syssound/ok.raw", "outside the test");
    outside.write("uploads", "");
    // castanets_8bit.raw is replaced by a link to a file inside the folder, which must still be
    // refused.
    ASSERT_EQ(unlink(folder.file("castanets_8bit.raw").c_str()), 0);
    ASSERT_EQ(symlink(folder.file("castanets.raw").c_str(), folder.file("castanets_8bit.raw").c_str()), 0);
    // The file of upload ids is made a link to a file outside the folder.
    symlink(outside.file("uploads").c_str(), folder.file(".earbench-serve-uploads").c_str());
    Server server(folder.path());
    EXPECT_NE(server.log().find("castanets_8bit.raw: not served, it is a link or lies behind one"), std::string::npos)
        << server.log();
    EXPECT_EQ(get(server.port(), "/files/castanets_8bit.raw").status, 404);
    ASSERT_EQ(get(server.port(), "/files/syssound/ok.raw").status, 200);

    // The upload-id file, a link, is neither read nor written through.
    EXPECT_EQ(post_log(server.port(), log, upload_id()).status, 201);
    // Storing a log wrote nothing through the link.
    EXPECT_EQ(outside.read("uploads"), "");

    ASSERT_EQ(rename(folder.file("syssound").c_str(), folder.file("syssound.moved").c_str()), 0);
    // The cue folder is moved and replaced by a link after the server started, so the check must
    // be made at each request.
    ASSERT_EQ(symlink(outside.file("syssound").c_str(), folder.file("syssound").c_str()), 0);
    Reply swapped = get(server.port(), "/files/syssound/ok.raw");
    EXPECT_EQ(swapped.status, 404);
    EXPECT_EQ(swapped.body.find("outside the test"), std::string::npos);

    // The whole folder swapped for a link to a copy: nothing is served or stored through it.
    std::string moved = folder.path() + ".moved";
    ASSERT_EQ(rename(folder.path().c_str(), moved.c_str()), 0);
    // The folder itself is swapped for a link to its moved copy.
    ASSERT_EQ(symlink(moved.c_str(), folder.path().c_str()), 0);
    EXPECT_EQ(get(server.port(), "/files/config.txt").status, 404);
    auto before = snapshot(moved);
    // A post is answered 500, and the moved copy is unchanged.
    EXPECT_EQ(post_log(server.port(), log, upload_id()).status, 500);
    EXPECT_TRUE(snapshot(moved) == before);
    // The link is removed and the folder moved back, so the folder's own cleanup finds it where it
    // was made.
    unlink(folder.path().c_str());
    rename(moved.c_str(), folder.path().c_str());
}

TEST(ServeCommandLine, ABadCommandLineGetsOneLineAndStatus2)
{
    TempFolder folder;
    // A minimal config.txt, enough for a folder that is found.
    folder.write("config.txt", "[testname]\nt\n");
    // Each case gives a command line and a text its one error line must contain.
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{}, "no FOLDER given"},
        {{"--listen", "127.0.0.1", folder.path()}, "--listen takes ADDRESS:PORT"},
        {{"--listen", "127.0.0.1:99999", folder.path()}, "--listen takes ADDRESS:PORT"},
        {{"--listen"}, "--listen needs a value"},
        {{"--release", "2.5", folder.path()}, "--release takes 2.3 or 2.4"},
        {{"--logs-per-minute", "0", folder.path()}, "--logs-per-minute takes a number"},
        {{"--refusals-per-minute", "0", folder.path()}, "--refusals-per-minute takes a number"},
        {{"--alias", "always", folder.path()}, "--alias takes optional or required"},
        {{"--close-at", "tomorrow", folder.path()}, "--close-at takes a time in UTC"},
        {{"--close-at", "2026-12-20T18:00", folder.path()}, "--close-at takes a time in UTC"},
        {{"--close-at", "2026-02-30T18:00Z", folder.path()}, "--close-at takes a time in UTC"},
        {{"--results-secret-file", "/nonexistent/secret", folder.path()}, "the results page's secret cannot be written"},
        {{"--bogus", folder.path()}, "unknown option --bogus"},
        {{"--export", folder.file("site"), folder.path()}, "--export and --logs-url go together"},
        {{"--logs-only", "https://example.org/page", folder.path()}, "--logs-only takes an origin"},
        {{"--logs-url", "javascript:alert(1)", folder.path()}, "--logs-url takes an origin"},
        {{folder.path(), folder.path()}, "one FOLDER only"},
        {{"/nonexistent/folder"}, "no such folder"},
        {{"/"}, "neither a test for earbench"},
    };
    for (const Case &c : cases) {
        // The last argument is passed as the folder and the ones before it as options; an empty
        // case passes no folder and no options.
        Server server(c.args.empty() ? "" : c.args.back(),
                      std::vector<std::string>(c.args.begin(), c.args.end() - (c.args.empty() ? 0 : 1)));
        // A bad command line exits with status 2.
        EXPECT_EQ(server.stop(), 2) << c.message;
        std::string err = server.log();
        // The error line begins with the program's name.
        EXPECT_EQ(err.find("earbench-serve: "), 0u) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // Exactly one newline: the error is one line.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

} // namespace

namespace {

// A test of seven sounds (only config.txt: the order is what is tested here).
const char *const SEVEN_SOUNDS = "[testname]\r\nseven\r\n[criteria]\r\n7/8\r\n[encoders]\r\noriginal=\r\nother=_o\r\n"
                                 "[sounds]\r\ns1\r\ns2\r\ns3\r\ns4\r\ns5\r\ns6\r\ns7";

// Returns the lines after the [sounds] line, split at CRLF; the last line has no CRLF, so the end
// is clamped to the text's size, for example s1 and s2 from the text [sounds], CRLF, s1, CRLF, s2.
std::vector<std::string> config_sounds(const std::string &config)
{
    std::vector<std::string> sounds;
    // 10 is the length of the [sounds] line with its CRLF.
    size_t at = config.find("[sounds]\r\n") + 10;
    while (at < config.size()) {
        size_t end = std::min(config.find("\r\n", at), config.size());
        sounds.push_back(config.substr(at, end - at));
        at = end + 2;
    }
    return sounds;
}

// Each listener gets the sounds in an order of their own, in the manifest and in the config.txt its
// url gives, the same whenever they come back and after a restart; the clips' urls do not change.
TEST(ServeShuffle, EachListenerHasAnOrderOfTheirOwnAndKeepsIt)
{
    TempFolder folder;
    folder.write("config.txt", SEVEN_SOUNDS);
    std::map<std::string, std::vector<std::string>> orders;
    std::set<std::vector<std::string>> distinct;
    // Two rounds run two servers on the same folder, so the second round checks the orders survive
    // a restart.
    for (int round = 0; round < 2; round++) {
        Server server(folder.path(), {"--shuffle-sounds"});
        // The listener ids include a 64-character one.
        for (const std::string &listener : std::vector<std::string>{"a", "b", "c", "d", "k3-J_9", std::string(64, 'z')}) {
            Reply reply = get(server.port(), "/api/test?listener=" + listener);
            ASSERT_EQ(reply.status, 200) << listener;
            auto manifest = nlohmann::json::parse(reply.body);
            std::vector<std::string> order = manifest["order"].get<std::vector<std::string>>();
            std::string url;
            for (const auto &file : manifest["files"])
                if (file["path"] == "config.txt")
                    url = file["url"];
            // The config url carries the listener, so fetching it gives that listener's order.
            EXPECT_EQ(url, "files/config.txt?listener=" + listener);
            Reply config = get(server.port(), "/" + url);
            ASSERT_EQ(config.status, 200);
            // Reordering keeps the size of config.txt the same.
            EXPECT_EQ(config.body.size(), strlen(SEVEN_SOUNDS));
            // Everything before the [sounds] line is unchanged.
            EXPECT_EQ(config.body.substr(0, config.body.find("[sounds]")),
                      std::string(SEVEN_SOUNDS).substr(0, config.body.find("[sounds]")));
            EXPECT_EQ(config_sounds(config.body), order) << listener;
            std::vector<std::string> sorted = order;
            std::sort(sorted.begin(), sorted.end());
            // Sorted, the order is the same seven sounds: a reordering that drops or repeats none.
            EXPECT_EQ(sorted, config_sounds(SEVEN_SOUNDS)) << listener;
            if (round == 0)
                orders[listener] = order;
            else
                EXPECT_EQ(orders[listener], order) << listener << " came back to another order";
            distinct.insert(order);
        }
        // A listener id with a space, or one of 65 characters, is refused with 400.
        EXPECT_EQ(get(server.port(), "/api/test?listener=a%20b").status, 400);
        EXPECT_EQ(get(server.port(), "/files/config.txt?listener=" + std::string(65, 'a')).status, 400);
        // Without a listener, config.txt comes as written.
        EXPECT_EQ(get(server.port(), "/files/config.txt").body, SEVEN_SOUNDS);
    }
    // With seven sounds, six listeners sharing few orders would mean the order hardly depends on
    // the listener.
    EXPECT_GE(distinct.size(), 4u) << "six listeners, hardly any orders of their own";

    // Without the option the listener changes nothing.
    Server plain(folder.path());
    Reply manifest = get(plain.port(), "/api/test?listener=a");
    EXPECT_EQ(manifest.body.find("\"order\""), std::string::npos);
    EXPECT_NE(manifest.body.find("\"url\":\"files/config.txt\""), std::string::npos);
    EXPECT_EQ(get(plain.port(), "/files/config.txt?listener=a").body, SEVEN_SOUNDS);
}

TEST(ServeIntroduction, TheOrganisersIntroductionGoesToThePage)
{
    TempFolder folder;
    std::string log;
    make_test(folder.path(), log);
    {
        Server server(folder.path());
        // Without introduction.txt the manifest has no introduction field.
        EXPECT_EQ(get(server.port(), "/api/test").body.find("\"introduction\""), std::string::npos);
    }
    // The text holds control characters and quotes; the JSON must carry it unchanged.
    const std::string text = "Use headphones.\nSet the volume once.\n\xe2\x80\xae\x1b[2J \"quoted\"\n";
    folder.write("introduction.txt", text);
    {
        Server server(folder.path());
        auto manifest = nlohmann::json::parse(get(server.port(), "/api/test").body);
        EXPECT_EQ(manifest["introduction"], text);
        // The text reaches the page through the manifest only, never as a file.
        EXPECT_EQ(get(server.port(), "/files/introduction.txt").status, 404);  // one way to it
    }
    // 16 KiB and one byte, 16385 bytes, one over the bound, so the server refuses to start.
    folder.write("introduction.txt", std::string(16 * 1024 + 1, 'a'));
    Server too_long(folder.path());
    EXPECT_EQ(too_long.stop(), 2);
    EXPECT_NE(too_long.log().find("introduction.txt: over 16 KiB"), std::string::npos) << too_long.log();
}

} // namespace

namespace {

// SHA256SUMS for FOLDER's files as they are now.
void write_file_list(const TempFolder &folder, const std::vector<std::string> &names)
{
    std::vector<tool_common::ListedFile> files;
    for (const std::string &name : names) {
        std::string hex, error;
        // A failed ASSERT returns from this function only; the caller goes on with whatever list
        // was written before.
        ASSERT_TRUE(tool_common::sha256_of_file(folder.file(name), hex, error)) << error;
        files.push_back({name, hex});
    }
    folder.write("SHA256SUMS", tool_common::file_list_text(files));
}

// Whether the server's log gets a line holding WHAT within SECONDS.
bool logs_within(const Server &server, const std::string &what, int seconds)
{
    // Checks 20 times a second, 50 ms apart, for SECONDS seconds.
    for (int i = 0; i < seconds * 20; i++) {
        if (server.log().find(what) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(ServeFileList, AFolderIsHeldToItsListAtStartAndWatchedWhileServed)
{
    TempFolder folder;
    std::string log;
    make_test(folder.path(), log);
    // Only these four files are listed, so the unlisted clips are not held to any sum.
    const std::vector<std::string> listed = {"config.txt", "chord.raw", "chord_lp8k.raw", "syssound/ok.raw"};
    {
        Server unlisted(folder.path());
        ASSERT_GT(unlisted.port(), 0);
        EXPECT_NE(unlisted.log().find("has no SHA256SUMS: the clips cannot be checked"), std::string::npos)
            << unlisted.log();
    }
    write_file_list(folder, listed);
    std::string clip = folder.read("chord_lp8k.raw");
    {
        Server server(folder.path());
        ASSERT_GT(server.port(), 0) << server.log();
        // With a matching list the log says nothing of SHA256SUMS.
        EXPECT_EQ(server.log().find("SHA256SUMS"), std::string::npos) << server.log();
        // A clip changed while the server runs is named in its log.
        std::string changed = clip;
        // One flipped bit of byte 100 keeps the size and changes the sum.
        changed[100] ^= 1;
        folder.write("chord_lp8k.raw", changed);
        EXPECT_TRUE(logs_within(server, "chord_lp8k.raw: changed on disk while serving", 10)) << server.log();
        // Writing back the listed bytes must be noticed too.
        folder.write("chord_lp8k.raw", clip);
        EXPECT_TRUE(logs_within(server, "chord_lp8k.raw: holds the listed bytes again", 10)) << server.log();
    }
    // A folder whose clips changed is refused at start with one line naming the file.
    std::string changed = clip;
    // A changed first byte makes the sum differ at start.
    changed[0] ^= 1;
    folder.write("chord_lp8k.raw", changed);
    Server refused(folder.path());
    // Status 2 with a single line, as for a bad command line.
    EXPECT_EQ(refused.stop(), 2);
    std::string line = refused.log();
    EXPECT_NE(line.find("chord_lp8k.raw: changed since SHA256SUMS was written"), std::string::npos) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    // Told to go on, it serves and says so.
    Server anyway(folder.path(), {"--serve-changed"});
    ASSERT_GT(anyway.port(), 0) << anyway.log();
    EXPECT_NE(anyway.log().find("chord_lp8k.raw: changed since SHA256SUMS was written"), std::string::npos);
    EXPECT_NE(anyway.log().find("served anyway"), std::string::npos);
}

} // namespace

namespace {

// A browser's connections opened ahead of need and closed, or left until their deadline, unused
// are no refusal: no line. One that sent part of a request and stalled still gets its line.
TEST(ServeConnections, UnusedConnectionsLeaveNoLine)
{
    TempFolder folder;
    std::string log;
    make_test(folder.path(), log);
    Server server(folder.path(), {"--head-timeout", "1"});
    // A connection opened and closed without a byte.
    close(connect_to(server.port()));
    // A connection left open and unused until its deadline.
    int left = connect_to(server.port());
    // This one sends part of a request head with no blank line, so it runs into the 1-second head
    // timeout.
    int stalled = connect_to(server.port());
    std::string part = "GET /api/test HTTP/1.1\r\nHost: x\r\n";
    send(stalled, part.data(), part.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(logs_within(server, "no whole request head within 1 s", 5)) << server.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    close(left);
    close(stalled);
    // The server still answers afterwards.
    EXPECT_EQ(get(server.port(), "/api/test").status, 200);
    std::string lines = server.log();
    size_t count = 0;
    // Counts the lines saying a connection was closed: only the stalled one may have one.
    for (size_t at = lines.find("connection closed"); at != std::string::npos; at = lines.find("connection closed", at + 1))
        count++;
    EXPECT_EQ(count, 1u) << lines;
}

} // namespace

// The log intake of a static site: only POST /api/logs, from the site's origin alone, with the
// checks and bounds as ever; CORS names that origin only. The export refuses a folder that is there.
TEST(ServeLogsOnly, TakesLogsFromTheSitesOriginAlone)
{
    TempFolder folder, out;
    std::string log;
    make_test(folder.path(), log);
    const std::string site = "https://test.example.org";
    // The server only takes logs for the named site.
    Server server(folder.path(), {"--logs-only", site});
    ASSERT_GT(server.port(), 0) << server.out() << server.log();
    EXPECT_NE(std::string::npos, server.out().find("Taking logs at http://127.0.0.1:")) << server.out();
    // The page, the manifest and the files are not served in this mode.
    for (const char *target : {"/", "/api/test", "/files/config.txt"})
        EXPECT_EQ(404, get(server.port(), target).status) << target;

    // A preflight from the site gets 204, naming the site and allowing the page's headers.
    Reply preflight = exchange(server.port(), "OPTIONS /api/logs HTTP/1.1\r\nHost: x\r\nOrigin: " + site +
                                                  "\r\nAccess-Control-Request-Method: POST\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(204, preflight.status);
    EXPECT_EQ(site, preflight.header("access-control-allow-origin"));
    EXPECT_NE(std::string::npos, preflight.header("access-control-allow-headers").find("X-Clips-Digest"));
    // A preflight from another origin gets 403 and no CORS header.
    Reply elsewhere = exchange(server.port(), "OPTIONS /api/logs HTTP/1.1\r\nHost: x\r\nOrigin: https://evil.example"
                                              "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(403, elsewhere.status);
    EXPECT_EQ("", elsewhere.header("access-control-allow-origin"));

    auto before = snapshot(folder.path());
    // No origin, another origin, and one that only begins with the site's text are all refused:
    // the origin must match whole.
    for (const char *origin : {"", "Origin: https://evil.example", "Origin: https://test.example.org.evil.example"}) {
        std::vector<std::string> headers;
        if (*origin)
            headers.push_back(origin);
        Reply refused = post_log(server.port(), log, upload_id(), headers);
        EXPECT_EQ(403, refused.status) << origin;
        EXPECT_EQ("", refused.header("access-control-allow-origin")) << origin;
    }
    EXPECT_EQ(before, snapshot(folder.path())) << "refused posts leave the folder as it was";
    // From the site, a post that is not a log is refused with 400.
    Reply junk = post_log(server.port(), "not a log", upload_id(), {"Origin: " + site});
    EXPECT_EQ(400, junk.status) << "the same checks as ever";
    Reply stored = post_log(server.port(), log, upload_id(), {"Origin: " + site});
    EXPECT_EQ(201, stored.status) << stored.body;
    EXPECT_EQ(site, stored.header("access-control-allow-origin"));
    // Retry-After is exposed so that a cross-origin page can read it on a 429.
    EXPECT_EQ("Retry-After", stored.header("access-control-expose-headers"));
    EXPECT_NE(std::string::npos, stored.body.find("demo_chord_log")) << stored.body;

    // A file already in the export folder must survive the refused export.
    out.write("site/keep", "mine");
    Server exporter(folder.path(), {"--export", out.file("site"), "--logs-url", "https://logs.example.org"});
    EXPECT_EQ(2, exporter.stop(0)) << exporter.log();
    // The export refuses a folder that already exists and says so.
    EXPECT_NE(std::string::npos, exporter.log().find("already there")) << exporter.log();
    EXPECT_EQ("mine", out.read("site/keep"));
}
