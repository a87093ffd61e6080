#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <linux/tcp.h>  // tcp_info with the bytes received, which glibc's lacks
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <vector>

#include "networks.h"
#include "site.h"
#include "terminal_text.h"

namespace serve {

namespace {

const unsigned THREADS = 4;
const unsigned CONNECTIONS_MAX = 1000;
const unsigned CONNECTIONS_PER_ADDRESS = 32;  // one machine of a private network: a browser opens six
const unsigned IDLE_SECONDS = 10;             // a connection that sends nothing for this long is closed
const auto BODY_DEADLINE = std::chrono::seconds(15);  // a log sent slower than this is cut off
const auto WATCH_TICK = std::chrono::milliseconds(200);

using Clock = std::chrono::steady_clock;

} // namespace

// One connection, from its start to its close. The library's threads change it as requests come;
// the watchdog reads the times under the server's connections mutex.
struct ConnectionState {
    std::string address;  // the TCP peer
    int fd = -1;
    Clock::time_point opened;
    Clock::time_point awaiting_since;  // since when a request's head is awaited
    bool awaiting_head = true;         // the TLS handshake, or a request's head, not yet whole
    unsigned answered = 0;
    bool in_request = false;           // a request line came
    std::string cut;                   // why the watchdog shut it
};

namespace {

// What the peer has sent on the socket FD, or -1 when unknown.
long long bytes_received(int fd)
{
    struct tcp_info info;
    socklen_t size = sizeof info;
    if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(struct tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return -1;
    return (long long)info.tcpi_bytes_received;
}

struct RequestState {
    HttpServer *server = nullptr;
    ConnectionState *connection = nullptr;
    Request request;
    Clock::time_point begun;
    bool head_done = false;
    bool wants_body = false;  // a log that may be taken
    bool too_big = false;     // the body passed the bound: the rest is dropped
    bool holding = false;     // a refusal judged on the head, sent at the body's end
    Response held;
};

ConnectionState *connection_state(MHD_Connection *connection)
{
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? (ConnectionState *)info->socket_context : nullptr;
}

void log_from_library(void *, const char *format, va_list args)
{
    char text[512];
    vsnprintf(text, sizeof text, format, args);
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    log_line("http: " + line);
}

enum MHD_Result accept_connection(void *cls, const struct sockaddr *address, socklen_t)
{
    return ((HttpServer *)cls)->admit_connection(address_text(address)) ? MHD_YES : MHD_NO;
}

void notify_connection(void *cls, MHD_Connection *connection, void **socket_context,
                       enum MHD_ConnectionNotificationCode code)
{
    auto *server = (HttpServer *)cls;
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        const MHD_ConnectionInfo *fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        auto *state = new ConnectionState;
        state->address = address_text(info ? info->client_addr : nullptr);
        // A socket of its own for the watchdog: shutting it down acts on the connection, and the
        // number stays the connection's until this closes it, whenever the library closes its own.
        state->fd = fd ? fcntl(fd->connect_fd, F_DUPFD_CLOEXEC, 0) : -1;
        state->opened = state->awaiting_since = Clock::now();
        *socket_context = state;
        server->connection_opened(state);
        return;
    }
    auto *state = (ConnectionState *)*socket_context;
    if (!state)
        return;
    // A browser opens connections ahead of need and closes, or leaves, those it did not use: no
    // line for one that sent nothing at all (a close it sent counts one byte), nor, over HTTPS,
    // for one the client closed before any request (its handshake done, which plain HTTP lacks).
    // The watchdog writes `cut` under the connections' lock while the connection is live: read it
    // only once connection_closed has taken the connection out of its sight.
    bool https = !server->settings().tls_cert_pem.empty();
    long long sent = bytes_received(state->fd);
    server->connection_closed(state);
    bool closed_by_client = state->cut.empty();
    bool unused = !state->in_request && state->answered == 0 &&
                  ((sent >= 0 && sent <= (closed_by_client ? 1 : 0)) || (https && closed_by_client));
    if (state->in_request || (state->answered == 0 && !unused)) {
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - state->opened).count();
        log_line(state->address + ": connection closed after " + std::to_string(seconds) + " s " +
                 (state->in_request ? "in the middle of a request" : "without a whole request") +
                 (state->cut.empty() ? "" : ", " + state->cut));
    }
    delete state;
    *socket_context = nullptr;
}

void *begin_request(void *cls, const char *uri, MHD_Connection *connection)
{
    auto *state = new RequestState;
    state->server = (HttpServer *)cls;
    state->connection = connection_state(connection);
    state->request.target = uri;
    state->begun = Clock::now();
    if (state->connection) {
        state->connection->in_request = true;
        state->request.address = state->connection->address;
    }
    return state;
}

void end_request(void *cls, MHD_Connection *, void **context, enum MHD_RequestTerminationCode code)
{
    auto *state = (RequestState *)*context;
    if (!state)
        return;
    if (state->connection && code == MHD_REQUEST_TERMINATED_COMPLETED_OK) {
        state->connection->in_request = false;
        state->connection->answered++;
        ((HttpServer *)cls)->request_ended(state->connection);
    }
    delete state;
    *context = nullptr;
}

// The path is decoded by the site itself, strictly.
size_t keep_escapes(void *, MHD_Connection *, char *s)
{
    return strlen(s);
}

enum MHD_Result collect_header(void *cls, enum MHD_ValueKind, const char *key, const char *value)
{
    auto *request = (Request *)cls;
    std::string name = key;
    for (char &c : name)
        c = (char)tolower((unsigned char)c);
    request->headers[name] = value ? value : "";
    return MHD_YES;
}

enum MHD_Result last_forwarded(void *cls, enum MHD_ValueKind, const char *key, const char *value)
{
    if (strcasecmp(key, "X-Forwarded-For") == 0 && value) {
        std::string list = value;
        *(std::string *)cls = list.substr(list.rfind(',') == std::string::npos ? 0 : list.rfind(',') + 1);
    }
    return MHD_YES;
}

// The listener's address as a trusted proxy forwards it: the last entry of the last
// X-Forwarded-For, which the proxy itself wrote; the proxy's own address when there is none.
std::string forwarded_address(MHD_Connection *connection, const std::string &proxy)
{
    std::string last;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, last_forwarded, &last);
    last.erase(0, last.find_first_not_of(" \t"));
    last.erase(last.find_last_not_of(" \t") + 1);
    std::string address = canonical_address(last);
    return address.empty() ? proxy : address;
}

