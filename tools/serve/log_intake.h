// Result logs sent by the page: read with earbench-report's reader, matched to the served test,
// and stored with their records (listener_records) under the tester's own name rule, atomically
// and never over another file.
#pragma once
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "log_store.h"
#include "result_log.h"
#include "served_folder.h"

namespace serve {

const size_t LOG_BYTES_MAX = 64 * 1024;  // a log of ten encoders with thirty answers each is under 20 KB

// What the organiser asks of each listener besides their logs.
enum class AliasMode { off, optional, required };

struct IntakeSettings {
    int per_minute = 20;                 // logs stored from one address in any 60 seconds
    int refusals_per_minute = 60;        // posts refused from one address in any 60 seconds
    AliasMode alias = AliasMode::off;    // whether the page asks for an alias, and whether it must be given
    bool record_addresses = false;       // the sender's address in each record
};

// The page sends with each log, beside X-Upload-Id, these headers (each may be left out: the
// record then says nothing of it), texts percent-encoded as UTF-8 (encodeURIComponent):
//   X-Listener-Id: the id kept in the listener's browser, 1 to 64 of [A-Za-z0-9_-]
//   X-Listener-Alias: what the listener typed (stored only when the organiser asked for it)
//   X-Browser: the browser's name and version, at most 200 bytes
//   X-Audio-Sample-Rate: of the audio output, frames a second, a whole number
//   X-Audio-Output-Latency: the output latency the browser reports, seconds, such as 0.0213
//   X-Clips-Digest: the digest of the clips as received (clips_digest in file_list.h), 64 hex digits
struct SenderHeaders {
    std::string listener, alias, browser, sample_rate, output_latency, clips;  // as sent, still encoded
    std::string address;
};

// The record's fields from the headers; false with a one-line reason when one is malformed.
bool read_sender(const SenderHeaders &sent, const IntakeSettings &settings, tool_common::ListenerRecord &record,
                 std::string &error);

struct LogAnswer {
    int status = 0;          // 200, 201, 400, 429 or 500
    std::string json;        // {"stored":NAME} or {"error":REASON}
    std::string refusal;     // for the server's own log; "" when the log was taken
    int retry_after = 0;     // seconds, with 429
    std::string stored;      // the log's name, with 201
};

using tool_common::log_file_name;

// 32 hexadecimal digits.
bool valid_upload_id(const std::string &id);

class LogIntake {
public:
    LogIntake(const ServedTest &test, const IntakeSettings &settings);

    // Whether ADDRESS may send a log now: false with a 429 answer when its logs stored, or its
    // posts refused, in the last minute reached the bound. Counts nothing.
    bool admit(const std::string &address, std::chrono::steady_clock::time_point now, LogAnswer &refused);
    // Counts an answered post of ADDRESS: a log stored (201) against one bound, a refusal (4xx)
    // against the other; a retry answered with its earlier log counts against neither.
    void count(const std::string &address, int status, std::chrono::steady_clock::time_point now);

    // Reads, checks and stores BODY with its record; a retry of an upload id answers with the log
    // it stored before, also after a restart or a crash.
    LogAnswer take(const std::string &body, const std::string &upload_id, const SenderHeaders &sender);

    const IntakeSettings &settings() const { return settings_; }

private:
    using Times = std::deque<std::chrono::steady_clock::time_point>;
    struct Sent {
        Times stored, refused;
    };
    std::string problem_of(const report::ResultLog &log) const;

    const ServedTest &test_;
    IntakeSettings settings_;
    std::mutex mutex_;
    tool_common::LogStore store_;
    std::map<std::string, Sent> sent_;  // per address
};

} // namespace serve
