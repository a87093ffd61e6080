// The sockets: libmicrohttpd's event loop on a few threads of its own, which gives every
// connection an idle timeout, a bound on its header memory and a bound per address, so that slow
// or many connections cannot hold the others up.
#pragma once
#include <map>
#include <mutex>
#include <string>

struct MHD_Daemon;

namespace serve {

class Site;

// One line in the server's own log (standard error), with the time.
void log_line(const std::string &text);

struct ServerSettings {
    std::string address = "127.0.0.1";  // numeric, IPv4 or IPv6
    int port = 0;                       // 0 for a free one
    std::string tls_cert_pem, tls_key_pem;  // HTTPS when given
};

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

    // Connections open per address, to refuse one over the bound with a line naming it.
    bool admit_connection(const std::string &address);
    void connection_closed(const std::string &address);

private:
    Site &site_;
    MHD_Daemon *daemon_ = nullptr;
    std::mutex connections_mutex_;
    std::map<std::string, unsigned> connections_;
};

} // namespace serve
