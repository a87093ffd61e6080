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
#include "served_test.h"

namespace serve {

const size_t LOG_BYTES_MAX = 64 * 1024;  // a log of ten encoders with thirty answers each is under 20 KB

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
    // per_minute: logs taken from one address in any 60 seconds.
    LogIntake(const ServedTest &test, int per_minute);

    // Counts a log sent from ADDRESS; false with a 429 answer when the address is over its bound.
    bool admit(const std::string &address, std::chrono::steady_clock::time_point now, LogAnswer &refused);

    // Reads, checks and stores BODY with its record; a retry of an upload id answers with the log
    // it stored before, also after a restart or a crash.
    LogAnswer take(const std::string &body, const std::string &upload_id);

private:
    const ServedTest &test_;
    int per_minute_;
    std::mutex mutex_;
    tool_common::LogStore store_;
    std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> sent_;  // per address
};

} // namespace serve
