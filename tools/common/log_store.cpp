#include "log_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "file_list.h"
#include "folder_format.h"
#include "output_file.h"

namespace tool_common {

namespace {

const size_t LOG_BYTES_READ_MAX = 1 << 20;  // far above any log; what is larger is no log of ours
const int LINK_TRIES = 1000;                // names made by others since the folder was read, in a row

// N from a name ending in "_logN.txt" (N without leading zeros, as the tester writes it); 0 else.
int log_number(const std::string &name)
{
    const std::string end = ".txt";
    if (name.size() < end.size() + 5 || name.compare(name.size() - end.size(), end.size(), end) != 0)
        return 0;
    size_t digits_end = name.size() - end.size(), digits = digits_end;
    while (digits > 0 && isdigit((unsigned char)name[digits - 1]))
        digits--;
    if (digits == digits_end || digits_end - digits > 9 || name[digits] == '0' || digits < 4 ||
        name.compare(digits - 4, 4, "_log") != 0)
        return 0;
    return std::stoi(name.substr(digits, digits_end - digits));
}

bool same_time(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

timespec modified(int folder_fd)
{
    struct stat st;
    if (fstat(folder_fd, &st) != 0)
        return timespec{-1, 0};
    return st.st_mtim;
}

// A regular file's bytes in the folder, not through a link; false when it is not there as one.
bool read_in(int folder_fd, const std::string &name, std::string &bytes)
{
    int fd = openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buffer[65536];
    ssize_t n;
    bytes.clear();
    while (ok && (n = read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0 && bytes.size() + (size_t)n <= LOG_BYTES_READ_MAX;
        if (ok)
            bytes.append(buffer, (size_t)n);
    }
    if (fd >= 0)
        close(fd);
    return ok;
}

// A hidden file of its own in the folder, for where the file system has no files without a name.
int make_temporary(int folder_fd, std::string &name)
{
    for (int attempt = 0; attempt < 100; attempt++) {
        unsigned char random[8];
        if (getrandom(random, sizeof random, 0) != (ssize_t)sizeof random)
            return -1;
        char text[64];
        snprintf(text, sizeof text, ".earbench-serve-upload-%02x%02x%02x%02x%02x%02x%02x%02x", random[0], random[1],
                 random[2], random[3], random[4], random[5], random[6], random[7]);
        int fd = openat(folder_fd, text, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST) {
            name = text;
            return fd;
        }
    }
    return -1;
}

} // namespace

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

void LogNumbers::refresh(int folder_fd)
{
    timespec now = modified(folder_fd);
    if (same_time(now, seen_) && now.tv_sec != -1)
        return;
    entries_.clear();
    taken_.clear();
    lowest_free_.clear();
    int copy = dup(folder_fd);
    DIR *dir = copy >= 0 ? fdopendir(copy) : nullptr;
    if (!dir) {
        if (copy >= 0)
            close(copy);
        seen_ = timespec{-1, 0};
        return;
    }
    rewinddir(dir);
    while (dirent *e = readdir(dir)) {
        int n = log_number(e->d_name);
        if (n > 0)
            entries_.push_back({e->d_name, n});
    }
    closedir(dir);
    seen_ = now;
}

const std::set<int> &LogNumbers::numbers(int folder_fd, const std::string &test, const std::string &sound)
{
    refresh(folder_fd);
    auto key = std::make_pair(test, sound);
    auto known = taken_.find(key);
    if (known != taken_.end())
        return known->second;
    std::set<int> &numbers = taken_[key];
    for (const Numbered &e : entries_)
        if (e.name == log_file_name(test, sound, e.n))
            numbers.insert(e.n);
    return numbers;
}

int LogNumbers::first_free(int folder_fd, const std::string &test, const std::string &sound)
{
    const std::set<int> &numbers = this->numbers(folder_fd, test, sound);
    int &n = lowest_free_[std::make_pair(test, sound)];
    n = std::max(n, 1);
    while (numbers.count(n))
        n++;
    return n;
}

void LogNumbers::taken(int folder_fd, const std::string &test, const std::string &sound, int n, bool made_here)
{
    auto known = taken_.find(std::make_pair(test, sound));
    if (known != taken_.end())
        known->second.insert(n);
    entries_.push_back({log_file_name(test, sound, n), n});
    // Made here right after the folder was read: no need to read it again for that. A change by
    // another in the same moment is then seen only when the folder changes again; linking never
    // overwrites, so that can only delay the refilling of a gap. A name found taken by another
    // means the folder changed unseen: it is read again at the next choice.
    const bool read_before = seen_.tv_sec != -1;
    seen_ = made_here && read_before ? modified(folder_fd) : timespec{-1, 0};
}

void LogStore::load(int folder_fd)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const ListenerRecord &r : read_records_at(folder_fd).records)
        recorded_[{r.upload, r.log}] = r.number;
    std::string earlier;
    if (read_in(folder_fd, EARLIER_UPLOADS_FILE, earlier)) {
        std::istringstream lines(earlier);
        std::string line;
        while (std::getline(lines, line)) {
            size_t space = line.find(' ');
            if (space == 32)
                earlier_[line.substr(0, space)] = line.substr(space + 1);
        }
    }
}

bool LogStore::link_log(int folder_fd, const std::string &log, const std::string &test, const std::string &sound,
                        ListenerRecord &record, int recorded_number, std::string &name, std::string &error)
{
    std::string temporary;
    int fd = openat(folder_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
        fd = make_temporary(folder_fd, temporary);
    bool ok = fd >= 0 && write_all(fd, log.data(), log.size()) && fsync(fd) == 0;
    if (!ok)
        error = strerror(errno);
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int tries = 0; ok; tries++) {
        // a record whose log never appeared keeps its number while that name is free
        const bool reuse = tries == 0 && recorded_number > 0;
        if (reuse)
            numbers_.numbers(folder_fd, test, sound);  // the folder read as it now is, before the link
        record.number = reuse ? recorded_number : numbers_.first_free(folder_fd, test, sound);
        name = log_file_name(test, sound, record.number);
        if (!reuse && !append_record(folder_fd, record, error)) {
            ok = false;
            break;
        }
        recorded_[{record.upload, record.log}] = record.number;
        int linked = temporary.empty() ? linkat(AT_FDCWD, self.c_str(), folder_fd, name.c_str(), AT_SYMLINK_FOLLOW)
                                       : linkat(folder_fd, temporary.c_str(), folder_fd, name.c_str(), 0);
        if (linked == 0 || errno == EEXIST)
            numbers_.taken(folder_fd, test, sound, record.number, linked == 0);
        if (linked == 0)
            break;
        if (errno != EEXIST || tries == LINK_TRIES) {
            error = strerror(errno);
            ok = false;
        }
    }
    if (ok && fsync(folder_fd) != 0) {
        error = strerror(errno);
        ok = false;  // linked, but perhaps not durable: the retry finds it or stores it anew
    }
    if (fd >= 0)
        close(fd);
    if (!temporary.empty())
        unlinkat(folder_fd, temporary.c_str(), 0);
    return ok;
}

bool LogStore::store(int folder_fd, const std::string &log, const std::string &test, const std::string &sound,
                     ListenerRecord record, StoreResult &result, std::string &error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    result = StoreResult{};
    auto earlier = earlier_.find(record.upload);
    if (earlier != earlier_.end()) {
        result.name = earlier->second;
        result.again = true;
        return true;
    }
    record.sound = sound;
    record.log = sha256_hex(log);
    auto known = recorded_.find({record.upload, record.log});
    int recorded_number = known == recorded_.end() ? 0 : known->second;
    std::string bytes, name = log_file_name(test, sound, recorded_number);
    if (recorded_number > 0 && read_in(folder_fd, name, bytes) && sha256_hex(bytes) == record.log) {
        result.name = name;
        result.again = true;
        return true;
    }
    return link_log(folder_fd, log, test, sound, record, recorded_number, result.name, error);
}

} // namespace tool_common