struct Framing {
    std::vector<std::string> lengths, encodings;
};

enum MHD_Result collect_framing(void *cls, enum MHD_ValueKind, const char *key, const char *value)
{
    auto *framing = (Framing *)cls;
    std::string trimmed = value ? value : "";
    trimmed.erase(0, trimmed.find_first_not_of(" \t"));
    trimmed.erase(trimmed.find_last_not_of(" \t") + 1);
    if (strcasecmp(key, "Content-Length") == 0)
        framing->lengths.push_back(trimmed);
    else if (strcasecmp(key, "Transfer-Encoding") == 0)
        framing->encodings.push_back(trimmed);
    return MHD_YES;
}

// Why the request's body has no one sure end, as two servers in a row could read it differently
// (request smuggling behind a proxy); "" when its framing is plain.
std::string framing_ambiguity(MHD_Connection *connection)
{
    Framing framing;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, collect_framing, &framing);
    if (!framing.encodings.empty() && !framing.lengths.empty())
        return "both Content-Length and Transfer-Encoding";
    bool chunked_alone = framing.encodings.size() == 1 && strcasecmp(framing.encodings[0].c_str(), "chunked") == 0;
    if (!framing.encodings.empty() && !chunked_alone)
        return "a Transfer-Encoding other than chunked";
    for (const std::string &length : framing.lengths) {
        if (length.empty() || length.size() > 18 || length.find_first_not_of("0123456789") != std::string::npos)
            return "a Content-Length that is not a number";
        if (length != framing.lengths[0])
            return "Content-Length headers that differ";
    }
    return "";
}

enum MHD_Result send(MHD_Connection *connection, RequestState *state, Response &r)
{
    MHD_Response *response;
    if (r.fd >= 0) {
        response = MHD_create_response_from_fd64((uint64_t)r.size, r.fd);
        if (!response)
            close(r.fd);
    } else if (r.shared_body) {
        response = MHD_create_response_from_buffer(r.shared_body->size(), (void *)r.shared_body->data(),
                                                   MHD_RESPMEM_PERSISTENT);
    } else {
        response = MHD_create_response_from_buffer(r.body.size(), (void *)r.body.data(), MHD_RESPMEM_MUST_COPY);
    }
    if (!response)
        return MHD_NO;
    for (const auto &h : r.headers)
        MHD_add_response_header(response, h.first.c_str(), h.second.c_str());
    // Past half its life a connection ends with this answer, so that one in use is renewed
    // long before the watchdog would cut it.
    if (state->connection && !MHD_get_response_header(response, "Connection") &&
        Clock::now() - state->connection->opened > std::chrono::seconds(state->server->settings().life_seconds) / 2)
        MHD_add_response_header(response, "Connection", "close");
    if (!r.refusal.empty())
        log_line(state->request.address + " " + state->request.method + " " +
                 state->request.target + ": " + std::to_string(r.status) + ", " + r.refusal);
    else if (!r.stored.empty())
        log_line(state->request.address + ": stored " + r.stored);
    enum MHD_Result queued = MHD_queue_response(connection, (unsigned)r.status, response);
    MHD_destroy_response(response);
    return queued;
}

