// earbench-serve behind Debian's nginx, set up as the guide's recipe (docs/recipes/
// nginx-earbench.conf) says: nginx holds the certificate, the server listens on 127.0.0.1 and
// trusts nginx's X-Forwarded-For, so the per-listener bounds see each listener.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "harness.h"
#include "serve_support.h"

namespace {

const char *const NGINX = "/usr/sbin/nginx";

// Binds a loopback socket with port 0 so the kernel picks an unused port, reads the chosen port
// back with getsockname, closes the socket and returns the port in host order.
int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    bind(fd, (sockaddr *)&a, sizeof a);
    getsockname(fd, (sockaddr *)&a, &size);
    close(fd);
    return ntohs(a.sin_port);
}

// The recipe's file, made to run in FOLDER: its ports, certificate and a place for nginx's own files.
std::string recipe_for(const std::string &folder, int nginx_port, int serve_port, const std::string &cert)
{
    std::string recipe = read_file(EARBENCH_SOURCE_DIR "/docs/recipes/nginx-earbench.conf");
    // The public listen on 443 becomes a loopback listen on the test's own port.
    recipe = std::regex_replace(recipe, std::regex("listen 443"), "listen 127.0.0.1:" + std::to_string(nginx_port));
    // The whole IPv6 listen line, newline included, is dropped, so nginx opens only the one
    // loopback port.
    recipe = std::regex_replace(recipe, std::regex(".*listen \\[::\\]:443.*\n"), "");
    // Both the chain path and the key path become the one self-signed PEM written by the
    // certificate-making run below.
    recipe = std::regex_replace(recipe, std::regex("/etc/letsencrypt/live/test.example.org/(fullchain|privkey).pem"), cert);
    // The upstream address in the recipe is pointed at the port the server under test listens on.
    recipe = std::regex_replace(recipe, std::regex("127.0.0.1:8080"), "127.0.0.1:" + std::to_string(serve_port));
    std::string temp = folder + "/temp";
    // Wraps the recipe in a main context. daemon off keeps nginx in the foreground, so the forked
    // child stays nginx and can be signalled and waited on. The pid file, the error log and every
    // temp path sit under FOLDER. The recipe goes inside the http block, so it may hold only
    // http-level directives.
    return "daemon off;\nworker_processes 1;\npid " + folder + "/nginx.pid;\nerror_log " + folder +
           "/error.log;\nevents {}\nhttp {\naccess_log off;\nclient_body_temp_path " + temp +
           ";\nproxy_temp_path " + temp + ";\nfastcgi_temp_path " + temp + ";\nuwsgi_temp_path " + temp +
           ";\nscgi_temp_path " + temp + ";\n" + recipe + "}\n";
}

TEST(ServeBehindProxy, TheRecipesNginxCarriesTheTestAndEachListenersAddress)
{
    if (access(NGINX, X_OK) != 0)
        GTEST_SKIP() << "skipped: no " << NGINX << " (Debian's nginx, tools/packages/serve.txt)";
    TempFolder folder, run;
    std::string log;
    // make_test fills the test folder and hands back a result log in LOG, posted later as each
    // listener's upload.
    make_test(folder.path(), log);
    std::string cert = run.file("cert.pem");
    {
        // A server started only to write the self-signed certificate for test.example.org; the
        // block ends it before the real server is started.
        Server maker(folder.path(), {"--tls-self-signed", cert, "--tls-name", "test.example.org"});
    }
    int serve_port = free_port(), nginx_port = free_port();
    Server server(folder.path(), {"--listen", "127.0.0.1:" + std::to_string(serve_port), "--trust-proxy", "127.0.0.1",
                                  "--logs-per-minute", "1"});
    ASSERT_EQ(server.port(), serve_port) << server.log();
    // Writing a file under temp/ gives nginx the temp folder its config names.
    run.write("temp/.keep", "");
    run.write("nginx.conf", recipe_for(run.path(), nginx_port, serve_port, cert));
    pid_t nginx = fork();
    if (nginx == 0) {
        exec_with({NGINX, "-c", run.file("nginx.conf"), "-p", run.path()}, {});
    }
    TlsReply manifest;
    // Polls up to 50 times, 100 ms apart (about 5 s), while nginx starts. A status of 0 means no
    // reply has come yet.
    for (int wait = 0; wait < 50; wait++) {
        manifest = tls_get(nginx_port, "test.example.org", "/api/test");
        if (manifest.reply.status)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(manifest.reply.status, 200) << manifest.error << "\n" << read_file(run.file("error.log"));
    EXPECT_EQ(manifest.reply.header("cross-origin-embedder-policy"), "require-corp");
    // A file of the test comes through the proxy byte for byte.
    TlsReply clip = tls_get(nginx_port, "test.example.org", "/files/syssound/ok.raw");
    EXPECT_TRUE(clip.reply.body == folder.read("syssound/ok.raw"));

    // Each listener's logs are bounded on their own; what a listener claims to be is not believed.
    auto send_log = [&](const std::string &source, const std::string &extra) {
        std::string request = "POST /api/logs HTTP/1.1\r\nHost: test.example.org\r\nConnection: close\r\n"
                              "X-Upload-Id: " + upload_id() + "\r\n" + extra +
                              "Content-Length: " + std::to_string(log.size()) + "\r\n\r\n" + log;
        return tls_request(nginx_port, "test.example.org", request, source).reply.status;
    };
    EXPECT_EQ(send_log("127.0.0.21", ""), 201);
    EXPECT_EQ(send_log("127.0.0.22", ""), 201);
    EXPECT_EQ(send_log("127.0.0.21", "X-Forwarded-For: 10.1.2.3\r\n"), 429);
    // Ambiguous framing never reaches the server as two requests.
    std::string smuggle = "POST /api/logs HTTP/1.1\r\nHost: test.example.org\r\nConnection: close\r\n"
                          "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
                          "GET /files/config.txt HTTP/1.1\r\nHost: x\r\n\r\n";
    // Content-Length 4 with a chunked body that ends at once; the GET of config.txt after it would
    // be a second request if the framing were read two ways.
    TlsReply smuggled = tls_request(nginx_port, "test.example.org", smuggle, "127.0.0.23");
    EXPECT_NE(smuggled.reply.status, 200);
    // The smuggled GET's answer, marked by [testname], must not appear in the reply.
    EXPECT_EQ(smuggled.reply.body.find("[testname]"), std::string::npos);

    // SIGQUIT asks nginx to shut down gracefully, and a clean exit gives status 0.
    kill(nginx, SIGQUIT);
    EXPECT_EQ(wait_status(nginx), 0) << read_file(run.file("error.log"));
    std::string server_log = server.log();
    // The server's log names each listener by the forwarded address, not by nginx's 127.0.0.1.
    EXPECT_NE(server_log.find("127.0.0.21: stored"), std::string::npos) << server_log;
    EXPECT_NE(server_log.find("127.0.0.22: stored"), std::string::npos) << server_log;
    EXPECT_NE(server_log.find("127.0.0.21 POST /api/logs: 429"), std::string::npos) << server_log;
}

} // namespace
