// The organiser's results page: only with the secret, given in a form and kept in a cookie, only
// from this machine or over HTTPS; what it shows as logs arrive; closing the test.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "harness.h"
#include "serve_support.h"

namespace {

std::string login_request(const std::string &secret)
{
    std::string body = "secret=" + secret;
    return "POST /results/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Connection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The cookie a login with SECRET sets, or "" with the status in STATUS.
std::string sign_in(int port, const std::string &secret, int &status, const std::string &source = "")
{
    Reply reply = exchange(port, login_request(secret), source);
    status = reply.status;
    std::string cookie = reply.header("set-cookie");
    return cookie.substr(0, cookie.find(';'));
}

class ResultsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_test(folder.path(), log);
        secret_file = keep.file("secret");
    }
    std::string secret() const
    {
        std::string s = keep.read("secret");
        return s.substr(0, s.find('\n'));
    }
    TempFolder folder, keep;
    std::string log, secret_file;
};

TEST_F(ResultsTest, OnlyTheSecretOpensItAndItShowsListenersAsLogsArrive)
{
    // The trusted proxy's address is a separate loopback address, so connect_to can speak both as
    // the proxy and as this machine; at most 5 refusals a minute are allowed.
    Server server(folder.path(), {"--results-secret-file", secret_file, "--trust-proxy", "127.0.0.9",
                                  "--refusals-per-minute", "5"});
    ASSERT_GT(server.port(), 0) << server.log();
    struct stat st;
    ASSERT_EQ(stat(secret_file.c_str(), &st), 0);
    // The secret file is made readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string s = secret();
    ASSERT_EQ(s.size(), 64u);
    // The secret is never printed on standard output, which is a pipe here.
    EXPECT_EQ(server.out().find(s), std::string::npos);

    // Without the secret: a form, and nothing of the results.
    for (const std::string &target : std::vector<std::string>{"/results", "/results?secret=" + s, "/results/chart.svg"}) {
        Reply r = get(server.port(), target);
        EXPECT_EQ(r.body.find("Listeners so far"), std::string::npos) << target;
        EXPECT_EQ(r.header("set-cookie"), "") << target;
        EXPECT_EQ(r.status, target == "/results/chart.svg" ? 403 : 200) << target;
    }
    int status = 0;
    // Changes only the first character and keeps the other 63, so the refusal cannot come from a
    // wrong length.
    std::string near_miss = (s[0] == '0' ? "1" : "0") + s.substr(1);  // one digit off, whatever the first is
    EXPECT_EQ(sign_in(server.port(), near_miss, status), "");
    EXPECT_EQ(status, 403);
    EXPECT_EQ(sign_in(server.port(), s.substr(0, 63), status), "");
    // The secret itself, sent as the cookie value, opens nothing.
    EXPECT_EQ(get(server.port(), "/results", {"Cookie: earbench_results=" + s}).body.find("Listeners so far"),
              std::string::npos);

    // The secret followed by a URL-encoded newline still signs in.
    std::string cookie = sign_in(server.port(), s + "%0A", status);
    EXPECT_EQ(status, 303);
    // 17 is the length of "earbench_results=".
    ASSERT_EQ(cookie.compare(0, 17, "earbench_results="), 0) << cookie;
    // A listener's machine, behind the trusted proxy, gets nothing even with the cookie.
    for (const std::string target : {"/results", "/results/chart.svg"}) {
        Reply r = exchange(server.port(),
                           "GET " + target + " HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 10.0.0.1\r\nCookie: " + cookie +
                               "\r\nConnection: close\r\n\r\n",
                           "127.0.0.9");
        EXPECT_EQ(r.status, 403) << target;
        EXPECT_EQ(r.body.find("Listeners so far"), std::string::npos) << target;
    }
    // Listeners k1, k2 and k3, k1 twice: three listeners.
    for (const char *listener : {"k1", "k2", "k1", "k3"})
        ASSERT_EQ(post_log(server.port(), log, upload_id(), {std::string("X-Listener-Id: ") + listener}).status, 201);
    Reply results = get(server.port(), "/results", {"Cookie: " + cookie});
    EXPECT_EQ(results.status, 200);
    // The trailing space keeps a count such as 30 from matching.
    EXPECT_NE(results.body.find("Listeners so far: 3 "), std::string::npos) << results.body;
    // Four logs of sound "chord" were posted, one of them a repeat from the same listener.
    EXPECT_NE(results.body.find("<td>chord</td><td>4</td>"), std::string::npos) << results.body;
    EXPECT_NE(results.body.find("demo_chord_log4.txt"), std::string::npos) << "the report's tables";
    // A refresh header of 5 asks the browser to reload the page every 5 seconds.
    EXPECT_EQ(results.header("refresh"), "5");
    Reply chart = get(server.port(), "/results/chart.svg", {"Cookie: " + cookie});
    EXPECT_EQ(chart.status, 200);
    EXPECT_EQ(chart.header("content-type"), "image/svg+xml");
    EXPECT_NE(chart.body.find("<svg"), std::string::npos);

    // The secret is in no line of the server's log; wrong secrets are bounded like refused logs.
    EXPECT_EQ(server.log().find(s), std::string::npos);
    EXPECT_NE(server.log().find("a wrong secret for the results page"), std::string::npos);
    for (int i = 0; i < 5; i++)
        sign_in(server.port(), "wrong", status);
    // With 5 refusals a minute and two wrong secrets already sent, the last of these five is
    // answered 429, and after that even the right secret gets no cookie.
    EXPECT_EQ(status, 429);
    EXPECT_EQ(sign_in(server.port(), s, status), "");
}

