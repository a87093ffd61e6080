/*
 * Checks, writes and reads listener records, one JSON object per line of RECORDS_FILE.
 * record_problem holds the bounds a stored record keeps. record_line writes a record as a line,
 * and parse_record_line reads one back and ends with record_problem, so reading accepts only what
 * appending could have written. append_record validates the record, opens or creates the file,
 * makes a new file's name durable, closes a cut-short line, then writes and fsyncs its line.
 * read_records_at parses each complete line and reports the lines that are no record.
 */
#include "listener_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "file_list.h"
#include "output_file.h"

namespace tool_common {

namespace {

const size_t ADDRESS_MAX = 100;
const size_t RECORDS_BYTES_MAX = (size_t)1 << 30;  // 100,000 records are about 50 MB

// Decodes each sequence from its lead byte. It refuses leads from 0x80 to 0xc1 and from 0xf5 up,
// continuation bytes not of the form 10xxxxxx, overlong forms, surrogates and values above
// 0x10ffff. For c3 a9, c3 & 0x1f = 3 and 3 << 6 | 0x29 = 0xe9, at least 0x80, so it passes. The
// bytes e0 80 80 decode to 0, under 0x800, and fail.
bool valid_utf8(const std::string &text)
{
    for (size_t i = 0; i < text.size();) {
        unsigned char lead = (unsigned char)text[i];
        size_t length = lead < 0x80 ? 1 : lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3
                                                                          : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
        if (length == 0 || i + length > text.size())
            return false;
        unsigned code_point = length == 1 ? lead : lead & (0x7f >> length);
        for (size_t k = 1; k < length; k++) {
            unsigned char next = (unsigned char)text[i + k];
            if ((next & 0xc0) != 0x80)
                return false;
            code_point = code_point << 6 | (next & 0x3f);
        }
        const unsigned smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code_point < smallest[length] || (code_point >= 0xd800 && code_point <= 0xdfff) || code_point > 0x10ffff)
            return false;
        i += length;
    }
    return true;
}

bool valid_upload(const std::string &id)
{
    return id.size() == 32 && id.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// An empty id passes, and that is what a line without "listener" parses to.
bool valid_listener(const std::string &id)
{
    return id.size() <= LISTENER_ID_MAX &&
           id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") == std::string::npos;
}

// A text within its bound, of valid UTF-8 (as JSON needs).
std::string text_problem(const char *field, const std::string &text, size_t most)
{
    // Length is checked first, so a text that is both too long and not UTF-8 is reported as too
    // long.
    if (text.size() > most)
        return std::string(field) + " longer than " + std::to_string(most) + " bytes";
    if (!valid_utf8(text))
        return std::string(field) + " not UTF-8";
    return "";
}

// A missing key fails only when REQUIRED, and VALUE is then left unchanged. A present key that is
// not a JSON string always fails.
bool string_field(const nlohmann::json &object, const char *key, std::string &value, bool required, std::string &error)
{
    auto at = object.find(key);
    if (at == object.end()) {
        if (required)
            error = std::string("no \"") + key + "\"";
        return !required;
    }
    if (!at->is_string()) {
        error = std::string("\"") + key + "\" is not a text";
        return false;
    }
    value = at->get<std::string>();
    return true;
}

bool number_field(const nlohmann::json &object, const char *key, double &value, std::string &error)
{
    auto at = object.find(key);
    if (at == object.end())
        return true;
    if (!at->is_number()) {
        error = std::string("\"") + key + "\" is not a number";
        return false;
    }
    value = at->get<double>();
    return true;
}

// O_EXCL on the first try lets MADE tell whether this call created the file; on EEXIST the
// existing file is opened without O_CREAT. O_NOFOLLOW refuses a link in the file's place, and
// O_APPEND sends each write to the end.
int open_records(int folder_fd, bool &made)
{
    made = true;
    int fd = openat(folder_fd, RECORDS_FILE, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        made = false;
        fd = openat(folder_fd, RECORDS_FILE, O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    }
    return fd;
}

// True when the file is empty or ends in a line feed.
bool ends_whole(int fd, off_t size)
{
    char last = '\n';
    return size == 0 || pread(fd, &last, 1, size - 1) != 1 || last == '\n';
}

} // namespace

std::string record_problem(const ListenerRecord &r)
{
    // The first failing check is the one reported. The sound is not checked here; record_line
    // replaces any of its bytes that are not UTF-8.
    if (!valid_upload(r.upload))
        return "the upload id is not 32 hexadecimal digits";
    if (!valid_listener(r.listener))
        return "the listener id is not up to " + std::to_string(LISTENER_ID_MAX) +
               " letters, digits, '-' and '_'";
    for (const std::string &problem : {text_problem("the alias", r.alias, ALIAS_MAX),
                                       text_problem("the browser's name", r.browser, BROWSER_MAX),
                                       text_problem("the address", r.address, ADDRESS_MAX),
                                       text_problem("the time", r.received, 64)})
        if (!problem.empty())
            return problem;
    if (r.release != "2.3" && r.release != "2.4")
        return "the release is neither 2.3 nor 2.4";
    if (r.sample_rate < 0 || r.sample_rate > 1000000)
        return "the sample rate is not 0 to 1000000";
    // A negative latency means unknown and passes; NaN and infinities fail on isfinite.
    if (!std::isfinite(r.output_latency) || r.output_latency > 100)
        return "the output latency is not a number of seconds up to 100";
    if (!r.clips.empty() && !is_sha256_hex(r.clips))
        return "the clips' digest is not a SHA-256 in lowercase hexadecimal digits";
    if (!is_sha256_hex(r.log))
        return "the log's digest is not a SHA-256 in lowercase hexadecimal digits";
    // Zero, the default, fails, so a record is stored and read back only with its number.
    if (r.number < 1)
        return "the log's number is not a whole number from 1";
    return "";
}

std::string record_line(const ListenerRecord &r)
{
    // ordered_json keeps insertion order, so every line has its fields in this order. The compact
    // dump below writes no line break and escapes any inside a text, so each record is one line.
    nlohmann::ordered_json line;
    line["upload"] = r.upload;
    line["listener"] = r.listener;
    if (!r.alias.empty())
        line["alias"] = r.alias;
    line["received"] = r.received;
    line["release"] = r.release;
    if (!r.browser.empty())
        line["browser"] = r.browser;
    // Fields at their unknown values are left out, and parse_record_line restores the same
    // defaults when they are missing.
    if (r.sample_rate > 0)
        line["sample_rate"] = r.sample_rate;
    if (r.output_latency >= 0)
        line["output_latency"] = r.output_latency;
    if (!r.clips.empty())
        line["clips"] = r.clips;
    line["sound"] = r.sound;
    line["number"] = r.number;
    line["log"] = r.log;
    if (!r.address.empty())
        line["address"] = r.address;
    // texts that are not UTF-8 (refused by record_problem) would throw; replaced instead
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

bool parse_record_line(const std::string &line, ListenerRecord &r, std::string &error)
{
    nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
    if (object.is_discarded() || !object.is_object()) {
        error = "not a JSON object";
        return false;
    }
    // Reset so that a field the line leaves out keeps the struct's unknown value, such as
    // output_latency -1.
    r = ListenerRecord{};
    double sample_rate = 0, number = 0;
    // The && chain stops at the first missing required field or wrong type, with its reason left
    // in ERROR. Upload, received, release and log are required.
    bool fields = string_field(object, "upload", r.upload, true, error) &&
                  string_field(object, "listener", r.listener, false, error) &&
                  string_field(object, "alias", r.alias, false, error) &&
                  string_field(object, "received", r.received, true, error) &&
                  string_field(object, "release", r.release, true, error) &&
                  string_field(object, "browser", r.browser, false, error) &&
                  number_field(object, "sample_rate", sample_rate, error) &&
                  number_field(object, "output_latency", r.output_latency, error) &&
                  string_field(object, "clips", r.clips, false, error) &&
                  string_field(object, "sound", r.sound, false, error) &&
                  number_field(object, "number", number, error) &&
                  string_field(object, "log", r.log, true, error) &&
                  string_field(object, "address", r.address, false, error);
    if (!fields)
        return false;
    // Non-finite or out-of-range rates become -1 for record_problem to refuse, and 44100.7 is cut
    // to 44100.
    r.sample_rate = std::isfinite(sample_rate) && sample_rate >= 0 && sample_rate <= 1e6 ? (long)sample_rate : -1;
    // Only whole numbers from 1 to 1e9 are kept: 3 stays 3, while 2.5, or a missing number left at
    // 0, becomes -1 and is refused.
    r.number = number >= 1 && number <= 1e9 && number == std::floor(number) ? (int)number : -1;
    error = record_problem(r);
    return error.empty();
}

std::string utc_time_text(time_t when)
{
    struct tm utc;
    // The buffer starts empty, so a time gmtime_r cannot convert gives ""; time 0 gives
    // "1970-01-01T00:00:00Z".
    char text[32] = "";
    if (gmtime_r(&when, &utc))
        strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

RecordsRead read_records_at(int folder_fd)
{
    RecordsRead read;
    int fd = openat(folder_fd, RECORDS_FILE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // Only a missing file counts as absent. Any other failure marks the file present with one
        // problem, so callers can tell no records from unreadable ones.
        if (fd >= 0 || errno != ENOENT) {
            read.present = true;
            read.problems.push_back(std::string(RECORDS_FILE) + ": cannot read: " +
                                    (fd >= 0 ? "not a regular file" : strerror(errno)));
        }
        if (fd >= 0)
            close(fd);
        return read;
    }
    read.present = true;
    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) != 0 && text.size() < RECORDS_BYTES_MAX) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        text.append(buffer, (size_t)n);
    }
    close(fd);
    size_t start = 0;
    // NUMBER counts blank lines too, so a problem names the line as an editor numbers it. A bad
    // line is reported and the lines after it are still read.
    for (int number = 1; start < text.size(); number++) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            break;  // cut short: never durable, so never joined to a log
        std::string line = text.substr(start, end - start), error;
        start = end + 1;
        ListenerRecord record;
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;  // a line closed after a write was cut short
        if (parse_record_line(line, record, error))
            read.records.push_back(record);
        else
            read.problems.push_back(std::string(RECORDS_FILE) + ":" + std::to_string(number) + ": " + error);
    }
    return read;
}

