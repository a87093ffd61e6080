/*
 * Chooses result-log numbers the way the tester does: log_number reads N back from a name and
 * log_file_name builds one, and LogNumbers caches a folder's log entries. refresh reads the folder
 * again only when its modification time changed, and then it clears every cached set and bound.
 * numbers filters entries_ by rebuilding each entry's exact name, and first_free scans upward from
 * a per-sound bound. taken records a new number without a re-read only when it was made here after
 * a successful read.
 */
#include "log_names.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "folder_format.h"

namespace tool_common {

namespace {

bool same_time(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

timespec modified(int folder_fd)
{
    struct stat st;
    // A failed fstat gives tv_sec -1, which refresh and taken treat as "never read", so the next
    // call reads the folder again.
    if (fstat(folder_fd, &st) != 0)
        return timespec{-1, 0};
    return st.st_mtim;
}

} // namespace

int log_number(const std::string &name)
{
    const std::string end = ".txt";
    // The shortest name accepted is "_log", one digit and ".txt", so at least 9 characters.
    if (name.size() < end.size() + 5 || name.compare(name.size() - end.size(), end.size(), end) != 0)
        return 0;
    size_t digits_end = name.size() - end.size(), digits = digits_end;
    while (digits > 0 && isdigit((unsigned char)name[digits - 1]))
        digits--;
    // Rejects a name with no digits, with more than 9 digits (so stoi cannot overflow), with a
    // leading zero, or without "_log" before the digits; "a_log07.txt" gives 0.
    if (digits == digits_end || digits_end - digits > 9 || name[digits] == '0' || digits < 4 ||
        name.compare(digits - 4, 4, "_log") != 0)
        return 0;
    return std::stoi(name.substr(digits, digits_end - digits));
}

std::string log_file_name(const std::string &test, const std::string &sound, int n)
{
    char tail_text[32];
    snprintf(tail_text, sizeof tail_text, LOG_NAME_TAIL, n);
    std::string tail = tail_text;
    int a = (int)test.size(), b = (int)sound.size();
    // Leaves room for the NUL and the joining "_". With tail "_log3.txt" this is 229; a test of
    // 200 and a sound of 100 characters become 114 and 115.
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
    // fdopendir takes ownership of the copy, so closedir leaves the caller's descriptor open. The
    // copy shares its read offset, hence the rewinddir.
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
    // Starts at 0 for a new key and survives until the next refresh clears it.
    int &n = lowest_free_[std::make_pair(test, sound)];
    n = std::max(n, 1);
    while (numbers.count(n))
        n++;
    return n;
}

void LogNumbers::taken(int folder_fd, const std::string &test, const std::string &sound, int n, bool made_here)
{
    auto known = taken_.find(std::make_pair(test, sound));
    // With no cached set, the next numbers call rebuilds one from entries_, which gets the name
    // below.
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

} // namespace tool_common
