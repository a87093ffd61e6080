/*
 * Starts the server under test as a child process, with its standard output on a pipe and its
 * standard error in a temporary file, reads the output until the address line appears, and takes
 * the port from it. Requests go over new loopback connections: exchange sends raw bytes,
 * read_reply collects one answer, and parse_head splits it into status, lower-cased headers and a
 * body cut to Content-Length. get and post_log build common requests on top of exchange, and
 * tls_request does the same over a GnuTLS client session while also keeping the server's
 * certificate and its SHA-256 fingerprint. snapshot, make_test, upload_id and gunzip prepare
 * folders and check what requests left in them.
 */
#include "serve_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "harness.h"

namespace {

// Uses the steady clock, so the timeouts built on it do not move when the wall clock is set.
long long elapsed_ms(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

} // namespace

Server::Server(const std::string &folder, const std::vector<std::string> &args)
{
    // Standard error goes to a file rather than a pipe, so log() can read everything written so
    // far at any time, and a chatty server never blocks on a full pipe.
    char err_template[] = "/tmp/earbench-serve-err-XXXXXX";
    int err_fd = mkstemp(err_template);
    err_path_ = err_template;
    int out[2];
    if (err_fd < 0 || pipe(out) != 0)
        throw std::runtime_error("no pipe");
    std::vector<std::string> argv = {program_path("earbench-serve")};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(folder);
    pid_ = fork();
    if (pid_ == 0) {
        // PR_SET_PDEATHSIG only applies to the child, so it is set after fork and before exec.
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test that dies leaves no server behind
        dup2(out[1], 1);
        dup2(err_fd, 2);
        close(out[0]);
        exec_with(argv, {});
    }
    close(out[1]);
    close(err_fd);
    // The address line, or the end of its output when it stops at once.
    auto started = std::chrono::steady_clock::now();
    char buffer[4096];
    // "Open URL in a browser", or with --logs-only "Taking logs at URL/api/logs".
    auto address_at = [this]() {
        // The + 5 skips "Open " and the + 15 below skips "Taking logs at ", so both cases return
        // the index of "http".
        size_t at = out_.find("Open http");
        if (at != std::string::npos)
            return at + 5;
        at = out_.find("Taking logs at http");
        return at == std::string::npos ? at : at + 15;
    };
    // Reads until a whole address line has arrived. It also stops when the pipe closes (the server
    // quit at once, as with unusable TLS files) or after 20 s without the line; in both cases
    // port_ stays 0.
    while (address_at() == std::string::npos || out_.find('\n', address_at()) == std::string::npos) {
        pollfd p = {out[0], POLLIN, 0};
        // poll waits at most 200 ms at a time, so the 20 s limit is checked even while the server
        // prints nothing.
        if (poll(&p, 1, 200) <= 0) {
            if (elapsed_ms(started) > 20000)
                break;
            continue;
        }
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        out_.append(buffer, (size_t)n);
    }
    close(out[0]);
    size_t at = address_at();
    if (at != std::string::npos) {
        url_ = out_.substr(at, out_.find(' ', at) - at);
        port_ = atoi(url_.c_str() + url_.rfind(':') + 1);
    }
}

Server::~Server()
{
    stop();
    unlink(err_path_.c_str());
}

std::string Server::log() const
{
    return read_file(err_path_);
}

int Server::stop(int signal_number)
{
    // A second call, or a server that never forked, returns -1 without signalling anything.
    if (pid_ <= 0)
        return -1;
    kill(pid_, signal_number);
    int status = 0;
    // A server that already quit by itself is still reaped here, so its own exit status comes
    // back; the TLS tests expect 2 this way.
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // A process ended by SIGTERM (15) returns 128 + 15 = 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Reply::header(const std::string &name) const
{
    auto i = headers.find(name);
    return i == headers.end() ? "" : i->second;
}

int connect_to(int port, const std::string &source)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    if (!source.empty()) {
        inet_pton(AF_INET, source.c_str(), &a.sin_addr);
        if (bind(fd, (sockaddr *)&a, sizeof a) != 0) {
            close(fd);
            return -1;
        }
    }
    // The same sockaddr is reused for the destination: the port and address are overwritten after
    // the bind.
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

namespace {

// The answer's head once DATA holds it whole; false while it does not.
bool parse_head(const std::string &data, Reply &reply, size_t &head_end, long long &length)
{
    // Nothing is filled in until the blank line that ends the head has arrived, so read_reply can
    // call this after every chunk it receives.
    if ((head_end = data.find("\r\n\r\n")) == std::string::npos)
        return false;
    std::istringstream head(data.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    if (line.compare(0, 5, "HTTP/") == 0)
        reply.status = atoi(line.c_str() + 9);
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        for (char &c : name)
            c = (char)tolower((unsigned char)c);
        // A header repeated in the answer keeps only its last value.
        reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    if (reply.headers.count("content-length"))
        length = atoll(reply.headers["content-length"].c_str());
    return true;
}

} // namespace

Reply read_reply(int fd, int seconds)
{
    Reply reply;
    std::string data;
    auto started = std::chrono::steady_clock::now();
    size_t head_end = std::string::npos;
    long long length = -1;
    char buffer[65536];
    for (;;) {
        // Stops once the head is parsed and Content-Length bytes of body follow it. An answer
        // without Content-Length is read until the peer closes or the time runs out.
        if (head_end != std::string::npos && length >= 0 && data.size() >= head_end + 4 + (size_t)length)
            break;
        // The poll limit is whatever is left of SECONDS, so the whole read, not each wait, is
        // bounded.
        long long left = seconds * 1000LL - elapsed_ms(started);
        pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, (int)left) <= 0)
            break;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        data.append(buffer, (size_t)n);
        if (head_end == std::string::npos)
            parse_head(data, reply, head_end, length);
    }
    if (head_end != std::string::npos)
        reply.body = data.substr(head_end + 4, length >= 0 ? (size_t)length : std::string::npos);
    return reply;
}

TlsReply tls_get(int port, const std::string &server_name, const std::string &target)
{
    return tls_request(port, server_name,
                       "GET " + target + " HTTP/1.1\r\nHost: " + server_name + "\r\nConnection: close\r\n\r\n");
}

TlsReply tls_request(int port, const std::string &server_name, const std::string &request, const std::string &source)
{
    TlsReply out;
    int fd = connect_to(port, source);
    gnutls_session_t session;
    gnutls_certificate_credentials_t credentials;
    // No verification of the peer certificate is set on the session, so the handshake succeeds
    // whatever certificate the server shows, and the tests check it themselves.
    gnutls_certificate_allocate_credentials(&credentials);
    gnutls_init(&session, GNUTLS_CLIENT);
    gnutls_set_default_priority(session);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
    gnutls_server_name_set(session, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
    gnutls_transport_set_int(session, fd);
    gnutls_handshake_set_timeout(session, 10000);
    int result;
    // Non-fatal handshake errors, such as an interrupted call, are retried;
    // gnutls_handshake_set_timeout bounds the whole loop.
    do
        result = gnutls_handshake(session);
    while (result < 0 && !gnutls_error_is_fatal(result));
    if (fd < 0 || result < 0) {
        out.error = fd < 0 ? "cannot connect" : gnutls_strerror(result);
    } else {
        unsigned count = 0;
        const gnutls_datum_t *chain = gnutls_certificate_get_peers(session, &count);
        if (count > 0) {
            out.certificate.assign((const char *)chain[0].data, chain[0].size);
            unsigned char digest[32];
            gnutls_hash_fast(GNUTLS_DIG_SHA256, chain[0].data, chain[0].size, digest);
            // The 32 digest bytes become 32 hex pairs joined by 31 colons; hex holds ":AB" and its
            // terminator.
            for (size_t i = 0; i < sizeof digest; i++) {
                char hex[4];
                snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", digest[i]);
                out.fingerprint += hex;
            }
        }
        for (size_t done = 0; done < request.size();) {
            ssize_t n = gnutls_record_send(session, request.data() + done, request.size() - done);
            if (n < 0 && gnutls_error_is_fatal((int)n))
                break;
            // A non-fatal send error adds nothing to done, so the same bytes are sent again.
            done += n > 0 ? (size_t)n : 0;
        }
        std::string data;
        char buffer[16384];
        ssize_t n;
        // Reads to the close, which is why the request must ask to close the connection.
        while ((n = gnutls_record_recv(session, buffer, sizeof buffer)) > 0 || n == GNUTLS_E_AGAIN ||
               n == GNUTLS_E_INTERRUPTED)
            if (n > 0)
                data.append(buffer, (size_t)n);
        size_t head_end;
        long long length = -1;
        if (parse_head(data, out.reply, head_end, length))
            out.reply.body = data.substr(head_end + 4, length >= 0 ? (size_t)length : std::string::npos);
    }
    gnutls_deinit(session);
    gnutls_certificate_free_credentials(credentials);
    if (fd >= 0)
        close(fd);
    return out;
}

Reply exchange(int port, const std::string &request, const std::string &source)
{
    int fd = connect_to(port, source);
    if (fd < 0)
        return Reply();
    size_t done = 0;
    while (done < request.size()) {
        // MSG_NOSIGNAL keeps a server that closed early from ending the test process with SIGPIPE.
        // When a send fails, whatever answer the server gave is still read.
        ssize_t n = send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    Reply reply = read_reply(fd);
    close(fd);
    return reply;
}

Reply get(int port, const std::string &target, const std::vector<std::string> &headers)
{
    // Connection: close makes the server end the connection after its answer, so read_reply never
    // waits out its timeout.
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const std::string &h : headers)
        request += h + "\r\n";
    return exchange(port, request + "\r\n");
}

Reply post_log(int port, const std::string &body, const std::string &id, const std::vector<std::string> &headers,
               const std::string &source)
{
    std::string request = "POST /api/logs HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                          "Content-Type: text/plain\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n";
    // An empty id leaves out the X-Upload-Id header altogether.
    if (!id.empty())
        request += "X-Upload-Id: " + id + "\r\n";
    for (const std::string &h : headers)
        request += h + "\r\n";
    return exchange(port, request + "\r\n" + body, source);
}

std::string gunzip(const std::string &packed)
{
    z_stream z;
    memset(&z, 0, sizeof z);
    // 15 + 16 sets the largest window and accepts only a gzip wrapper.
    inflateInit2(&z, 15 + 16);
    std::string out;
    char buffer[65536];
    z.next_in = (Bytef *)packed.data();
    z.avail_in = (uInt)packed.size();
    int result;
    do {
        z.next_out = (Bytef *)buffer;
        z.avail_out = sizeof buffer;
        result = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    } while (result == Z_OK);
    inflateEnd(&z);
    return result == Z_STREAM_END ? out : "(not gzip)";
}

std::string upload_id()
{
    static std::atomic<unsigned> count{0};
    char id[40];
    // The process id and a per-process counter make each id distinct across test processes and
    // calls: 8 + 8 + 16 hex digits, 32 in all.
    snprintf(id, sizeof id, "%08x%08x%016x", (unsigned)getpid(), count++, 0xabcU);
    return id;
}

std::map<std::string, std::string> snapshot(const std::string &folder)
{
    std::map<std::string, std::string> files;
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        return files;
    while (dirent *e = readdir(dir)) {
        std::string name = e->d_name, path = folder + "/" + name;
        struct stat st;
        // lstat does not follow links, so a link is recorded as "(not a regular file)" instead of
        // as its target's bytes.
        if (name == "." || name == ".." || lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            // Files in subfolders are keyed by their relative path, such as "sub/file"; an empty
            // folder adds no key at all.
            for (const auto &f : snapshot(path))
                files[name + "/" + f.first] = f.second;
        } else {
            files[name] = S_ISREG(st.st_mode) ? read_file(path) : "(not a regular file)";
        }
    }
    closedir(dir);
    return files;
}

void make_test(const std::string &folder, std::string &log)
{
    pid_t pid = fork();
    if (pid == 0)
        exec_with({program_path("make_demo"), "earbench", folder}, {});
    int status = 0;
    waitpid(pid, &status, 0);
    // The headless run works on a copy, so the log it saves never lands in FOLDER, which the
    // server later serves.
    TempFolder play;
    for (const auto &f : snapshot(folder))
        play.write(f.first, f.second);
    Run save;
    save.folder = play.path();
    save.buttons = "0 -\n10 start\n12 -\n";  // the sample select room saves the first sound's log
    run_program(save);
    log = play.read("demo_chord_log1.txt");
}
