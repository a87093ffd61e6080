// earbench-serve under the attacks a server on a network meets: heads sent a byte at a time, a
// connection kept busy forever, one network opening every connection it can. Each runs on the
// loopback range, or in a network namespace the test makes, where a public network can be
// played with addresses of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "harness.h"
#include "serve_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connection from SOURCE to DESTINATION:PORT (both numeric, same family); -1 when refused at once.
int connect_from(const std::string &source, const std::string &destination, int port)
{
    bool v6 = destination.find(':') != std::string::npos;
    sockaddr_storage from = {}, to = {};
    socklen_t size;
    if (v6) {
        auto *f = (sockaddr_in6 *)&from, *t = (sockaddr_in6 *)&to;
        f->sin6_family = t->sin6_family = AF_INET6;
        inet_pton(AF_INET6, source.c_str(), &f->sin6_addr);
        inet_pton(AF_INET6, destination.c_str(), &t->sin6_addr);
        t->sin6_port = htons((uint16_t)port);
        size = sizeof(sockaddr_in6);
    } else {
        auto *f = (sockaddr_in *)&from, *t = (sockaddr_in *)&to;
        f->sin_family = t->sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &f->sin_addr);
        inet_pton(AF_INET, destination.c_str(), &t->sin_addr);
        t->sin_port = htons((uint16_t)port);
        size = sizeof(sockaddr_in);
    }
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_IP, IP_FREEBIND, &one, sizeof one);  // any address of a network routed here
    if (fd < 0 || bind(fd, (sockaddr *)&from, size) != 0 || connect(fd, (sockaddr *)&to, size) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

bool closed_by_server(int fd)
{
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// A GET /api/test from SOURCE on a fresh connection: the status, 0 for none.
int status_from(const std::string &source, const std::string &destination, int port)
{
    int fd = connect_from(source, destination, port);
    if (fd < 0)
        return 0;
    std::string request = "GET /api/test HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    int status = read_reply(fd, 5).status;
    close(fd);
    return status;
}

// The attack: COUNT connections spread over SOURCES, each having sent the start of a head.
std::vector<int> hold_connections(const std::vector<std::string> &sources, size_t count, const std::string &destination,
                                  int port)
{
    std::vector<int> held;
    for (size_t i = 0; i < count; i++) {
        int fd = connect_from(sources[i % sources.size()], destination, port);
        if (fd >= 0) {
            send(fd, "G", 1, MSG_NOSIGNAL);
            held.push_back(fd);
        }
    }
    return held;
}

// How many of FDS the server still holds open once it has refused what it refuses.
size_t still_open(const std::vector<int> &fds)
{
    size_t open = fds.size(), last = 0;
    for (int settle = 0; settle < 30 && open != last; settle++) {
        std::this_thread::sleep_for(100ms);
        last = open;
        open = 0;
        for (int fd : fds)
            open += !closed_by_server(fd);
    }
    return open;
}

void close_all(std::vector<int> &fds)
{
    for (int fd : fds)
        close(fd);
    fds.clear();
}

class AttackTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        struct rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;  // 1,500 connections at once
        setrlimit(RLIMIT_NOFILE, &limit);
        folder = new TempFolder;
        std::string log;
        make_test(folder->path(), log);
    }
    static void TearDownTestSuite() { delete folder; }
    static TempFolder *folder;
};
TempFolder *AttackTest::folder;

// A head sent a byte at a time never lets the idle timeout run out; the head's own deadline
// closes it, over TLS too, where the handshake is part of it.
TEST_F(AttackTest, AHeadSentAByteAtATimeIsCutAtItsDeadline)
{
    TempFolder certificate;
    std::string kept = certificate.file("cert.pem");
    for (bool tls : {false, true}) {
        std::vector<std::string> args = {"--head-timeout", "2"};
        if (tls)
            args.insert(args.end(), {"--tls-self-signed", kept});
        Server server(folder->path(), args);
        std::string hello = tls ? std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(64, '\x01')
                                : "GET /api/test HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(100, 'a');
        int fd = connect_to(server.port());
        auto started = Clock::now();
        bool cut = false;
        for (size_t i = 0; i < hello.size() && !cut; i++) {
            cut = send(fd, &hello[i], 1, MSG_NOSIGNAL) <= 0 || closed_by_server(fd);
            std::this_thread::sleep_for(250ms);
        }
        close(fd);
        EXPECT_TRUE(cut) << (tls ? "TLS: " : "HTTP: ") << "a byte every 250 ms kept the connection";
        EXPECT_LT(Clock::now() - started, 8s) << "cut by the idle timeout, not the head's deadline";
        std::string log;
        for (int wait = 0; wait < 20 && log.find("within 2 s") == std::string::npos; wait++) {
            std::this_thread::sleep_for(100ms);
            log = server.log();
        }
        EXPECT_NE(log.find("connection closed after 2 s without a whole request, no whole request head within 2 s"),
                  std::string::npos)
            << log;
    }
}