enum MHD_Result answer(void *cls, MHD_Connection *connection, const char *, const char *method, const char *,
                       const char *upload_data, size_t *upload_data_size, void **context)
{
    auto *server = (HttpServer *)cls;
    Site &site = server->site();
    auto *state = (RequestState *)*context;
    if (!state)
        return MHD_NO;
    // A POST is judged on its head. Only a body announced over the bound is answered at once (an
    // answer queued on the first call closes the connection, and what the client still sends may
    // cost it the answer); any other refusal waits for the body's end, as every other request's
    // answer does, and the connection stays open for the next request.
    if (!state->head_done) {
        state->head_done = true;
        state->request.method = method;
        MHD_get_connection_values(connection, MHD_HEADER_KIND, collect_header, &state->request);
        if (state->connection) {
            server->request_head_received(state->connection);
            if (server->trusted_proxy(state->connection->address))
                state->request.address = forwarded_address(connection, state->connection->address);
        }
        std::string ambiguity = framing_ambiguity(connection);
        if (!ambiguity.empty()) {
            // A proxy in front may have read the body's end elsewhere: what follows is no request.
            std::string path;
            decode_target(state->request.target, path);
            Response refused = error_answer(400, path, ambiguity);
            refused.headers.emplace_back("Connection", "close");
            return send(connection, state, refused);
        }
        if (state->request.method == "POST") {
            Response r = site.begin(state->request, state->wants_body, Clock::now());
            if (r.status == 413)
                return send(connection, state, r);
            if (!state->wants_body) {
                state->held = r;
                state->holding = true;
            }
        }
        return MHD_YES;
    }
    if (*upload_data_size) {
        // An answer cannot be sent in the middle of a body: one over the bound is read on and
        // dropped, and answered at its end; one that takes too long is cut off.
        if (Clock::now() - state->begun > BODY_DEADLINE) {
            log_line(state->request.address + " " + state->request.method + " " +
                     state->request.target + ": connection closed, the body came too slowly");
            return MHD_NO;
        }
        if (!state->too_big && state->request.body.size() + *upload_data_size > LOG_BYTES_MAX) {
            state->too_big = true;
            state->request.body.clear();
        }
        if (!state->too_big)
            state->request.body.append(upload_data, *upload_data_size);
        *upload_data_size = 0;
        return MHD_YES;
    }
    if (state->too_big) {
        Response refused = error_answer(413, "/api/logs", "a body over " + std::to_string(LOG_BYTES_MAX) + " bytes");
        return send(connection, state, refused);
    }
    if (state->holding)
        return send(connection, state, state->held);
    bool wants_body = state->wants_body;
    Response r = wants_body ? site.finish(state->request) : site.begin(state->request, wants_body, Clock::now());
    return send(connection, state, r);
}

} // namespace

void log_line(const std::string &text)
{
    time_t now = time(nullptr);
    struct tm tm;
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", localtime_r(&now, &tm));
    fprintf(stderr, "%s earbench-serve: %s\n", stamp, tool_common::terminal_safe(text).c_str());
}

bool HttpServer::start(const ServerSettings &settings, std::string &error)
{
    settings_ = settings;
    const std::string &address = settings.address;
    int port = settings.port;
    sockaddr_storage storage;
    memset(&storage, 0, sizeof storage);
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ERROR_LOG;
    auto *v4 = (sockaddr_in *)&storage;
    auto *v6 = (sockaddr_in6 *)&storage;
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons((uint16_t)port);
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons((uint16_t)port);
        flags |= address == "::" ? MHD_USE_DUAL_STACK : MHD_USE_IPv6;  // "::" takes IPv4 too
    } else {
        error = "not an address: " + address;
        return false;
    }
    MHD_OptionItem tls[] = {
        {MHD_OPTION_HTTPS_MEM_KEY, 0, (void *)settings.tls_key_pem.c_str()},
        {MHD_OPTION_HTTPS_MEM_CERT, 0, (void *)settings.tls_cert_pem.c_str()},
        {MHD_OPTION_END, 0, nullptr},
    };
    bool https = !settings.tls_cert_pem.empty();
    if (https && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
        error = "this build of libmicrohttpd has no TLS";
        return false;
    }
    if (https)
        flags |= MHD_USE_TLS;
    daemon_ = MHD_start_daemon(
        flags, (uint16_t)port, accept_connection, this, answer, this, MHD_OPTION_EXTERNAL_LOGGER, log_from_library,
        nullptr, MHD_OPTION_SOCK_ADDR, (struct sockaddr *)&storage,
        MHD_OPTION_THREAD_POOL_SIZE, THREADS, MHD_OPTION_CONNECTION_LIMIT, CONNECTIONS_MAX,
        MHD_OPTION_CONNECTION_TIMEOUT, IDLE_SECONDS,
        MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024, MHD_OPTION_URI_LOG_CALLBACK, begin_request, this,
        MHD_OPTION_NOTIFY_COMPLETED, end_request, this, MHD_OPTION_NOTIFY_CONNECTION, notify_connection,
        this, MHD_OPTION_UNESCAPE_CALLBACK,
        keep_escapes, nullptr, MHD_OPTION_ARRAY, https ? tls : tls + 2, MHD_OPTION_END);
    if (!daemon_) {
        error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + strerror(errno);
        return false;
    }
    stop_watching_ = false;
    watchdog_ = std::thread([this] { watch(); });
    return true;
}

