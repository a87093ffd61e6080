// earbench-serve as a user runs it: the real process on a free port of 127.0.0.1, spoken to over
// real sockets, byte by byte where a test needs to send something no browser would.
#pragma once
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

// A running earbench-serve on FOLDER; stopped with SIGTERM when the object goes.
class Server {
public:
    explicit Server(const std::string &folder, const std::vector<std::string> &args = {});
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    int port() const { return port_; }
    const std::string &url() const { return url_; }  // the address it says to open
    const std::string &out() const { return out_; }  // what it printed on start
    std::string log() const;                         // its standard error so far
    // Sends SIGNAL and waits; the exit status, or 128 + the signal that ended it.
    int stop(int signal_number = 15);

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string out_, url_, err_path_;
};

struct Reply {
    int status = 0;                              // 0: the connection closed without an answer
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;                            // as sent (gzip undone by the caller)
    std::string header(const std::string &name) const;
};

// A connection to 127.0.0.1:PORT, from SOURCE (another loopback address) when given; -1 on failure.
int connect_to(int port, const std::string &source = "");
// Reads one answer (or up to the close) within SECONDS.
Reply read_reply(int fd, int seconds = 10);
// Sends REQUEST's bytes as they are on a new connection and reads the answer.
Reply exchange(int port, const std::string &request, const std::string &source = "");

Reply get(int port, const std::string &target, const std::vector<std::string> &headers = {});
Reply post_log(int port, const std::string &body, const std::string &upload_id,
               const std::vector<std::string> &headers = {}, const std::string &source = "");

// A GET over HTTPS to 127.0.0.1:PORT, asking for SERVER_NAME, trusting any certificate (the test
// checks it): the answer, and the certificate the server showed.
struct TlsReply {
    Reply reply;
    std::string error;        // of the handshake; "" when it succeeded
    std::string certificate;  // DER
    std::string fingerprint;  // SHA-256, "AB:CD:…"
};
TlsReply tls_get(int port, const std::string &server_name, const std::string &target);
// REQUEST's bytes over HTTPS, from SOURCE (another loopback address) when given; the request
// should ask to close the connection, as the answer is read to the close.
TlsReply tls_request(int port, const std::string &server_name, const std::string &request,
                     const std::string &source = "");

std::string gunzip(const std::string &packed);
// A fresh upload id for each call.
std::string upload_id();

// Every file below FOLDER with its bytes, to see that a request left it as it was.
std::map<std::string, std::string> snapshot(const std::string &folder);

// A demo test folder (make_demo) with a log of sound "chord" saved by the headless tester in LOG.
void make_test(const std::string &folder, std::string &log);
