// earbench-serve under many requests at once: logs of one sound sent together each get their own
// number, retries racing their first sending store nothing twice, and a clip's gzip form being made
// while others ask for it is never sent half made.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "harness.h"
#include "serve_support.h"

namespace {

TEST(ServeConcurrency, LogsSentTogetherGetTheirOwnNumbersAndFilesStayWhole)
{
    TempFolder folder;
    std::string log;
    make_test(folder.path(), log);
    // The bound is raised far above the 48 logs stored here, so the per-address count never
    // answers 429 and only the upload ids decide 201 or 200.
    Server server(folder.path(), {"--logs-per-minute", "10000"});
    ASSERT_GT(server.port(), 0) << server.log();
    // 12 senders with 4 logs each make 48 uploads; each is posted twice, so 96 posts and 48 gzip
    // fetches run against one server.
    const int senders = 12, logs_each = 4;
    std::vector<std::vector<std::string>> names(senders);
    // Each sender counts its faults in its own slot, so no two threads write one element; the
    // slots are read only after every thread is joined.
    std::vector<int> faults(senders, 0);
    std::string clip = folder.read("castanets_lp8k.raw");
    std::vector<std::thread> threads;
    for (int t = 0; t < senders; t++) {
        // The thread index is captured by value so each thread keeps its own slot; everything else
        // is shared by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < logs_each; i++) {
                // A fresh id per log; the racing retry reuses it, so both posts name the same
                // upload.
                std::string id = upload_id();
                Reply first, again;
                // The retry races the first sending on another connection.
                std::thread retry([&] { again = post_log(server.port(), log, id); });
                first = post_log(server.port(), log, id);
                retry.join();
                // Exactly one of the pair must have stored (201) and the other found it stored
                // (200), and both bodies must name one file; 201 with 201 means stored twice, and
                // 200 with 200 means stored by neither.
                faults[t] += !((first.status == 201 && again.status == 200) ||
                               (first.status == 200 && again.status == 201)) || first.body != again.body;
                // Only the first body is kept, since a differing second body has already counted
                // as a fault.
                names[t].push_back(first.body);
                Reply packed = get(server.port(), "/files/castanets_lp8k.raw", {"Accept-Encoding: gzip"});
                // The server may answer plain or gzipped; the gzipped form is unpacked before
                // comparing with the clip on disk, so a half-made gzip form fails the comparison.
                std::string bytes = packed.header("content-encoding") == "gzip" ? gunzip(packed.body) : packed.body;
                faults[t] += packed.status != 200 || bytes != clip;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    // 48 distinct bodies mean no two uploads were answered with the same name.
    std::set<std::string> distinct;
    for (int t = 0; t < senders; t++) {
        EXPECT_EQ(faults[t], 0) << "sender " << t;
        distinct.insert(names[t].begin(), names[t].end());
    }
    EXPECT_EQ(distinct.size(), (size_t)senders * logs_each);
    // The names must run from 1 to 48 with no gap, for example demo_chord_log1.txt, each named in
    // some reply and each holding the whole log.
    for (int n = 1; n <= senders * logs_each; n++) {
        std::string name = "demo_chord_log" + std::to_string(n) + ".txt";
        EXPECT_TRUE(distinct.count("{\"stored\":\"" + name + "\"}")) << name;
        EXPECT_TRUE(folder.read(name) == log) << name;
    }
    // No 49th file: a retry that stored again would have taken the next number.
    EXPECT_FALSE(folder.exists("demo_chord_log" + std::to_string(senders * logs_each + 1) + ".txt"));
    EXPECT_EQ(server.stop(), 0) << server.log();
}

// The watchdog shuts connections past their deadlines while the library's threads answer and
// close others: every listener still gets whole answers, and the server stops cleanly.
TEST(ServeConcurrency, DeadlinesCutConnectionsWhileOthersAreAnswered)
{
    TempFolder folder;
    std::string log;
    make_test(folder.path(), log);
    // A request head must be whole within 1 and a connection ends after 2, both shorter than the 3
    // each client keeps going, so deadlines strike while other requests are being answered.
    Server server(folder.path(), {"--head-timeout", "1", "--connection-life", "2"});
    ASSERT_GT(server.port(), 0) << server.log();
    std::string config = folder.read("config.txt");
    std::vector<int> faults(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            // Each client loops for 3 seconds, outlasting the connection life, so its kept
            // connections are cut mid-use.
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (std::chrono::steady_clock::now() < until) {
                int stalled = connect_to(server.port());
                // 14 bytes of a request line with no end, left to run into the head timeout;
                // MSG_NOSIGNAL makes a send on a closed socket fail instead of raising SIGPIPE in
                // the test.
                send(stalled, "GET /files/con", 14, MSG_NOSIGNAL);
                int kept = connect_to(server.port());
                std::string request = "GET /files/config.txt HTTP/1.1\r\nHost: x\r\n\r\n";
                // Up to five requests on one connection, 100 ms apart, so the connection life can
                // run out between them.
                for (int i = 0; i < 5; i++) {
                    if (send(kept, request.data(), request.size(), MSG_NOSIGNAL) <= 0)
                        break;
                    Reply r = read_reply(kept, 3);
                    if (r.status == 0)
                        break;  // ended at half its life
                    // Whatever answer does come must be a 200 with the whole config.txt; a cut
                    // connection shows up as status 0 and is no fault.
                    faults[t] += r.status != 200 || r.body != config;
                    if (r.header("connection") == "close")
                        break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                close(kept);
                // Stalled connections are closed after 0, 500, 1000 or 1500 ms by t % 4, some
                // before the 1-second head timeout and some after, so the client's close races the
                // watchdog's.
                std::this_thread::sleep_for(std::chrono::milliseconds(500 * (t % 4)));
                close(stalled);
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    for (int t = 0; t < 8; t++)
        EXPECT_EQ(faults[t], 0) << "client " << t;
    EXPECT_EQ(server.stop(), 0) << server.log();
}

} // namespace
