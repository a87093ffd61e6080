// What the server answers, apart from the sockets: the page, the manifest, the test's files and
// the log intake. Every answer carries the isolation headers the page's threads need.
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "clip_forms.h"
#include "log_intake.h"
#include "results.h"
#include "served_folder.h"

namespace serve {

struct Request {
    std::string method;
    std::string target;   // as sent: the path with its percent escapes, and any query
    std::string address;  // the client's address
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    const std::string *shared_body = nullptr;  // lives as long as the site
    int fd = -1;                               // a file to send whole, owned by the response's sender
    long long size = 0;                        // of the file
    std::string refusal;                       // why the request was refused, for the server's log
    std::string stored;                        // the name a log was stored under
};

struct SiteSettings {
    IntakeSettings intake;
    bool shuffle_sounds = false;  // each listener's own order of the sounds (sound_order.h)
    std::string introduction;     // the organiser's introduction.txt, "" when there is none
    ResultsSettings results;      // the organiser's results page
    time_t close_at = 0;          // when logs stop being taken; 0: never by time
    // --logs-only: the page is a static site at this origin (https://test.example.org); only its
    // logs are taken, with CORS for that origin alone. "" serves the whole test.
    std::string logs_only_origin;
};

class Site {
public:
    // assets: the folder with the page's files (index.html, its scripts and the WebAssembly).
    Site(const ServedTest &test, const std::string &assets, const SiteSettings &settings);
    ~Site();
    Site(const Site &) = delete;
    Site &operator=(const Site &) = delete;

    // Answers a request from its head; sets wants_body (and answers nothing yet) for a log that
    // may be taken, whose body then goes to finish().
    Response begin(const Request &request, bool &wants_body, std::chrono::steady_clock::time_point now);
    Response finish(const Request &request);

    // What the results page shows of the folder's files that changed since SHA256SUMS.
    void set_watch(const ClipWatch *watch) { results_.set_watch(watch); }

private:
    struct Packed;  // a file's gzip form, made once
    Response file(const std::string &path, const std::string &content_type, bool gzip_allowed,
                  const Request &request);
    const std::string *gzip_of(const std::string &path, int fd);
    Response clip_segment(const std::string &path);
    Response page(const Request &request);

    std::string manifest_part(const std::string &listener) const;
    Response manifest(const Request &request);
    Response config_for(const std::string &listener);
    Response refused_log(int status, const Request &request, const std::string &reason);
    Response begin_log(const Request &request, bool &wants_body, std::chrono::steady_clock::time_point now);
    Response logs_only(const Request &request, const std::string &path, bool &wants_body,
                       std::chrono::steady_clock::time_point now);
    Response with_cors(Response r) const;

    const ServedTest &test_;
    std::string assets_;
    SiteSettings settings_;
    LogIntake intake_;
    Closing closing_;
    Results results_;
    ClipForms clip_forms_;
    std::mutex packed_mutex_;
    std::map<std::string, std::unique_ptr<Packed>> packed_;
    size_t packed_bytes_ = 0;
};

// The target's path decoded; false for a target that is no plain path ("%" without two hex digits,
// an encoded NUL, no leading "/"). The query is dropped.
// True for a page file whose name carries a hash of its content (NAME.HASH.EXT, 16 hexadecimal
// digits), which never changes under that name: browsers may keep it for good.
bool content_named(const std::string &name);

bool decode_target(const std::string &target, std::string &path);

// The value of KEY in the target's query, as sent; "" when it has none.
std::string query_value(const std::string &target, const std::string &key);

// A refusal: JSON {"error": REASON} under /api/, plain text elsewhere.
Response error_answer(int status, const std::string &path, const std::string &reason);

} // namespace serve
