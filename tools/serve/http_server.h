// The sockets: libmicrohttpd's event loop on a few threads of its own, which gives every
// connection an idle timeout, a bound on its header memory and a bound per address, so that slow
// or many connections cannot hold the others up.
#pragma once
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct MHD_Daemon;

namespace serve {

class Site;

// One line in the server's own log (standard error), with the time; whatever in TEXT came from
// outside (a request's path, a name in config.txt) is escaped here, once.
void log_line(const std::string &text);

struct ServerSettings {
    std::string address = "127.0.0.1";  // numeric, IPv4 or IPv6
    int port = 0;                       // 0 for a free one
    std::string tls_cert_pem, tls_key_pem;  // HTTPS when given
    // Proxies whose X-Forwarded-For names the listener (canonical numeric addresses). Their
    // connections are bounded only by the server's total: the proxy bounds each listener's.
    std::vector<std::string> trusted_proxies;
    unsigned head_seconds = 10;   // for the TLS handshake and each request's head
    unsigned life_seconds = 600;  // a connection's whole life
    unsigned ipv4_prefix = 24, ipv6_prefix = 64;  // the bits of an address that make its network
    unsigned connections_per_network = 400;       // a room of 60 behind one address, six each
};

struct ConnectionState;

class HttpServer {
public:
    explicit HttpServer(Site &site) : site_(site) {}
    ~HttpServer() { stop(); }

    // Listens as SETTINGS say. False with a reason.
    bool start(const ServerSettings &settings, std::string &error);
    int port() const;
    // Stops accepting, lets the requests being answered finish, and closes every connection.
    void stop();

    Site &site() { return site_; }

    const ServerSettings &settings() const { return settings_; }
    bool trusted_proxy(const std::string &address) const;

    // Connections open per network and per private address, to refuse one over the bound with a
    // line naming it.
    bool admit_connection(const std::string &address);
    void connection_opened(ConnectionState *state);
    void connection_closed(ConnectionState *state);
    // A connection's progress, which the watchdog reads.
    void request_head_received(ConnectionState *state);
    void request_ended(ConnectionState *state);

private:
    void watch();
    void count(const std::string &address, int change);

    Site &site_;
    ServerSettings settings_;
    MHD_Daemon *daemon_ = nullptr;
    std::mutex connections_mutex_;
    std::map<std::string, unsigned> per_address_, per_network_;
    std::set<ConnectionState *> live_;  // under connections_mutex_
    std::thread watchdog_;
    std::condition_variable stopping_;
    bool stop_watching_ = false;
};

} // namespace serve
