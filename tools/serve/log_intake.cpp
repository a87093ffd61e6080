#include "log_intake.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "folder_format.h"
#include "no_links.h"
#include "output_file.h"
#include "result_log.h"

namespace serve {

namespace {

const int NAME_TRIES = 100000;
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


} // namespace

// The file's bytes, or "" when it is missing, unreadable, or a link.
std::string read_without_links(const std::string &path)
{
    std::string text;
    int fd = open_without_links(path, O_RDONLY);
    if (fd < 0)
        return text;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text.append(buffer, (size_t)n);
    close(fd);
    return text;
}

std::string log_file_name(const std::string &test, const std::string &sound, int n)
{
    char tail_text[32];
    snprintf(tail_text, sizeof tail_text, LOG_NAME_TAIL, n);
    std::string tail = tail_text;
    int a = (int)test.size(), b = (int)sound.size();
    int room = TEXT_SIZE - 1 - (int)tail.size() - 1;
    if (a + b > room) {
        int half = room / 2;
        if (a > half && b > half) {
            a = half;
            b = room - half;
        } else if (a > half) {
            a = room - b;
        } else {
            b = room - a;
        }
    }
    std::string name = test.substr(0, a) + "_" + sound.substr(0, b) + tail;
    for (char &c : name)
        if (c == '/' || c == '\\')
            c = '_';
    return name;
}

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
    std::istringstream in(read_without_links(test_.folder + "/" + UPLOADS_FILE));
    std::string line;
    while (std::getline(in, line)) {
        size_t space = line.find(' ');
        if (space != std::string::npos && valid_upload_id(line.substr(0, space)))
            uploads_[line.substr(0, space)] = line.substr(space + 1);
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

    std::lock_guard<std::mutex> lock(mutex_);
    LogAnswer answer;
    auto known = uploads_.find(upload_id);
    if (known != uploads_.end()) {
        answer.status = 200;
        answer.json = "{\"stored\":" + json_string(known->second) + "}";
        return answer;
    }
    std::string name, reason;
    if (!store(body, log.test, log.sound, name, reason))
        return refuse(500, "the log could not be stored: " + reason);
    remember(upload_id, name);
    answer.status = 201;
    answer.stored = name;
    answer.json = "{\"stored\":" + json_string(name) + "}";
    return answer;
}

// The bytes go to a file without a name (or a hidden temporary one where the file system has no
// such files), made durable, and then linked to the first free name: linking never replaces a
// name that exists in any form, so no log is overwritten and none is ever seen half-written.
bool LogIntake::store(const std::string &body, const std::string &test, const std::string &sound,
                      std::string &name, std::string &error)
{
    int dir = open_without_links(test_.folder, O_RDONLY | O_DIRECTORY);
    if (dir < 0) {
        error = strerror(errno);
        return false;
    }
    std::string temp_name;
    int fd = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
        char pattern[] = ".earbench-serve-upload-XXXXXX";
        std::string path = test_.folder + "/" + pattern;
        std::vector<char> buffer(path.begin(), path.end());
        buffer.push_back(0);
        fd = mkostemp(buffer.data(), O_CLOEXEC);
        if (fd >= 0)
            temp_name = buffer.data();
    }
    bool ok = fd >= 0 && write_all(fd, body.data(), body.size()) && fsync(fd) == 0;
    if (!ok)
        error = strerror(errno);
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    for (int n = 1; ok && n <= NAME_TRIES; n++) {
        name = log_file_name(test, sound, n);
        int linked = temp_name.empty() ? linkat(AT_FDCWD, proc.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW)
                                       : linkat(AT_FDCWD, temp_name.c_str(), dir, name.c_str(), 0);
        if (linked == 0)
            break;
        if (errno != EEXIST || n == NAME_TRIES) {
            error = strerror(errno);
            ok = false;
        }
    }
    if (ok)
        fsync(dir);
    if (fd >= 0)
        close(fd);
    if (!temp_name.empty())
        unlink(temp_name.c_str());
    close(dir);
    return ok;
}

// Kept in memory and in the folder, so that a retry after a restart of the server finds it too.
void LogIntake::remember(const std::string &upload_id, const std::string &name)
{
    uploads_[upload_id] = name;
    std::string line = upload_id + " " + name + "\n";
    int fd = open_without_links(test_.folder + "/" + UPLOADS_FILE, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd >= 0) {
        write_all(fd, line.data(), line.size());
        close(fd);
    }
}

} // namespace serve
