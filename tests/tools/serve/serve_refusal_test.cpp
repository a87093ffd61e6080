// Every kind of request earbench-serve refuses: each gets its error, a line in the server's own
// log, and leaves the test folder as it was.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "harness.h"
#include "serve_support.h"

namespace {

// All tests in the suite share one folder and one running server. SetUp takes a folder snapshot
// before each test, and expect_refused compares against it. log_seen marks how much of the
// server's log earlier cases have already matched.
class RefusalTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Built once per suite, and LOG is filled here. The case tables that copy LOG are built
        // inside the test bodies, which run after this.
        folder = new TempFolder;
        make_test(folder->path(), log);
        // The per-minute bounds are set high so that the many refusals in a row are not turned
        // into 429s.
        server = new Server(folder->path(), {"--logs-per-minute", "1000", "--refusals-per-minute", "1000"});
        // A log in the folder, which must never be served.
        ASSERT_EQ(post_log(server->port(), log, upload_id()).status, 201);
    }
    static void TearDownTestSuite()
    {
        // The server goes before the folder it serves.
        delete server;
        delete folder;
    }
    void SetUp() override { before = snapshot(folder->path()); }
    // The folder as it was, and a new line in the server's log holding WHAT.
    void expect_refused(const std::string &what, const std::string &case_name)
    {
        // The whole folder's contents must equal the snapshot, so no refused request may add,
        // change or remove a file.
        EXPECT_TRUE(snapshot(folder->path()) == before) << case_name;
        std::string log_now = server->log();
        // A connection's last line comes as it closes, which the client may see first.
        for (int wait = 0; wait < 40 && log_now.find(what, log_seen) == std::string::npos; wait++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            log_now = server->log();
        }
        // The search starts at log_seen, so a line left by an earlier case cannot satisfy this
        // one.
        EXPECT_NE(log_now.find(what, log_seen), std::string::npos)
            << case_name << ": no line with \"" << what << "\" in the server's log:\n" << log_now.substr(log_seen);
        // Moves the mark past everything seen, so each case must add its own new line.
        log_seen = log_now.size();
    }
    static TempFolder *folder;
    static Server *server;
    static std::string log;
    static size_t log_seen;
    std::map<std::string, std::string> before;
};
TempFolder *RefusalTest::folder;
Server *RefusalTest::server;
std::string RefusalTest::log;
size_t RefusalTest::log_seen = 0;

