/*
 * Takes result logs posted for one served test and decides whether to store them. A post should
 * pass `admit` first, which keeps a sliding one-minute record per address of logs stored and posts
 * refused. It then goes through `take`, which checks the log against the test, turns the sender's
 * headers into a listener record and hands both to `store_`. Finally `count` adds the answer's
 * status to that address's record. `mutex_` guards the per-address times, and `store_` is loaded
 * once from the test folder when the intake is built.
 */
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
#include "file_list.h"

namespace serve {

namespace {

// The length of the sliding window for both per-address limits: `forget_before` drops times this
// old, and the `Retry-After` wait is measured against it.
const std::chrono::seconds WINDOW(60);

std::string error_json(const std::string &reason)
{
    return "{\"error\":" + json_string(reason) + "}";
}

// The reason goes both into the JSON body sent back and into `refusal`, so the same text can be
// logged.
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
    // With test encoders {"o","a","b"}, `log.original` must be "o" and `log.encoders` must be
    // exactly two entries named "a" then "b"; an empty list never matches.
    if (encoders.empty() || log.original != encoders[0] || log.encoders.size() + 1 != encoders.size())
        return false;
    for (size_t i = 0; i < log.encoders.size(); i++)
        if (log.encoders[i].name != encoders[i + 1])
            return false;
    return true;
}

} // namespace

// Exactly 32 hexadecimal digits, in either case.
bool valid_upload_id(const std::string &id)
{
    if (id.size() != 32)
        return false;
    for (char c : id)
        if (!isxdigit((unsigned char)c))
            return false;
    return true;
}

namespace {

int hex_value(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// %XX undone; false for a '%' without two hexadecimal digits.
bool percent_decode(const std::string &text, std::string &decoded)
{
    decoded.clear();
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        // Both digits must exist before the end, so a trailing "%4" fails rather than reading past
        // the text.
        int high = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
        int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
        if (high < 0 || low < 0)
            return false;
        // "%2F" gives 2*16+15 = 47. Any byte value can come out, NUL included.
        decoded += (char)(high * 16 + low);
        i += 2;
    }
    return true;
}

bool whole_number(const std::string &text, long low, long high, long &value)
{
    // At most nine digits, so `strtol` cannot overflow before the range check. Leading zeros pass:
    // "007" is 7.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = strtol(text.c_str(), nullptr, 10);
    return value >= low && value <= high;
}

// Seconds as a decimal number, "0.0213"; false for anything else or over 10 s.
bool seconds_value(const std::string &text, double &value)
{
    // The character set shuts out signs, exponents and spaces. `strtod` must then consume the
    // whole text, so "1.2.3" fails where parsing stops at its second dot.
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789.") != std::string::npos ||
        text[0] == '.')
        return false;
    char *end = nullptr;
    value = strtod(text.c_str(), &end);
    return end && *end == 0 && value >= 0 && value <= 10;
}

bool listener_id(const std::string &id)
{
    return !id.empty() && id.size() <= tool_common::LISTENER_ID_MAX &&
           id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") ==
               std::string::npos;
}

} // namespace

bool read_sender(const SenderHeaders &sent, const IntakeSettings &settings, tool_common::ListenerRecord &record,
                 std::string &error)
{
    // An absent listener id is allowed; only a given one must match the pattern.
    if (!sent.listener.empty() && !listener_id(sent.listener)) {
        error = "X-Listener-Id is not 1 to 64 letters, digits, '-' or '_'";
        return false;
    }
    record.listener = sent.listener;
    std::string alias;
    // Both headers are decoded even when aliases are off, so a badly encoded alias is refused in
    // every mode.
    if (!percent_decode(sent.alias, alias) || !percent_decode(sent.browser, record.browser)) {
        error = "X-Listener-Alias or X-Browser is not percent-encoded";
        return false;
    }
    if (settings.alias != AliasMode::off)
        record.alias = alias;
    // In required mode an alias of only spaces and tabs counts as none.
    if (settings.alias == AliasMode::required && alias.find_first_not_of(" \t") == std::string::npos) {
        error = "no alias (X-Listener-Alias): the organiser asks every listener for one";
        return false;
    }
    // With no sample-rate header the record keeps 0.
    long rate = 0;
    if (!sent.sample_rate.empty() && !whole_number(sent.sample_rate, 1, 1000000, rate)) {
        error = "X-Audio-Sample-Rate is not a whole number of frames a second";
        return false;
    }
    record.sample_rate = rate;
    if (!sent.output_latency.empty() && !seconds_value(sent.output_latency, record.output_latency)) {
        error = "X-Audio-Output-Latency is not a number of seconds from 0 to 10";
        return false;
    }
    if (!sent.clips.empty() && !tool_common::is_sha256_hex(sent.clips)) {
        error = "X-Clips-Digest is not 64 lowercase hexadecimal digits";
        return false;
    }
    record.clips = sent.clips;
    if (settings.record_addresses)
        record.address = sent.address;
    // `record_problem` judges the whole record, so the fields the store fills later get
    // placeholder values of the right shape. That way only the sender's texts decide the answer.
    tool_common::ListenerRecord texts_only = record;  // what the store sets later, set to pass
    texts_only.upload = std::string(32, '0');
    texts_only.log = std::string(64, '0');
    texts_only.number = 1;
    texts_only.release = "2.4";
    error = tool_common::record_problem(texts_only);
    return error.empty();
}

// If the folder cannot be opened, the store is left unloaded rather than failing construction.
LogIntake::LogIntake(const ServedTest &test, const IntakeSettings &settings) : test_(test), settings_(settings)
{
    int folder = open_without_links(test_.folder, O_RDONLY | O_DIRECTORY);
    if (folder >= 0) {
        store_.load(folder);
        close(folder);
    }
}

