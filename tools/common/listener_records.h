// Who sent which stored log: one record per log, a line of JSON in one append-only file of the
// test folder, which a person reads with any text editor or `jq`. A record joins the log of its
// sound and number when that log's bytes have the record's SHA-256, so logs keep their format and
// their tester's names, and a record whose log never appeared (or was replaced) joins nothing.
#pragma once
#include <ctime>
#include <string>
#include <vector>

namespace tool_common {

const char *const RECORDS_FILE = "listeners.jsonl";

struct ListenerRecord {
    std::string upload;          // the id the page gave this upload: 32 hexadecimal digits
    std::string listener;        // the id the page keeps in the listener's browser
    std::string alias;           // what the listener typed, when the organiser asked for it; "" else
    std::string received;        // when the server took the log, UTC: "2026-12-13T10:31:07Z"
    std::string release;         // of the tester the page ran: "2.3" or "2.4"
    std::string browser;         // the browser's name and version as the page tells it; "" unknown
    long sample_rate = 0;        // of the browser's audio output, frames a second; 0 unknown
    double output_latency = -1;  // the output latency the browser reports, in seconds; < 0 unknown
    std::string clips;           // the digest of the clips as the page received them; "" unknown
    std::string sound;           // the log's sound, for a person reading (bytes not UTF-8 replaced)
    int number = 0;              // N of the log's name, ..._logN.txt, chosen before it is linked
    std::string log;             // the SHA-256 of the stored log's bytes
    std::string address;         // the sender's network address, only when the organiser asks; "" else
};

// Bounds of the texts a record takes from a page.
const size_t LISTENER_ID_MAX = 64;    // letters, digits, '-' and '_'
const size_t ALIAS_MAX = 100;         // bytes of UTF-8
const size_t BROWSER_MAX = 200;

// Why the record cannot be stored (a field out of its bounds), or "" when it can.
std::string record_problem(const ListenerRecord &record);

// The record as one line of JSON, with its line feed; fields in a fixed order, the unknown ones
// and an empty address left out.
std::string record_line(const ListenerRecord &record);

// A line of the file back into a record; false with a reason when it is not a whole record.
bool parse_record_line(const std::string &line, ListenerRecord &record, std::string &error);

// "2026-12-13T10:31:07Z"
std::string utc_time_text(time_t when);

struct RecordsRead {
    bool present = false;                 // the folder has a records file
    std::vector<ListenerRecord> records;  // in the order written
    std::vector<std::string> problems;    // "listeners.jsonl:N: reason" for a line that is no record
};

// Every record of the folder. A last line without its line feed is a record whose writing was
// cut short (its log was never linked): it is left out without a problem.
RecordsRead read_records(const std::string &folder);
// The same in the folder open as FOLDER_FD, the file opened without following a link.
RecordsRead read_records_at(int folder_fd);

// Appends RECORD to the records file in the folder open as FOLDER_FD (made, owner-only, when
// missing) and makes it durable (fsync) before returning. A line left unfinished by a crash or a
// failed write is closed with a line feed first, so no record is ever joined to it. False with a
// one-line reason.
bool append_record(int folder_fd, const ListenerRecord &record, std::string &error);

} // namespace tool_common