// Replaces only the first occurrence; TEXT comes back unchanged when FROM is absent.
std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    size_t at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Resumes after the inserted text, so a TO that contains FROM is not replaced again. Example: "aa"
// with "a"→"ab" gives "aba", then resumes at 2 and gives "abab".
std::string all_replaced(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

TEST_F(RefusalTest, PathsOutsideTheTestAreNotFound)
{
    struct Case {
        const char *target;
        int status;
        const char *logged;
    } cases[] = {
        {"/files/../config.txt", 404, "not a file of the test"},
        {"/files/%2e%2e/%2e%2e/%2e%2e/etc/passwd", 404, "not a file of the test"},
        {"/files/syssound%2f..%2f..%2fconfig.txt", 404, "not a file of the test"},
        {"/files//etc/passwd", 404, "not a file of the test"},
        {"/files/demo_chord_log1.txt", 404, "not a file of the test"},  // a result log
        {"/files/.earbench-serve-uploads", 404, "not a file of the test"},
        {"/files/listeners.jsonl", 404, "not a file of the test"},
        {"/files/", 404, "not a file of the test"},                     // no listing
        {"/files/syssound/", 404, "not a file of the test"},
        {"/files/syssound", 404, "not a file of the test"},
        {"/files/config.txt%00.raw", 400, "not a plain path"},
        {"/files/config.txt%zz", 400, "not a plain path"},
        {"/files/config.txt%2", 400, "not a plain path"},
        {"/app/../config.txt", 404, "no such page file"},
        {"/app/%2e%2e%2fconfig.txt", 404, "no such page file"},
        {"/app/.hidden", 404, "no such page file"},
        {"/app/", 404, "no such page file"},
        {"/config.txt", 404, "no such page"},
        {"/demo_chord_log1.txt", 404, "no such page"},
        {"/etc/passwd", 404, "no such page"},
        {"/api/", 404, "no such page"},
        {"http://127.0.0.1/files/config.txt", 400, "not a plain path"},
        {"*", 400, "not a plain path"},
    };
    for (const Case &c : cases) {
        // Every refusal still carries the cross-origin-embedder-policy header. No body may hold
        // the stored result log, whose text contains "earbench v2.4".
        Reply r = get(server->port(), c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.header("cross-origin-embedder-policy"), "require-corp") << c.target;
        EXPECT_EQ(r.body.find("earbench v2.4"), std::string::npos) << c.target;
        expect_refused(c.logged, c.target);
    }
}

// Each target percent-encodes control or odd bytes. The server's log must show them escaped, as in
// LOGGED, and the raw byte RAW must appear nowhere in the whole log. The CR LF case shows that an
// encoded line break cannot start a forged log line.
TEST_F(RefusalTest, ThePathInTheServersLogCannotActOnATerminal)
{
    struct Case {
        const char *target, *logged, *raw;
    } cases[] = {
        {"/files/a%1b%5b2Jb", "/files/a\\x1b[2Jb", "\x1b"},
        {"/files/a%c2%9b31mb", "/files/a\\u009b31mb", "\xc2\x9b"},
        {"/files/cfg%e2%80%aetxt.raw", "/files/cfg\\u202etxt.raw", "\xe2\x80\xae"},
        {"/files/a%e2%81%a6b", "/files/a\\u2066b", "\xe2\x81\xa6"},
        {"/files/a%ffb%c0%afc", "/files/a\\xffb\\xc0\\xafc", "\xff"},
        {"/files/a%0d%0a2026-01-01%20forged", "/files/a\\x0d\\x0a2026-01-01 forged", "\r"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(get(server->port(), c.target).status, 404) << c.target;
        expect_refused("not a file of the test: " + std::string(c.logged), c.target);
        EXPECT_EQ(server->log().find(c.raw), std::string::npos) << c.target;
    }
}

TEST_F(RefusalTest, MethodsOtherThanTheRoutesTakeAreRefused)
{
    struct Case {
        const char *method, *target, *allow;
    } cases[] = {
        {"GET", "/api/logs", "POST"},         {"HEAD", "/api/logs", "POST"},
        {"PUT", "/files/config.txt", "GET, HEAD"}, {"DELETE", "/files/config.txt", "GET, HEAD"},
        {"POST", "/files/config.txt", "GET, HEAD"}, {"POST", "/", "GET, HEAD"},
        {"PUT", "/api/logs", "POST"},
    };
    for (const Case &c : cases) {
        // Content-Length 0 and Connection close let exchange read exactly one reply.
        Reply r = exchange(server->port(), std::string(c.method) + " " + c.target +
                                               " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(r.status, 405) << c.method << " " << c.target;
        // The Allow header lists the methods the route does take.
        EXPECT_EQ(r.header("allow"), c.allow) << c.method << " " << c.target;
        expect_refused("405", std::string(c.method) + " " + c.target);
    }
}

TEST_F(RefusalTest, OnlyWholeLogsOfThisTestAreTaken)
{
    struct Case {
        const char *name;
        std::string body, id;
        int status;
        const char *logged;
    } cases[] = {
        {"no upload id", log, "", 400, "no upload id"},
        {"a malformed upload id", log, "0123", 400, "no upload id"},
        {"not a log", "hello", upload_id(), 400, "not a result log: line 1"},
        {"an empty body", "", upload_id(), 400, "not a result log"},
        {"a log cut short", log.substr(0, log.size() / 2), upload_id(), 400, "not a result log"},
        {"a log of another test", replaced(log, "testname: demo", "testname: other"), upload_id(), 400,
         "a log of another test"},
        {"a log of a sound the test lacks", replaced(log, "tested sound: chord", "tested sound: ../chord"),
         upload_id(), 400, "a sound this test does not have"},
        {"a log of the other release", replaced(log, "earbench v2.4", "earbench v2.3"), upload_id(), 400,
         "a log of earbench 2.3"},
        {"a log with another clip", all_replaced(log, "chord_lp8k.raw", "chord_8bit.raw"), upload_id(), 400,
         "encoders are not this test's"},
        {"a body over 64 KiB", log + std::string(70000, ' '), upload_id(), 413, "over 65536"},
        // whole logs of this test, their encoders named otherwise throughout
        {"an encoder retitling the terminal", all_replaced(log, "narrow", "\x1b]0;owned\x07"), upload_id(), 400,
         "a log whose encoders are not this test's"},
        {"an encoder clearing the screen", all_replaced(log, "narrow", "\x1b[2J"), upload_id(), 400,
         "a log whose encoders are not this test's"},
        {"an encoder with a C1 control", all_replaced(log, "narrow", "\xc2\x9b" "31m"), upload_id(), 400,
         "a log whose encoders are not this test's"},
        {"an encoder reversed by U+202E", all_replaced(log, "narrow", "\xe2\x80\xae" "worran"), upload_id(), 400,
         "a log whose encoders are not this test's"},
        {"an encoder of 3,000 characters", all_replaced(log, "narrow", std::string(3000, 'n')), upload_id(), 400,
         "a log whose encoders are not this test's"},
        {"another original", all_replaced(log, "00/00 original", "00/00 originel"), upload_id(), 400,
         "a log whose encoders are not this test's"},
    };
    for (const Case &c : cases) {
        Reply r = post_log(server->port(), c.body, c.id);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.header("content-type"), "application/json") << c.name;
        // "{\"error\":\"" is exactly 10 characters, so every refusal's body must open as a JSON
        // object with an error string.
        EXPECT_EQ(r.body.compare(0, 10, "{\"error\":\""), 0) << c.name << ": " << r.body;
        expect_refused(c.logged, c.name);
    }
}

// With only the head sent, a reply that arrives shows the 100,000,000-byte Content-Length was
// refused from the head alone.
TEST_F(RefusalTest, AHugeBodyIsRefusedBeforeItIsSent)
{
    // Only the head is sent: the answer comes without waiting for 100 MB.
    Reply r = exchange(server->port(), "POST /api/logs HTTP/1.1\r\nHost: x\r\nX-Upload-Id: " + upload_id() +
                                           "\r\nContent-Length: 100000000\r\n\r\n");
    EXPECT_EQ(r.status, 413);
    expect_refused("413", "content-length");
    // Sent in chunks without a length, it is cut off at the bound.
    int fd = connect_to(server->port());
    std::string head = "POST /api/logs HTTP/1.1\r\nHost: x\r\nX-Upload-Id: " + upload_id() +
                       "\r\nTransfer-Encoding: chunked\r\n\r\n";
    send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    // Each chunk is 0x4000 = 16384 bytes, so 64 chunks make 1 MiB. The fifth chunk already passes
    // the 65536 bound. The loop stops once a send fails after the server has cut the connection.
    std::string chunk = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
    for (int i = 0; i < 64; i++)
        if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0)
            break;
    // The terminating chunk may not get through if the server has already closed; its result is
    // not checked.
    send(fd, "0\r\n\r\n", 5, MSG_NOSIGNAL);
    r = read_reply(fd);
    close(fd);
    EXPECT_EQ(r.status, 413);
    expect_refused("413", "chunked");
}

// Framing that two servers in a row could read differently: answered 400, and nothing after it on
// the connection is taken as a request (the smuggled GET below gets no answer).
TEST_F(RefusalTest, AmbiguousFramingIsRefusedAndTheConnectionClosed)
{
    const std::string smuggled = "GET /files/config.txt HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string log_head = "POST /api/logs HTTP/1.1\r\nHost: x\r\nX-Upload-Id: " + upload_id() + "\r\n";
    struct Case {
        const char *name;
        std::string request;
        const char *logged;
    } cases[] = {
        {"a length and chunks", log_head + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
         "both Content-Length and Transfer-Encoding"},
        {"chunks and a length", "GET /api/test HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n0\r\n\r\n" + smuggled,
         "both Content-Length and Transfer-Encoding"},
        {"two lengths that differ", "GET /api/test HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: " +
                                        std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
         "Content-Length headers that differ"},
        {"a list of lengths", log_head + "Content-Length: 0, 5\r\n\r\n" + smuggled, "Content-Length"},
        {"another coding", log_head + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled,
         "a Transfer-Encoding other than chunked"},
        {"chunked twice", log_head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
         "a Transfer-Encoding other than chunked"},
    };
    for (const Case &c : cases) {
        // A raw socket is used here rather than exchange, so the test can read every byte up to
        // the close and see any second reply.
        int fd = connect_to(server->port());
        ASSERT_GE(fd, 0);
        send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
        std::string all;
        char buffer[65536];
        ssize_t n;
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)  // to the close
            all.append(buffer, (size_t)n);
        close(fd);
        // The first reply on the connection must be the 400.
        EXPECT_EQ(all.compare(0, 12, "HTTP/1.1 400"), 0) << c.name << ": " << all;
        // A 200 anywhere after it would mean the smuggled GET was taken as a request.
        EXPECT_EQ(all.find("HTTP/1.1 200"), std::string::npos) << c.name << ": the smuggled request answered";
        expect_refused(c.logged, c.name);
    }
    // Two equal lengths say one thing: taken.
    EXPECT_EQ(exchange(server->port(), "GET /api/test HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 0\r\n"
                                       "Connection: close\r\n\r\n").status, 200);
}

TEST_F(RefusalTest, BrokenHttpGetsAnError)
{
    struct Case {
        const char *name;
        std::string request;
    } cases[] = {
        {"no HTTP at all", "GARBAGE\r\n\r\n"},
        {"a request line without a version", "GET /api/test\r\nHost: x\r\n\r\n"},
        {"an unknown version", "GET /api/test HTTP/9.9\r\nHost: x\r\n\r\n"},
        {"a header without a colon", "GET /api/test HTTP/1.1\r\nHost x\r\n\r\n"},
        {"a negative length", "POST /api/logs HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n"},
        {"a header over the bound", "GET /api/test HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(100000, 'a') +
                                        "\r\n\r\n"},
    };
    for (const Case &c : cases) {
        Reply r = exchange(server->port(), c.request);
        // Either the server closes without answering (status 0) or it answers with a 4xx or 5xx.
        // Whichever it does, the connection's closing line must be logged.
        EXPECT_TRUE(r.status == 0 || (r.status >= 400 && r.status < 600)) << c.name << ": " << r.status;
        expect_refused("connection closed", c.name);
    }
}

} // namespace
