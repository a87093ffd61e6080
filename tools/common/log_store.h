// Storing a result log that arrives from outside (a listener's page) in the test folder: under the
// tester's own name rule, with the record of who sent it made durable first, so that a retry after
// a crash at any point finds what was stored and nothing is stored twice.
#pragma once
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "listener_records.h"

namespace tool_common {

// The upload-id file that earlier servers wrote ("ID NAME" lines); still read, never written.
const char *const EARLIER_UPLOADS_FILE = ".earbench-serve-uploads";

// "TEST_SOUND_logN.txt" as the tester names it: a test and sound name too long together are
// shortened to fit its 240-byte buffer, and '/' and '\' become '_'.
std::string log_file_name(const std::string &test, const std::string &sound, int n);

// The first free log number of each sound of a folder, kept in memory, by the tester's rule: the
// lowest number whose name is taken in no form (a link to nowhere counts as taken), so a gap is
// refilled and no name is ever reused while its file is there. The folder's names are read at
// the first use and again whenever the folder changed since, other than by a link made here. Not
// thread-safe: its user holds a lock.
class LogNumbers {
public:
    // FOLDER_FD: the folder, open (O_RDONLY | O_DIRECTORY).
    int first_free(int folder_fd, const std::string &test, const std::string &sound);
    // N's name is taken: made here just after first_free (MADE_HERE), or found taken by another.
    void taken(int folder_fd, const std::string &test, const std::string &sound, int n, bool made_here);
    // Every number of the sound whose name is taken, as last read.
    const std::set<int> &numbers(int folder_fd, const std::string &test, const std::string &sound);

private:
    void refresh(int folder_fd);
    struct Numbered {
        std::string name;
        int n;
    };
    timespec seen_{-1, 0};                 // the folder's modification time when last read
    std::vector<Numbered> entries_;         // the folder's names that end in _logN.txt
    std::map<std::pair<std::string, std::string>, std::set<int>> taken_;  // per test and sound
    std::map<std::pair<std::string, std::string>, int> lowest_free_;       // a bound below the first free
};

struct StoreResult {
    std::string name;    // the log's name in the folder
    bool again = false;  // it was stored before, under this upload id, and is answered with its name
};

// Stores logs with their records; safe to call from several threads. A log is stored by:
// 1. its bytes written to a file without a name and synced;
// 2. its record (the first free number, the SHA-256 of the bytes) appended to the records file
//    and synced;
// 3. that file linked to the number's name, and the folder synced.
// A retry (same upload id, same bytes) whose record names a log with those bytes is answered with
// it; one whose log never appeared (a crash before 3) is linked under its record's number. Should
// that name, or a new number's between 2 and 3, be taken by another file meanwhile, the next free
// number gets a record of its own, and the record that joins nothing is ignored.
class LogStore {
public:
    // The upload ids of the folder's records, and those of an earlier server's upload-id file.
    void load(int folder_fd);
    // Stores LOG, a whole log of TEST's SOUND, with RECORD (whose sound, number and log digest are
    // set here). False with a one-line reason when the record or the log cannot be made durable;
    // then no log is linked.
    bool store(int folder_fd, const std::string &log, const std::string &test, const std::string &sound,
               ListenerRecord record, StoreResult &result, std::string &error);

private:
    bool link_log(int folder_fd, const std::string &log, const std::string &test, const std::string &sound,
                  ListenerRecord &record, int recorded_number, std::string &name, std::string &error);

    std::mutex mutex_;
    LogNumbers numbers_;
    std::map<std::pair<std::string, std::string>, int> recorded_;  // (upload id, log digest) -> number
    std::map<std::string, std::string> earlier_;                   // upload id -> name, from EARLIER_UPLOADS_FILE
};

} // namespace tool_common