namespace {

// Times are appended in increasing order, so dropping expired ones from the front leaves only the
// last minute.
void forget_before(std::deque<std::chrono::steady_clock::time_point> &times, std::chrono::steady_clock::time_point now)
{
    while (!times.empty() && now - times.front() >= WINDOW)
        times.pop_front();
}

} // namespace

bool LogIntake::admit(const std::string &address, std::chrono::steady_clock::time_point now, LogAnswer &refused)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Quiet addresses are swept only once more than 4096 are tracked. Any entry with both windows
    // empty after forgetting is erased.
    if (sent_.size() > 4096) {  // forget the addresses that have been quiet for a minute
        for (auto i = sent_.begin(); i != sent_.end();) {
            forget_before(i->second.stored, now);
            forget_before(i->second.refused, now);
            i = i->second.stored.empty() && i->second.refused.empty() ? sent_.erase(i) : std::next(i);
        }
    }
    // `operator[]` creates an entry for an address not seen before.
    Sent &sent = sent_[address];
    forget_before(sent.stored, now);
    forget_before(sent.refused, now);
    // The stored-log limit is tested first, so when both limits are reached the answer names the
    // log limit.
    const bool too_many_logs = (int)sent.stored.size() >= settings_.per_minute;
    const Times *full = too_many_logs                                                   ? &sent.stored
                        : (int)sent.refused.size() >= settings_.refusals_per_minute ? &sent.refused
                                                                                    : nullptr;
    if (!full)
        return true;
    // The wait lasts until the oldest time leaves the window, rounded down to seconds plus one. If
    // it is 45.3 s old, 14.7 s remain, giving 14 + 1 = 15.
    auto wait = std::chrono::duration_cast<std::chrono::seconds>(full->front() + WINDOW - now).count() + 1;
    refused = refuse(429, too_many_logs ? "more than " + std::to_string(settings_.per_minute) + " logs a minute from " + address
                                        : "more than " + std::to_string(settings_.refusals_per_minute) +
                                              " refused posts a minute from " + address);
    refused.retry_after = (int)wait;
    return false;
}

void LogIntake::count(const std::string &address, int status, std::chrono::steady_clock::time_point now)
{
    // Only new stores (201) and client refusals other than 429 are counted. A log stored again
    // (200), a rate-limit refusal or a server failure leaves both windows unchanged.
    if (status != 201 && (status < 400 || status >= 500 || status == 429))
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    Sent &sent = sent_[address];
    (status == 201 ? sent.stored : sent.refused).push_back(now);
}

// Why LOG is not a whole log of this test, or "".
std::string LogIntake::problem_of(const report::ResultLog &log) const
{
    // Checks run in this order and the first failure is the reason given.
    if (log.release != test_.release)
        return "a log of earbench " + log.release + ", but the test runs " + test_.release;
    if (log.test != test_.title)
        return "a log of another test than \"" + test_.title + "\"";
    bool sound_known = false;
    for (const std::string &sound : test_.sounds)
        sound_known = sound_known || sound == log.sound;
    if (!sound_known)
        return "a log of a sound this test does not have";
    bool encoders_known = same_encoders(log, test_.encoders);
    // Suffixes are indexed like `test_.encoders`, so encoder i's clip must be the sound name,
    // suffix i+1 and `CLIP_EXTENSION`.
    for (size_t i = 0; encoders_known && i < log.encoders.size(); i++)
        encoders_known = log.encoders[i].clip == log.sound + test_.suffixes[i + 1] + CLIP_EXTENSION;
    if (!encoders_known)
        return "a log whose encoders are not this test's";
    return "";
}

LogAnswer LogIntake::take(const std::string &body, const std::string &upload_id, const SenderHeaders &sender)
{
    // Only earbench tests keep logs; every other program's folder refuses the post before the body
    // is parsed.
    if (test_.program != "earbench")
        return refuse(400, "this folder is for " + test_.program + ", which keeps no logs");
    report::ResultLog log;
    report::ReadError error;
    if (!report::read_result_log(body, log, error))
        return refuse(400, "not a result log: line " + std::to_string(error.line) + ": " + error.message);
    std::string problem = problem_of(log);
    if (!problem.empty())
        return refuse(400, problem);

    tool_common::ListenerRecord record;
    std::string reason;
    if (!read_sender(sender, settings_, record, reason))
        return refuse(400, reason);
    // The fields the sender cannot set are filled only after `read_sender` has checked the
    // sender's own.
    record.upload = upload_id;
    record.received = tool_common::utc_time_text(time(nullptr));
    record.release = log.release;
    // The folder is opened again for each store without following links, and closed whether or not
    // the store succeeds.
    int folder = open_without_links(test_.folder, O_RDONLY | O_DIRECTORY);
    if (folder < 0)
        return refuse(500, std::string("the log could not be stored: ") + strerror(errno));
    tool_common::StoreResult stored;
    bool ok = store_.store(folder, body, log.test, log.sound, record, stored, reason);
    close(folder);
    if (!ok)
        return refuse(500, "the log could not be stored: " + reason);
    LogAnswer answer;
    // A log the store already had is answered 200 with nothing newly stored. Both answers name the
    // stored file in the JSON.
    answer.status = stored.again ? 200 : 201;
    answer.stored = stored.again ? "" : stored.name;
    answer.json = "{\"stored\":" + json_string(stored.name) + "}";
    return answer;
}

} // namespace serve