TEST_F(ResultsTest, ClosingStopsLogsAndKeepsTheResults)
{
    Server server(folder.path(), {"--results-secret-file", secret_file});
    ASSERT_EQ(post_log(server.port(), log, upload_id()).status, 201);
    int status = 0;
    std::string cookie = sign_in(server.port(), secret(), status);
    // Only the organiser closes it.
    EXPECT_EQ(exchange(server.port(), "POST /results/close HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                  .status,
              403);
    EXPECT_EQ(post_log(server.port(), log, upload_id()).status, 201);
    Reply closed = exchange(server.port(), "POST /results/close HTTP/1.1\r\nHost: x\r\nCookie: " + cookie +
                                               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(closed.status, 303);
    // The refused log must leave the served folder byte for byte as it was.
    auto before = snapshot(folder.path());
    Reply refused = post_log(server.port(), log, upload_id());
    EXPECT_EQ(refused.status, 410);
    EXPECT_NE(refused.body.find("no more logs are taken"), std::string::npos);
    EXPECT_TRUE(snapshot(folder.path()) == before);
    EXPECT_NE(get(server.port(), "/api/test").body.find("\"closed\":true"), std::string::npos);
    Reply results = get(server.port(), "/results", {"Cookie: " + cookie});
    EXPECT_NE(results.body.find("The test is closed"), std::string::npos);
    EXPECT_NE(results.body.find("Listeners so far"), std::string::npos);

    // A time set at start: past it, no log is taken.
    Server timed(folder.path(), {"--close-at", "2020-01-01T00:00Z"});
    EXPECT_EQ(post_log(timed.port(), log, upload_id()).status, 410);
    Server later(folder.path(), {"--close-at", "2999-01-01T00:00Z"});
    EXPECT_EQ(post_log(later.port(), log, upload_id()).status, 201);
}

TEST_F(ResultsTest, WithNowhereToShowItsSecretThePageIsOff)
{
    // Neither a secret file is given nor a terminal to show the secret on, so the page and its
    // login both answer 404.
    Server server(folder.path());  // standard output is a pipe here
    EXPECT_NE(server.log().find("the results page is off"), std::string::npos) << server.log();
    EXPECT_EQ(get(server.port(), "/results").status, 404);
    EXPECT_EQ(exchange(server.port(), login_request("x")).status, 404);
}

} // namespace

namespace {

// Over HTTPS the page answers a listener's machine too (here one behind a trusted proxy), and the
// cookie is kept for HTTPS only.
TEST_F(ResultsTest, OverHttpsItAnswersOtherMachinesWithTheSecret)
{
    // The made certificate goes into keep, beside the secret file and outside the served folder.
    Server server(folder.path(), {"--results-secret-file", secret_file, "--trust-proxy", "127.0.0.9",
                                  "--tls-self-signed", keep.file("cert.pem")});
    ASSERT_GT(server.port(), 0) << server.log();
    std::string body = "secret=" + secret();
    // A client behind the trusted proxy, over HTTPS, may sign in.
    TlsReply login = tls_request(server.port(), "localhost",
                                 "POST /results/login HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 10.0.0.1\r\n"
                                 "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                                 "127.0.0.9");
    ASSERT_EQ(login.error, "");
    EXPECT_EQ(login.reply.status, 303);
    std::string set = login.reply.header("set-cookie");
    // The cookie carries the Secure attribute, so it is kept for HTTPS only.
    EXPECT_NE(set.find("; Secure"), std::string::npos) << set;
    std::string cookie = set.substr(0, set.find(';'));
    TlsReply results = tls_request(server.port(), "localhost",
                                   "GET /results HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 10.0.0.1\r\nCookie: " + cookie +
                                       "\r\nConnection: close\r\n\r\n",
                                   "127.0.0.9");
    EXPECT_EQ(results.reply.status, 200);
    // No logs were posted in this test, so the count is 0.
    EXPECT_NE(results.reply.body.find("Listeners so far: 0 "), std::string::npos) << results.reply.body;
    // Even over HTTPS, the chart without the cookie answers 403.
    TlsReply without = tls_request(server.port(), "localhost",
                                   "GET /results/chart.svg HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(without.reply.status, 403);
}

} // namespace
