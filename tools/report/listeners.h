// Who sent each log, from the test folder's listener records (listeners.jsonl): a table per
// listener, a listener's repeated tries of a sound counted once, listeners set aside on request,
// and logs that came from other clips than the folder's list.
#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "result_log.h"

namespace report {

// Where a log came from, when its folder holds a record of it.
struct Origin {
    std::string listener;  // the listener's id; "" for a log without a record, or one without an id
    std::string alias;
    std::string received;  // the server's time, "2026-12-13T10:31:07Z", which orders a listener's tries
    enum class Clips { unknown, folders, other } clips = Clips::unknown;  // against the folder's SHA256SUMS
};

// Finds each log's record in the folder it lies in: the record of the log's sound and number whose
// SHA-256 is the log's (else, for a renamed log, one with its SHA-256 that no other log took).
// TEXTS are the logs' bytes. Problems with a folder's records are added to PROBLEMS as lines.
std::vector<Origin> find_origins(const std::vector<ResultLog> &logs, const std::vector<std::string> &texts,
                                 std::vector<std::string> &problems);

struct Selection {
    std::vector<bool> set_aside;         // per log: left out of the statistics
    std::vector<std::string> notes;      // the report's lines saying what was left out and why
    std::vector<std::string> unmatched;  // --leave-out names that no listener has
};

// A listener's logs of one sound count once: the last the server received (the earlier tries
// are set aside). LEAVE_OUT names listeners, by id or alias, whose logs are all set aside.
Selection select_logs(const std::vector<ResultLog> &logs, const std::vector<Origin> &origins,
                      const std::vector<std::string> &leave_out);

// The part of the report about listeners: how many, a table per listener (logs, sounds, mean grade
// per candidate, ABX answers right of total), and logs from other clips than the folder's.
void print_listeners(const std::vector<ResultLog> &logs, const std::vector<Origin> &origins,
                     const Selection &selection, std::ostream &out);

} // namespace report
