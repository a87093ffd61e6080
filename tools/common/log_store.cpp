#include "log_store.h"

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
#include "output_file.h"

namespace tool_common {

namespace {

const size_t LOG_BYTES_READ_MAX = 1 << 20;  // far above any log; what is larger is no log of ours
const int LINK_TRIES = 1000;                // names made by others since the folder was read, in a row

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

void LogStore::load(int folder_fd)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const ListenerRecord &r : read_records_at(folder_fd).records) {
        recorded_[{r.upload, r.log}] = r.number;
        owner_[{r.sound, r.number}] = r.upload;
    }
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
        owner_[{sound, record.number}] = record.upload;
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
    auto owner = owner_.find({sound, recorded_number});
    if (owner != owner_.end() && owner->second != record.upload)
        recorded_number = 0;  // another upload's record took the number since: a log of its own
    std::string bytes, name = log_file_name(test, sound, recorded_number);
    if (recorded_number > 0 && read_in(folder_fd, name, bytes) && sha256_hex(bytes) == record.log) {
        result.name = name;
        result.again = true;
        return true;
    }
    return link_log(folder_fd, log, test, sound, record, recorded_number, result.name, error);
}

} // namespace tool_common