bool HttpServer::trusted_proxy(const std::string &address) const
{
    for (const std::string &proxy : settings_.trusted_proxies)
        if (proxy == address)
            return true;
    return false;
}

void HttpServer::count(const std::string &address, int change)
{
    if (trusted_proxy(address))
        return;
    auto step = [change](std::map<std::string, unsigned> &counts, const std::string &key) {
        unsigned &open = counts[key];
        open += change;
        if (open == 0)
            counts.erase(key);
    };
    step(per_network_, network_of(address, settings_.ipv4_prefix, settings_.ipv6_prefix));
    if (private_address(address))
        step(per_address_, address);
}

// Counted as it is admitted, so that the server's threads, which accept side by side, never admit
// one too many; the count goes down as the connection closes. A public address may be a whole
// room behind one router, so only its network is bounded; on a private network each address is
// one machine.
bool HttpServer::admit_connection(const std::string &address)
{
    std::lock_guard<std::mutex> lock(connections_mutex_);
    if (!trusted_proxy(address)) {
        std::string network = network_of(address, settings_.ipv4_prefix, settings_.ipv6_prefix);
        auto on_network = per_network_.find(network);
        if (on_network != per_network_.end() && on_network->second >= settings_.connections_per_network) {
            log_line(address + ": connection refused, " + std::to_string(on_network->second) + " already open from " +
                     network);
            return false;
        }
        auto on_address = per_address_.find(address);
        if (private_address(address) && on_address != per_address_.end() &&
            on_address->second >= CONNECTIONS_PER_ADDRESS) {
            log_line(address + ": connection refused, " + std::to_string(on_address->second) + " already open from it");
            return false;
        }
    }
    count(address, +1);
    return true;
}

void HttpServer::connection_opened(ConnectionState *state)
{
    std::lock_guard<std::mutex> lock(connections_mutex_);
    live_.insert(state);
}

void HttpServer::connection_closed(ConnectionState *state)
{
    std::lock_guard<std::mutex> lock(connections_mutex_);
    live_.erase(state);
    count(state->address, -1);
    if (state->fd >= 0)
        close(state->fd);
    state->fd = -1;
}

void HttpServer::request_head_received(ConnectionState *state)
{
    std::lock_guard<std::mutex> lock(connections_mutex_);
    state->awaiting_head = false;
}

void HttpServer::request_ended(ConnectionState *state)
{
    std::lock_guard<std::mutex> lock(connections_mutex_);
    state->awaiting_head = true;
    state->awaiting_since = Clock::now();
}

// The library's timeout restarts with every byte and bounds neither a request's head nor a
// connection's life: this thread does, by shutting the socket, which the library then closes as
// one the client closed.
void HttpServer::watch()
{
    const auto head = std::chrono::seconds(settings_.head_seconds), life = std::chrono::seconds(settings_.life_seconds);
    std::unique_lock<std::mutex> lock(connections_mutex_);
    while (!stop_watching_) {
        stopping_.wait_for(lock, WATCH_TICK);
        auto now = Clock::now();
        for (ConnectionState *state : live_) {
            if (!state->cut.empty() || state->fd < 0)
                continue;
            if (state->awaiting_head && now - state->awaiting_since > head)
                state->cut = "no whole request head within " + std::to_string(settings_.head_seconds) + " s";
            else if (now - state->opened > life)
                state->cut = "open for " + std::to_string(settings_.life_seconds) + " s, the longest a connection lasts";
            else
                continue;
            shutdown(state->fd, SHUT_RDWR);
        }
    }
}

int HttpServer::port() const
{
    const MHD_DaemonInfo *info = daemon_ ? MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT) : nullptr;
    return info ? info->port : 0;
}

void HttpServer::stop()
{
    if (watchdog_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(connections_mutex_);
            stop_watching_ = true;
        }
        stopping_.notify_all();
        watchdog_.join();
    }
    if (daemon_)
        MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

} // namespace serve