// A connection in use for longer than its life is ended at an answer past half of it, and one
// that trickles a body past its whole life is shut.
TEST_F(AttackTest, AConnectionsLifeIsBounded)
{
    Server server(folder->path(), {"--head-timeout", "2", "--connection-life", "4"});
    int fd = connect_to(server.port());
    auto started = Clock::now();
    int answers = 0;
    bool told_to_close = false;
    while (!told_to_close && Clock::now() - started < 6s) {
        std::string request = "GET /api/test HTTP/1.1\r\nHost: x\r\n\r\n";
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        Reply r = read_reply(fd, 2);
        ASSERT_EQ(r.status, 200) << "answer " << answers;
        answers++;
        told_to_close = r.header("connection") == "close";
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_TRUE(told_to_close);
    EXPECT_GT(answers, 1) << "told to close before half its life";
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(closed_by_server(fd));
    close(fd);

    // A log's body, a byte every 300 ms, well within the idle timeout and the body's 15 s.
    std::string log = "earbench v2.4 log" + std::string(100, '.');
    int trickle = connect_to(server.port());
    std::string head = "POST /api/logs HTTP/1.1\r\nHost: x\r\nX-Upload-Id: " + upload_id() +
                       "\r\nContent-Length: " + std::to_string(log.size()) + "\r\n\r\n";
    send(trickle, head.data(), head.size(), MSG_NOSIGNAL);
    started = Clock::now();
    bool cut = false;
    for (size_t i = 0; i < log.size() && !cut; i++) {
        cut = send(trickle, &log[i], 1, MSG_NOSIGNAL) <= 0 || closed_by_server(trickle);
        std::this_thread::sleep_for(300ms);
    }
    close(trickle);
    EXPECT_TRUE(cut);
    EXPECT_LT(Clock::now() - started, 8s);
    std::string server_log;
    for (int wait = 0; wait < 20 && server_log.find("the longest a connection lasts") == std::string::npos; wait++) {
        std::this_thread::sleep_for(100ms);
        server_log = server.log();
    }
    EXPECT_NE(server_log.find("in the middle of a request, open for 4 s, the longest a connection lasts"),
              std::string::npos)
        << server_log;
}

// 1,100 connections from 40 addresses of one network (28 each, under the per-address bound), each
// holding a head open: the network gets its share and no more, and a listener from another
// network is answered while they are open. A room of 60 listeners on one private network, six
// connections each, is let in all the same.
TEST_F(AttackTest, OneNetworkCannotTakeEverySlot)
{
    Server server(folder->path(), {"--head-timeout", "60"});
    std::vector<std::string> attackers, room;
    for (int i = 0; i < 40; i++)
        attackers.push_back("127.0.0." + std::to_string(10 + i));
    for (int i = 0; i < 60; i++)
        room.push_back("127.0.2." + std::to_string(10 + i));
    std::vector<int> attack = hold_connections(attackers, 1100, "127.0.0.1", server.port());
    std::vector<int> listeners = hold_connections(room, 360, "127.0.0.1", server.port());
    EXPECT_EQ(still_open(attack), 400u);
    EXPECT_EQ(still_open(listeners), 360u) << "a room of 60 was turned away";
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(status_from("127.0.1." + std::to_string(5 + i), "127.0.0.1", server.port()), 200) << "try " << i;
    EXPECT_EQ(still_open(attack), 400u) << "the attack's connections closed before the listener was answered";
    close_all(attack);
    close_all(listeners);
    EXPECT_NE(server.log().find("connection refused, 400 already open from 127.0.0.0/24"), std::string::npos);
}

// A network namespace of this test's own, with public addresses on its loopback device: the
// caller's network stays untouched. False with the reason where namespaces are not allowed.
bool enter_network_namespace(std::string &why)
{
    if (unshare(CLONE_NEWNET) != 0) {
        uid_t uid = getuid();
        gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            why = std::string("no network namespace can be made here (") + strerror(errno) + ")";
            return false;
        }
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    const char *const setup[] = {
        "ip link set lo up",
        "ip -6 route add local 2001:db8:a::/64 dev lo",  // the attacker's /64
        "ip -6 addr add 2001:db8:b::1/128 dev lo",       // a listener elsewhere
        "ip -6 addr add 2001:db8:c::1/128 dev lo",       // the server
        "ip route add local 203.0.113.0/24 dev lo",      // a room behind one public address, and a listener
    };
    for (const char *command : setup)
        if (system((std::string(command) + " 2>/dev/null").c_str()) != 0) {
            why = std::string("cannot set up the namespace's network: ") + command;
            return false;
        }
    return true;
}

// The same from one IPv6 host through 1,100 addresses of its /64; and a public IPv4 address,
// which may be a whole room behind its router, holds more than one machine's connections.
TEST_F(AttackTest, OneIPv6NetworkCannotTakeEverySlot)
{
    std::string why;
    if (!enter_network_namespace(why))
        GTEST_SKIP() << "skipped: " << why;
    Server server(folder->path(), {"--listen", "[::]:0", "--head-timeout", "60"});
    ASSERT_GT(server.port(), 0) << server.log();
    std::vector<std::string> attackers;
    for (int i = 0; i < 1100; i++) {
        char address[64];
        snprintf(address, sizeof address, "2001:db8:a::%x:%x", 1 + i / 256, i % 256);
        attackers.push_back(address);
    }
    std::vector<int> attack = hold_connections(attackers, 1100, "2001:db8:c::1", server.port());
    EXPECT_EQ(still_open(attack), 400u);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(status_from("2001:db8:b::1", "2001:db8:c::1", server.port()), 200) << "try " << i;
    EXPECT_EQ(status_from("203.0.113.200", "127.0.0.1", server.port()), 200) << "over IPv4";
    EXPECT_EQ(still_open(attack), 400u);
    std::vector<int> room = hold_connections({"203.0.113.9"}, 100, "127.0.0.1", server.port());
    EXPECT_EQ(still_open(room), 100u) << "a public address held to one machine's bound";
    close_all(attack);
    close_all(room);
    EXPECT_NE(server.log().find("connection refused, 400 already open from 2001:db8:a::/64"), std::string::npos);
}

} // namespace