RecordsRead read_records(const std::string &folder)
{
    // A folder that cannot be opened gives a result that is not present and has no problems.
    int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0)
        return RecordsRead{};
    RecordsRead read = read_records_at(folder_fd);
    close(folder_fd);
    return read;
}

bool append_record(int folder_fd, const ListenerRecord &record, std::string &error)
{
    // The record is validated first, so an invalid record never creates the file.
    error = record_problem(record);
    if (!error.empty())
        return false;
    bool made;
    int fd = open_records(folder_fd, made);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = std::string(RECORDS_FILE) + ": " + (fd < 0 ? strerror(errno) : "not a regular file");
        if (fd >= 0)
            close(fd);
        return false;
    }
    // a new file's name made durable too, before any log is linked on the strength of its record
    if (made && fsync(folder_fd) != 0) {
        error = std::string(RECORDS_FILE) + ": " + strerror(errno);
        close(fd);
        return false;
    }
    // The size was taken before writing. When the file ends mid-line, a line feed is written first
    // so that this record starts a line of its own.
    std::string line = (ends_whole(fd, st.st_size) ? "" : "\n") + record_line(record);
    bool ok = write_all(fd, line.data(), line.size()) && fsync(fd) == 0;
    if (!ok) {
        // ERROR is built before ftruncate, so it carries the errno of the failed write or fsync.
        // The truncation to the size before this append removes any part of the line that was
        // written.
        error = std::string(RECORDS_FILE) + ": cannot write: " + strerror(errno);
        if (ftruncate(fd, st.st_size) != 0) {
            // the next append closes what is left of this line
        }
    }
    close(fd);
    return ok;
}

} // namespace tool_common
