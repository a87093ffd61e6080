// The organiser's results page, /results: listeners so far, logs per sound, and earbench-report's
// tables and chart, refreshed as logs arrive. Reached only with a secret made at start, given in
// a form and kept in a cookie (never in a URL), and only over HTTPS or from this machine; the
// listener's page never links to it. From it the organiser can also close the test.
#pragma once
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>

#include "served_folder.h"

namespace serve {

struct Request;
struct Response;
class ClipWatch;

// A new secret: 32 random bytes as 64 hexadecimal digits; "" when the system gives no randomness.
std::string random_secret();

// A == B in a time that depends on their lengths only.
bool same_secret(const std::string &a, const std::string &b);

// Whether logs are taken: until the time the organiser set (0: none), or until closed on request.
class Closing {
public:
    explicit Closing(time_t close_at = 0) : close_at_(close_at) {}
    bool closed(time_t now) const { return closed_at(now) != 0; }
    // When the test closed, or 0 while it is open.
    time_t closed_at(time_t now) const;
    void close_now(time_t now);

private:
    time_t close_at_;
    std::atomic<time_t> closed_on_request_{0};
};

struct ResultsSettings {
    std::string secret;          // "" turns the page off
    bool https = false;
    std::string report_program;  // earbench-report, run on the folder for the tables and chart
};

class Results {
public:
    Results(const ServedTest &test, const ResultsSettings &settings, Closing &closing);

    void set_watch(const ClipWatch *watch) { watch_ = watch; }

    // Answers GET or POST under /results; BODY is the form's or "".
    Response answer(const Request &request, const std::string &path);
    static bool wants_body(const Request &request, const std::string &path);

private:
    bool allowed(const Request &request) const;
    bool signed_in(const Request &request) const;
    Response login(const Request &request);
    Response data();
    Response chart();
    void refresh();

    const ServedTest &test_;
    ResultsSettings settings_;
    Closing &closing_;
    const ClipWatch *watch_ = nullptr;
    std::string session_;  // the cookie's value, random, made at start

    std::mutex mutex_;                      // the report below
    std::string report_text_, report_svg_;  // earbench-report's output and chart, as last made
    std::string seen_;                      // the folder's state they were made from
    std::chrono::steady_clock::time_point made_{};
};

} // namespace serve
