#include "log_intake.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "folder_format.h"
#include "no_links.h"
#include "output_file.h"
#include "result_log.h"

namespace serve {

namespace {

const std::chrono::seconds WINDOW(60);

std::string error_json(const std::string &reason)
{
    return "{\"error\":" + json_string(reason) + "}";
}

LogAnswer refuse(int status, const std::string &reason)
{
    LogAnswer a;
    a.status = status;
    a.json = error_json(reason);
    a.refusal = reason;
    return a;
}

// The log names the test's encoders, in the test's order, the original first: a client cannot
// store names of its own (which the organiser's terminal or spreadsheet would then show).
bool same_encoders(const report::ResultLog &log, const std::vector<std::string> &encoders)
{
    if (encoders.empty() || log.original != encoders[0] || log.encoders.size() + 1 != encoders.size())
        return false;
    for (size_t i = 0; i < log.encoders.size(); i++)
        if (log.encoders[i].name != encoders[i + 1])
            return false;
    return true;
}

} // namespace

bool valid_upload_id(const std::string &id)
{
    if (id.size() != 32)
        return false;
    for (char c : id)
        if (!isxdigit((unsigned char)c))
            return false;
    return true;
}

LogIntake::LogIntake(const ServedTest &test, int per_minute) : test_(test), per_minute_(per_minute)
{
    int folder = open_without_links(test_.folder, O_RDONLY | O_DIRECTORY);
    if (folder >= 0) {
        store_.load(folder);
        close(folder);
    }
}

bool LogIntake::admit(const std::string &address, std::chrono::steady_clock::time_point now, LogAnswer &refused)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (sent_.size() > 4096) {  // forget the addresses that have been quiet for a minute
        for (auto i = sent_.begin(); i != sent_.end();)
            i = i->second.empty() || now - i->second.back() >= WINDOW ? sent_.erase(i) : std::next(i);
    }
    auto &times = sent_[address];
    while (!times.empty() && now - times.front() >= WINDOW)
        times.pop_front();
    if ((int)times.size() >= per_minute_) {
        auto wait = std::chrono::duration_cast<std::chrono::seconds>(times.front() + WINDOW - now).count() + 1;
        refused = refuse(429, "more than " + std::to_string(per_minute_) + " logs a minute from " + address);
        refused.retry_after = (int)wait;
        return false;
    }
    times.push_back(now);
    return true;
}

LogAnswer LogIntake::take(const std::string &body, const std::string &upload_id)
{
    if (test_.program != "earbench")
        return refuse(400, "this folder is for " + test_.program + ", which keeps no logs");
    report::ResultLog log;
    report::ReadError error;
    if (!report::read_result_log(body, log, error))
        return refuse(400, "not a result log: line " + std::to_string(error.line) + ": " + error.message);
    if (log.release != test_.release)
        return refuse(400, "a log of earbench " + log.release + ", but the test runs " + test_.release);
    if (log.test != test_.title)
        return refuse(400, "a log of another test than \"" + test_.title + "\"");
    bool sound_known = false;
    for (const std::string &sound : test_.sounds)
        sound_known = sound_known || sound == log.sound;
    if (!sound_known)
        return refuse(400, "a log of a sound this test does not have");
    if (!same_encoders(log, test_.encoders))
        return refuse(400, "a log whose encoders are not this test's");

    tool_common::ListenerRecord record;
    record.upload = upload_id;
    record.received = tool_common::utc_time_text(time(nullptr));
    record.release = log.release;
    int folder = open_without_links(test_.folder, O_RDONLY | O_DIRECTORY);
    if (folder < 0)
        return refuse(500, std::string("the log could not be stored: ") + strerror(errno));
    tool_common::StoreResult stored;
    std::string reason;
    bool ok = store_.store(folder, body, log.test, log.sound, record, stored, reason);
    close(folder);
    if (!ok)
        return refuse(500, "the log could not be stored: " + reason);
    LogAnswer answer;
    answer.status = stored.again ? 200 : 201;
    answer.stored = stored.again ? "" : stored.name;
    answer.json = "{\"stored\":" + json_string(stored.name) + "}";
    return answer;
}

} // namespace serve
