/*
 * Ties each result log to a listener record in its folder and decides which logs count.
 * find_origins reads each folder's records and file list once and hashes each log's bytes. It
 * matches records first by digest and expected file name, then by digest alone, and each record
 * goes to at most one log. select_logs groups a listener's logs by test and sound, keeps the last
 * one received, and sets aside the earlier tries and the logs of listeners named to leave out.
 * print_listeners uses those origins and that selection to print a table per listener and the logs
 * whose clips differ from the folder's list.
 */
#include "listeners.h"

#include <algorithm>
#include <map>
#include <set>

#include "check.h"
#include "file_list.h"
#include "listener_records.h"
#include "log_store.h"
#include "statistics.h"
#include "terminal_text.h"

namespace report {

namespace {

using tool_common::terminal_safe;

// The folder part of a path, used as the key that groups logs: "a/b/x.txt" gives "a/b", "x.txt"
// gives "." and "/x.txt" gives "/".
std::string folder_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The name after the last slash, or the whole path when it has none; find_origins compares it with
// the name a record's number would give.
std::string base_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What a folder says about its logs: its records, and the clips its list names with the test's
// encoder suffixes, from which each sound's digest is made.
struct FolderRecords {
    // Kept in file order: the first matching pass tries later records first, the second pass tries
    // earlier ones first.
    std::vector<tool_common::ListenerRecord> records;
    // Parallel to records and set once a log takes a record, so one record never serves two logs.
    std::vector<bool> claimed;
    bool listed = false;  // the folder has a readable list
    std::vector<tool_common::ListedFile> files;
    std::vector<std::string> suffixes;  // config.txt's, the original's first
    std::string all_clips;              // clips_digest of the whole list
};

// Called once per folder. Record problems come back prefixed with the folder. A list that exists
// but cannot be read is reported only when the folder has records, because without records the
// list is never consulted; other list states pass silently.
FolderRecords read_folder(const std::string &folder, std::vector<std::string> &problems)
{
    FolderRecords f;
    tool_common::RecordsRead read = tool_common::read_records(folder);
    for (const std::string &p : read.problems)
        problems.push_back(folder + "/" + p);
    f.records = read.records;
    f.claimed.assign(f.records.size(), false);
    std::string error;
    tool_common::ListState state = tool_common::read_file_list(folder, f.files, error);
    if (state == tool_common::ListState::read) {
        f.listed = true;
        f.all_clips = tool_common::clips_digest(f.files);
        // Suffixes only feed sound digests, so they are read only when there is a list to digest.
        f.suffixes = prepare::read_config(folder).suffixes;
    } else if (state == tool_common::ListState::unreadable && !read.records.empty()) {
        problems.push_back(folder + "/" + error);
    }
    return f;
}

// Whether the record's clips are the folder's: those of the log's SOUND, or, from a page that sent
// the digest of every file of the test, all of the folder's clips.
Origin origin_of(const tool_common::ListenerRecord &r, const FolderRecords &f, const std::string &sound)
{
    Origin o;
    o.listener = r.listener;
    o.alias = r.alias;
    o.received = r.received;
    const std::string sound_clips = f.listed ? tool_common::sound_digest(f.files, sound, f.suffixes) : "";
    // Clips stay unknown when either digest is empty, for example when the folder has no readable
    // list. A record matching neither its sound's digest nor the whole list's digest is marked
    // other.
    if (!r.clips.empty() && !sound_clips.empty())
        o.clips = r.clips == sound_clips || r.clips == f.all_clips ? Origin::Clips::folders : Origin::Clips::other;
    return o;
}

std::string who(const Origin &o)
{
    // The id, then the alias in parentheses when there is one, for example "a1b2 (owl)"; both pass
    // through terminal_safe.
    return terminal_safe(o.listener) + (o.alias.empty() ? "" : " (" + terminal_safe(o.alias) + ")");
}

bool named(const Origin &o, const std::string &name)
{
    // A log without an id never matches, and an empty alias is never compared, so a name can only
    // hit a known listener's id or non-empty alias.
    return !o.listener.empty() && (o.listener == name || (!o.alias.empty() && o.alias == name));
}

std::string plural(size_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Columns padded to their widest cell, two blanks apart.
void print_table(const std::vector<std::vector<std::string>> &rows, const std::string &indent, std::ostream &out)
{
    std::vector<size_t> width;
    for (const auto &r : rows)
        for (size_t c = 0; c < r.size(); c++) {
            // Widths grow to the longest row, so a row may have fewer cells than another.
            width.resize(std::max(width.size(), r.size()));
            width[c] = std::max(width[c], r[c].size());
        }
    for (const auto &r : rows) {
        std::string line = indent;
        for (size_t c = 0; c < r.size(); c++)
            line += r[c] + (c + 1 < r.size() ? std::string(width[c] - r[c].size() + 2, ' ') : "");
        // Blanks left at the end by empty last cells are cut. A line of blanks only becomes empty,
        // because npos + 1 wraps to 0.
        out << line.substr(0, line.find_last_not_of(' ') + 1) << '\n';
    }
}

// Sums over one listener's logs: the grade tenths and how many there were, for the mean, and the
// ABX answers right out of all.
struct EncoderTally {
    std::string name;
    long long tenths = 0;
    int grades = 0, correct = 0, total = 0;
};

// MEMBERS are indices into logs, origins and selection. The list must not be empty, because the
// header line takes its name from the first member.
void print_listener(const std::vector<size_t> &members, const std::vector<ResultLog> &logs,
                    const std::vector<Origin> &origins, const Selection &selection, std::ostream &out)
{
    std::set<std::string> sounds;
    std::vector<EncoderTally> encoders;
    size_t aside = 0;
    for (size_t i : members) {
        // Test and sound are keyed together, so one sound name used in two tests counts as two
        // sounds.
        sounds.insert(logs[i].test + "\n" + logs[i].sound);
        // Counts this listener's set-aside logs, whether they were repeated tries or left out by
        // name.
        aside += selection.set_aside[i];
        for (const EncoderResult &e : logs[i].encoders) {
            // Encoders keep the order in which they are first met across the listener's logs.
            auto at = std::find_if(encoders.begin(), encoders.end(), [&](const EncoderTally &t) { return t.name == e.name; });
            if (at == encoders.end())
                at = encoders.insert(encoders.end(), EncoderTally{e.name});
            at->tenths += e.grade, at->grades++, at->correct += e.correct, at->total += e.total;
        }
    }
    out << "  " << who(origins[members[0]]) << ": " << plural(members.size(), "log", "logs") << ", "
        << plural(sounds.size(), "sound", "sounds") << (aside ? ", " + std::to_string(aside) + " left out" : "")
        << "\n";
    std::vector<std::vector<std::string>> rows = {{"encoder", "grades", "mean grade", "ABX", "p"}};
    for (const EncoderTally &t : encoders)
        rows.push_back({terminal_safe(t.name), std::to_string(t.grades), rounded(Grade(t.tenths, 10LL * t.grades), 2),
                        std::to_string(t.correct) + "/" + std::to_string(t.total),
                        t.total ? format_p(abx_p_value(t.correct, t.total)) : "-"});
    print_table(rows, "    ", out);
}

} // namespace

std::vector<Origin> find_origins(const std::vector<ResultLog> &logs, const std::vector<std::string> &texts,
                                 std::vector<std::string> &problems)
{
    // Each folder is read only once, however many of its logs were given.
    std::map<std::string, FolderRecords> folders;
    std::vector<Origin> origins(logs.size());
    std::vector<std::string> digests;
    for (size_t i = 0; i < logs.size(); i++) {
        std::string folder = folder_of(logs[i].path);
        if (!folders.count(folder))
            folders[folder] = read_folder(folder, problems);
        // digests[i] is compared with each record's log digest, so texts must run parallel to
        // logs.
        digests.push_back(tool_common::sha256_hex(texts[i]));
    }
    std::vector<bool> found(logs.size(), false);
    // by name and content first; the last record wins, as a retry's record follows one whose log
    // never appeared
    for (size_t i = 0; i < logs.size(); i++) {
        FolderRecords &f = folders[folder_of(logs[i].path)];
        // Walks records from last to first and stops once this log is found. A record needs the
        // log's digest, must be unclaimed, and must carry a number that, with the log's test and
        // sound, gives the log's file name.
        for (size_t r = f.records.size(); r-- > 0 && !found[i];) {
            const tool_common::ListenerRecord &record = f.records[r];
            if (record.log == digests[i] && !f.claimed[r] &&
                tool_common::log_file_name(logs[i].test, logs[i].sound, record.number) == base_of(logs[i].path)) {
                f.claimed[r] = found[i] = true;
                origins[i] = origin_of(record, f, logs[i].sound);
            }
        }
    }
    // then by content alone, for a log renamed since
    for (size_t i = 0; i < logs.size(); i++) {
        FolderRecords &f = folders[folder_of(logs[i].path)];
        // Runs forward, so among several unclaimed records with this digest the earliest in the
        // file is taken; logs matched in the first pass are skipped through found.
        for (size_t r = 0; r < f.records.size() && !found[i]; r++)
            if (f.records[r].log == digests[i] && !f.claimed[r]) {
                f.claimed[r] = found[i] = true;
                origins[i] = origin_of(f.records[r], f, logs[i].sound);
            }
    }
    // A log left unmatched keeps a default Origin: no listener and clips unknown.
    return origins;
}

Selection select_logs(const std::vector<ResultLog> &logs, const std::vector<Origin> &origins,
                      const std::vector<std::string> &leave_out)
{
    Selection s;
    s.set_aside.assign(logs.size(), false);
    // a listener's tries of a sound, in the order the server received them (the logs' order where equal)
    std::map<std::vector<std::string>, std::vector<size_t>> tries;
    // Logs without an id are never grouped, so each of them stays counted.
    for (size_t i = 0; i < logs.size(); i++)
        if (!origins[i].listener.empty())
            tries[{origins[i].listener, logs[i].test, logs[i].sound}].push_back(i);
    std::vector<std::string> repeated;
    for (auto &t : tries) {
        // Received times compare as text, which orders them correctly as long as every record
        // writes its time in the same fixed-width form. The stable sort keeps the logs' order
        // among equal times.
        std::stable_sort(t.second.begin(), t.second.end(),
                         [&](size_t a, size_t b) { return origins[a].received < origins[b].received; });
        const size_t last = t.second.back();
        // Every try but the last is set aside: tries received at 10:00, 10:05 and 09:50 sort to
        // 09:50, 10:00, 10:05, and only the 10:05 log counts.
        for (size_t k = 0; k + 1 < t.second.size(); k++) {
            s.set_aside[t.second[k]] = true;
            repeated.push_back("    " + terminal_safe(logs[t.second[k]].path) + ": " + who(origins[t.second[k]]) +
                               " tried the sound again in " + terminal_safe(logs[last].path));
        }
    }
    if (!repeated.empty()) {
        // Each line starts with the log's path, so the note lists the logs by path.
        std::sort(repeated.begin(), repeated.end());
        s.notes.push_back("  Repeated tries: " + plural(repeated.size(), "log", "logs") +
                          " left out; a listener's logs of one sound count once, the last one the server received:");
        s.notes.insert(s.notes.end(), repeated.begin(), repeated.end());
    }
    // A name sets aside every log whose listener's id or alias equals it. A name matching no log
    // goes to unmatched, for main to report. The note shows the listener of the first matching
    // log.
    for (const std::string &name : leave_out) {
        std::vector<size_t> theirs;
        for (size_t i = 0; i < logs.size(); i++)
            if (named(origins[i], name))
                theirs.push_back(i);
        if (theirs.empty()) {
            s.unmatched.push_back(name);
            continue;
        }
        for (size_t i : theirs)
            s.set_aside[i] = true;
        s.notes.push_back("  Left out (--leave-out " + terminal_safe(name) + "): " + who(origins[theirs[0]]) + ", " +
                          plural(theirs.size(), "log", "logs") + ", set aside by the organiser");
    }
    return s;
}

void print_listeners(const std::vector<ResultLog> &logs, const std::vector<Origin> &origins,
                     const Selection &selection, std::ostream &out)
{
    // Listener ids in the order their first log appears; by_listener gathers each listener's log
    // indices.
    std::vector<std::string> order;
    std::map<std::string, std::vector<size_t>> by_listener;
    size_t unknown = 0;
    std::vector<size_t> other_clips;
    for (size_t i = 0; i < logs.size(); i++) {
        // A log whose record says its clips differ is listed even when the record has no id.
        if (origins[i].clips == Origin::Clips::other)
            other_clips.push_back(i);
        if (origins[i].listener.empty()) {
            unknown++;
            continue;
        }
        if (!by_listener.count(origins[i].listener))
            order.push_back(origins[i].listener);
        by_listener[origins[i].listener].push_back(i);
    }
    if (order.empty() && other_clips.empty())
        return;  // no records: the logs are read as they always were
    out << "\nListeners: " << order.size() << " known by the folder's records";
    if (unknown)
        out << "; " << plural(unknown, "log", "logs") << " without a record, each counted as a listener of its own";
    out << "\n";
    // Each id here has at least one log, as print_listener requires.
    for (const std::string &id : order)
        print_listener(by_listener[id], logs, origins, selection, out);
    if (!other_clips.empty()) {
        out << "  Clips: " << plural(other_clips.size(), "log", "logs")
            << " came from clips other than those the folder's SHA256SUMS lists (a stale cache, or clips changed "
               "since):\n";
        for (size_t i : other_clips)
            out << "    " << terminal_safe(logs[i].path)
                << (origins[i].listener.empty() ? "" : " (" + who(origins[i]) + ")") << "\n";
    }
}

} // namespace report
