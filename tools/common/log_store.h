// Storing a result log that arrives from outside (a listener's page) in the test folder: under the
// tester's own name rule, with the record of who sent it made durable first, so that a retry after
// a crash at any point finds what was stored and nothing is stored twice.
#pragma once
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "listener_records.h"
#include "log_names.h"

namespace tool_common {

// The upload-id file that earlier servers wrote ("ID NAME" lines); still read, never written.
const char *const EARLIER_UPLOADS_FILE = ".earbench-serve-uploads";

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
// number gets a record of its own, and the record that joins nothing is ignored. A number belongs
// to the upload of its last record: another upload's log of the same bytes under it is not this
// retry's (two listeners' logs can be alike to the byte).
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
    std::map<std::pair<std::string, int>, std::string> owner_;      // (sound, number) -> upload id of its last record
    std::map<std::string, std::string> earlier_;                   // upload id -> name, from EARLIER_UPLOADS_FILE
};

} // namespace tool_common
