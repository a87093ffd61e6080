/*
 * Serves the organiser's pages under /results: a sign-in form, a status page with listeners and
 * logs per sound, an SVG chart, and a form that closes the test. Results::answer gates each
 * request in order. The page is off without a secret and reachable only over HTTPS or from
 * loopback. A request counts as signed in only when its cookie equals session_, which login sets
 * after comparing the posted secret. data and chart both call refresh under mutex_, which reruns
 * the report program only when the folder changed and two seconds have passed, and caches its text
 * and chart. Closing combines a set closing time with a close made on request.
 */
#include "results.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "clip_watch.h"
#include "listener_records.h"
#include "site.h"

// Passed to posix_spawn, so the report program inherits the server's environment.
extern char **environ;

namespace serve {

namespace {

const char *const COOKIE = "earbench_results";
const auto REPORT_EVERY = std::chrono::seconds(2);  // the report is made again at most this often

// Headers of every HTML page here: nothing cached, no scripts under default-src 'none', forms
// posted only to this origin, and no framing by other pages.
const char *const PAGE_HEADERS[][2] = {
    {"Content-Type", "text/html; charset=utf-8"},
    {"Cache-Control", "no-store"},
    {"Content-Security-Policy",
     "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'"},
    {"Referrer-Policy", "no-referrer"},
    {"Cross-Origin-Opener-Policy", "same-origin"},
    {"Cross-Origin-Embedder-Policy", "require-corp"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
    {"X-Content-Type-Options", "nosniff"},
};

// Escapes the five characters that matter in HTML text and in quoted attributes. Every other byte,
// including those above 0x7f, passes unchanged.
std::string html(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// TEXT as valid UTF-8 (json_string's repair), for a page.
std::string utf8(const std::string &text)
{
    // json_string has already replaced broken UTF-8 with U+FFFD and escaped quotes, backslashes
    // and control bytes. This loop drops the surrounding quotes and undoes the escapes.
    std::string quoted = json_string(text), out;
    for (size_t i = 1; i + 1 < quoted.size(); i++) {
        if (quoted[i] != '\\') {
            out += quoted[i];
            continue;
        }
        char next = quoted[++i];
        if (next == 'u') {
            unsigned code = (unsigned)std::stoul(quoted.substr(i + 1, 4), nullptr, 16);
            out += code == '\n' || code == '\t' ? (char)code : '?';
            i += 4;
        } else {
            // Escaped quotes and backslashes become the character itself.
            out += next;
        }
    }
    return out;
}

Response page(int status, const std::string &title, const std::string &body)
{
    Response r;
    r.status = status;
    for (const auto &h : PAGE_HEADERS)
        r.headers.emplace_back(h[0], h[1]);
    // Only the title is escaped here. The body is inserted as ready HTML, so callers escape what
    // they put into it.
    r.body = "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + html(title) +
             "</title><meta name=\"viewport\" content=\"width=device-width\"><style>body{font-family:sans-serif;"
             "margin:1em}pre{font-size:13px;overflow-x:auto}img{max-width:100%}</style></head><body>" + body +
             "</body></html>\n";
    return r;
}

Response login_page(int status, const std::string &title, const std::string &note)
{
    return page(status, "Results of " + title,
                "<h1>Results of " + html(utf8(title)) + "</h1>" + (note.empty() ? "" : "<p>" + html(note) + "</p>") +
                    "<form method=\"post\" action=\"/results/login\"><label>Secret shown when the server "
                    "started: <input name=\"secret\" type=\"password\" autocomplete=\"off\" size=\"70\" "
                    "required></label> <button>Show the results</button></form>");
}

// Splits the Cookie header at ';', drops leading spaces, and returns the first item beginning with
// NAME=. It returns "" when there is none, which same_secret never accepts.
std::string cookie_value(const std::string &cookies, const std::string &name)
{
    size_t at = 0;
    while (at < cookies.size()) {
        size_t end = std::min(cookies.find(';', at), cookies.size());
        std::string item = cookies.substr(at, end - at);
        item.erase(0, item.find_first_not_of(' '));
        // Matching NAME plus '=' keeps a longer cookie name that starts with NAME from being
        // taken.
        if (item.compare(0, name.size() + 1, name + "=") == 0)
            return item.substr(name.size() + 1);
        at = end + 1;
    }
    return "";
}

std::string header_of(const Request &request, const char *name)
{
    auto i = request.headers.find(name);
    return i == request.headers.end() ? "" : i->second;
}

// The form's field NAME, its + and %XX undone.
std::string form_field(const std::string &body, const std::string &name)
{
    // query_value splits at '&' and matches KEY=, so the "/?" prefix lets it read a urlencoded
    // form body.
    std::string raw = query_value("/?" + body, name), out;
    for (size_t i = 0; i < raw.size(); i++) {
        if (raw[i] == '+') {
            out += ' ';
        } else if (raw[i] == '%' && i + 2 < raw.size() && isxdigit((unsigned char)raw[i + 1]) &&
                   isxdigit((unsigned char)raw[i + 2])) {
            // Two hex digits after '%' give one byte: "%2B" becomes '+'. A '%' without two hex
            // digits after it stays as it is.
            out += (char)std::stoi(raw.substr(i + 1, 2), nullptr, 16);
            i += 2;
        } else {
            out += raw[i];
        }
    }
    return out;
}

bool loopback(const std::string &address)
{
    // Matches IPv4 loopback, IPv6 ::1, and IPv4-mapped loopback in text form.
    return address.compare(0, 4, "127.") == 0 || address == "::1" || address.compare(0, 11, "::ffff:127.") == 0;
}

std::string read_file(const std::string &path)
{
    // A file that cannot be opened reads as "".
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs PROGRAM ARGS with standard output and error read into OUT; false when it could not run.
bool run_program(const std::vector<std::string> &args, std::string &out)
{
    int pipe_fds[2];
    // Both pipe ends are close-on-exec. The dup2 actions give the child its own copies as
    // descriptors 1 and 2, which survive exec, so the child keeps no other pipe end.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    // argv[0] is used as a path as it stands. posix_spawn does not search PATH.
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end is closed before reading, so read sees end of file once the child and
    // its copies exit.
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        return false;
    }
    char buffer[65536];
    ssize_t n;
    // Reads until end of file and retries on EINTR. Output past 64 MiB is still read but dropped,
    // so the child never blocks on a full pipe.
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0 && out.size() < (64u << 20))
            out.append(buffer, (size_t)n);
    close(pipe_fds[0]);
    int status;
    // Reaps the child. Its exit status is not looked at, so a failing report still returns true
    // with whatever it printed.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

} // namespace

std::string random_secret()
{
    unsigned char bytes[32];
    size_t got = 0;
    // Retries on interruption and on short reads. Any other failure returns "", and allowed() then
    // keeps the page shut.
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return "";
        got += (size_t)n;
    }
    static const char *const HEX = "0123456789abcdef";
    std::string text;
    // Each byte becomes two lowercase hex digits, high nibble first: 0xa7 gives "a7", so 32 bytes
    // give 64 characters.
    for (unsigned char b : bytes) {
        text += HEX[b >> 4];
        text += HEX[b & 15];
    }
    return text;
}

bool same_secret(const std::string &a, const std::string &b)
{
    // An empty value never matches, so a missing cookie or an empty secret cannot sign anyone in.
    if (a.empty() || b.empty())
        return false;
    // A length difference is recorded first. The loop runs over B's length and reads A modulo its
    // size, so it never reads past A. For a="ab" and b="abc", differ starts at 1 and the result is
    // false.
    unsigned char differ = a.size() != b.size();
    for (size_t i = 0; i < b.size(); i++)
        differ |= (unsigned char)(a[i % a.size()] ^ b[i]);
    return differ == 0;
}

time_t Closing::closed_at(time_t now) const
{
    // A close made on request counts from its own time, unless the set closing time came earlier.
    // With close_at_ 1000, a request at 900 gives 900, and a request at 1100 gives 1000 once now
    // reaches 1000.
    time_t on_request = closed_on_request_.load();
    if (on_request != 0 && (close_at_ == 0 || on_request < close_at_))
        return on_request;
    return close_at_ != 0 && now >= close_at_ ? close_at_ : 0;
}

void Closing::close_now(time_t now)
{
    // The exchange from 0 records only the first close. Later calls leave that time unchanged.
    time_t open = 0;
    closed_on_request_.compare_exchange_strong(open, now);
}

Results::Results(const ServedTest &test, const ResultsSettings &settings, Closing &closing)
    : test_(test), settings_(settings), closing_(closing), session_(random_secret())
{
}

bool Results::wants_body(const Request &request, const std::string &path)
{
    return request.method == "POST" && (path == "/results/login" || path == "/results/close");
}

bool Results::allowed(const Request &request) const
{
    // The page is also shut when no randomness gave a session.
    return !settings_.secret.empty() && !session_.empty() && (settings_.https || loopback(request.address));
}

bool Results::signed_in(const Request &request) const
{
    return same_secret(session_, cookie_value(header_of(request, "cookie"), COOKIE));
}

Response Results::answer(const Request &request, const std::string &path)
{
    if (settings_.secret.empty())
        return error_answer(404, path, "no such page: " + path);
    if (!allowed(request))
        return error_answer(403, path, "the results page is open only over HTTPS or from the server's own machine");
    // HEAD is answered like GET.
    bool get = request.method == "GET" || request.method == "HEAD";
    // Sign-in is handled before the cookie check, since it is how the cookie is got.
    if (path == "/results/login" && request.method == "POST")
        return login(request);
    if (!signed_in(request)) {
        if (path == "/results" && get)
            return login_page(200, test_.title, "");
        return error_answer(403, path, "not signed in to the results page");
    }
    if (path == "/results/close" && request.method == "POST") {
        // A form of this page only: its cookie goes with no request from another site.
        closing_.close_now(time(nullptr));
        // 303 makes the browser follow with a GET of /results, so reloading does not post the
        // close again.
        Response r = page(303, "Closed", "");
        r.headers.emplace_back("Location", "/results");
        return r;
    }
    if (!get)
        return error_answer(405, path, request.method + " is not answered here");
    if (path == "/results")
        return data();
    if (path == "/results/chart.svg")
        return chart();
    return error_answer(404, path, "no such page: " + path);
}

Response Results::login(const Request &request)
{
    std::string given = form_field(request.body, "secret");
    given.erase(0, given.find_first_not_of(" \t\r\n"));  // as copied from a terminal or the file
    given.erase(given.find_last_not_of(" \t\r\n") + 1);
    if (!same_secret(settings_.secret, given)) {
        Response r = login_page(403, test_.title, "That is not the secret.");
        // The refusal reason travels with the answer to the caller.
        r.refusal = "a wrong secret for the results page";
        return r;
    }
    Response r = page(303, "Signed in", "");
    r.headers.emplace_back("Location", "/results");
    // The cookie carries session_, never the secret. Strict keeps other sites' requests from
    // carrying it, HttpOnly hides it from scripts, and Secure is added only when serving HTTPS.
    r.headers.emplace_back("Set-Cookie", std::string(COOKIE) + "=" + session_ + "; Path=/results; HttpOnly; SameSite=Strict" +
                                             (settings_.https ? "; Secure" : ""));
    return r;
}

void Results::refresh()
{
    // Callers hold mutex_, which guards the report fields, seen_ and made_.
    struct stat folder_stat, records_stat;
    std::string state;
    // The state joins the folder's modification time with the records file's size, such as
    // "1700.5/2048". A new log changes one of them.
    if (stat(test_.folder.c_str(), &folder_stat) == 0)
        state += std::to_string(folder_stat.st_mtim.tv_sec) + "." + std::to_string(folder_stat.st_mtim.tv_nsec);
    if (stat((test_.folder + "/" + tool_common::RECORDS_FILE).c_str(), &records_stat) == 0)
        state += "/" + std::to_string(records_stat.st_size);
    auto now = std::chrono::steady_clock::now();
    // Nothing runs when the state is unchanged or the last report is under two seconds old. A
    // change inside that window is picked up by a later request. The zero made_ lets the first
    // call through.
    if (state == seen_ || now - made_ < REPORT_EVERY)
        return;
    // Each run gets a fresh private folder for the chart path. If that folder cannot be made, the
    // previous report stays.
    char dir_template[] = "/tmp/earbench-results-XXXXXX";
    if (!mkdtemp(dir_template))
        return;
    std::string chart = std::string(dir_template) + "/chart.svg", text;
    // The program's printed output is shown even when it failed. Only a failure to start replaces
    // it with a note.
    if (!run_program({settings_.report_program, "--plot", chart, test_.folder}, text))
        text = "earbench-report could not be run (" + settings_.report_program + ")";
    report_text_ = text;
    // A missing chart reads as "", which chart() answers with 404.
    report_svg_ = read_file(chart);
    unlink(chart.c_str());
    rmdir(dir_template);
    // seen_ and made_ are updated even after a failed run, so the run is not repeated until the
    // folder changes.
    seen_ = state;
    made_ = now;
}

Response Results::data()
{
    // Counts are read fresh on every request, outside the lock. Only the report output is cached.
    tool_common::RecordsRead read = tool_common::read_records(test_.folder);
    std::set<std::string> listeners;
    std::map<std::string, int> per_sound;
    // Every configured sound gets a row even with no logs. A sound found only in the records gets
    // a row too.
    for (const std::string &sound : test_.sounds)
        per_sound[sound] = 0;
    for (const tool_common::ListenerRecord &r : read.records) {
        // Records without a listener id count as logs but not as listeners.
        if (!r.listener.empty())
            listeners.insert(r.listener);
        per_sound[r.sound]++;
    }
    std::string text;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        refresh();
        text = report_text_;
    }
    time_t now = time(nullptr), closed = closing_.closed_at(now);
    std::string body = "<h1>Results of " + html(utf8(test_.title)) + "</h1>";
    body += "<p>" + std::string(closed ? "The test is closed: no more logs are taken (since " +
                                             tool_common::utc_time_text(closed) + ")."
                                       : "The test is open: logs are taken.") +
            " This page is made again every 5 seconds.</p>";
    body += "<p id=\"listeners\">Listeners so far: " + std::to_string(listeners.size()) + " (by the id each browser "
            "keeps), " + std::to_string(read.records.size()) + " logs with records.</p><table><tr><th>Sound</th>"
            "<th>Logs</th></tr>";
    for (const auto &s : per_sound)
        body += "<tr><td>" + html(utf8(s.first)) + "</td><td>" + std::to_string(s.second) + "</td></tr>";
    body += "</table>";
    // When a watch is set, each line it returns is shown in bold.
    for (const std::string &line : watch_ ? watch_->changed() : std::vector<std::string>())
        body += "<p><strong>" + html(utf8(line)) + "</strong></p>";
    // The record count makes the image's URL change as logs arrive.
    body += "<p><img src=\"/results/chart.svg?" + std::to_string(read.records.size()) + "\" alt=\"the chart\"></p>";
    body += "<pre>" + html(utf8(text)) + "</pre>";
    // The close form is offered only while the test is open.
    if (!closed)
        body += "<form method=\"post\" action=\"/results/close\"><button>Close the test now</button> (no more logs "
                "are taken; this page stays)</form>";
    Response r = page(200, "Results of " + test_.title, body);
    // Makes the browser reload every 5 seconds, as the page's own text says.
    r.headers.emplace_back("Refresh", "5");
    return r;
}

Response Results::chart()
{
    std::string svg;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        refresh();
        svg = report_svg_;
    }
    if (svg.empty())
        return error_answer(404, "/results/chart.svg", "no chart yet: no logs to draw");
    Response r;
    r.headers.emplace_back("Content-Type", "image/svg+xml");
    r.headers.emplace_back("Cache-Control", "no-store");
    // The chart gets its own policy, which allows inline styles but no scripts and no loads.
    r.headers.emplace_back("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
    r.headers.emplace_back("Cross-Origin-Resource-Policy", "same-origin");
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.body = svg;
    return r;
}

} // namespace serve
