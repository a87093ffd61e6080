// earbench-report with the listener records that earbench-serve keeps beside the logs: who sent
// which log, a listener's repeated tries counted once, listeners left out on request, logs from
// other clips; and logs without records read as they always were.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "file_list.h"
#include "listener_records.h"
#include "report_support.h"

namespace {

bool has_line(const std::string &text, const std::string &line)
{
    for (const std::string &l : lines_of(text))
        if (l == line)
            return true;
    return false;
}

const std::vector<int> RIGHT = {3, 0, 3, 3, 0, 0, 3, 0, 3, 3, 0, 3}, GUESSED = {3, 1, 2, 0};

struct Sent {
    std::string name;      // the log's file
    std::string sound;
    std::vector<LoggedEncoder> encoders;
    std::string listener;  // "" for a log without a record
    std::string alias, received, clips;
};

// The logs, and a record for each that has a listener, as earbench-serve writes them.
void write_sent(const TempFolder &folder, const std::vector<Sent> &sent)
{
    int fd = open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = 0; i < sent.size(); i++) {
        const Sent &s = sent[i];
        std::string log = make_log("listening", s.sound, s.encoders);
        folder.write(s.name, log);
        if (s.listener.empty())
            continue;
        tool_common::ListenerRecord r;
        char upload[33];
        snprintf(upload, sizeof upload, "%032zx", i + 1);
        r.upload = upload;
        r.listener = s.listener;
        r.alias = s.alias;
        r.received = s.received;
        r.release = "2.4";
        r.clips = s.clips;
        r.sound = s.sound;
        r.number = std::stoi(s.name.substr(s.name.rfind("_log") + 4));
        r.log = tool_common::sha256_hex(log);
        std::string error;
        ASSERT_TRUE(tool_common::append_record(fd, r, error)) << error;
    }
    close(fd);
}

// The test of the logs below: its encoders' clips are SOUND.raw, SOUND_1.raw and SOUND_2.raw.
const char *const CONFIG = "[testname]\nlistening\n[criteria]\n9/10\n[encoders]\noriginal=\na=_1\nb=_2\n"
                           "[sounds]\nbells\norgan\n";

// The clips' list of the folder as prepared: config.txt, the cue and the two sounds' clips.
std::vector<tool_common::ListedFile> prepared_files()
{
    std::vector<tool_common::ListedFile> files = {{"config.txt", ""}, {"syssound/pi.raw", ""}};
    for (const char *sound : {"bells", "organ"})
        for (const char *suffix : {"", "_1", "_2"})
            files.push_back({std::string(sound) + suffix + ".raw", ""});
    for (size_t i = 0; i < files.size(); i++)
        files[i].sha256 = tool_common::sha256_hex(files[i].name);
    return files;
}

// The folder's config.txt and list, and the digest of each sound's clips that a page which
// received them sends.
std::map<std::string, std::string> write_clip_list(const TempFolder &folder)
{
    const std::vector<tool_common::ListedFile> files = prepared_files();
    folder.write("config.txt", CONFIG);
    folder.write(tool_common::FILE_LIST_NAME, tool_common::file_list_text(files));
    std::map<std::string, std::string> digests;
    for (const char *sound : {"bells", "organ"})
        digests[sound] = tool_common::sound_digest(files, sound, {"", "_1", "_2"});
    return digests;
}

// Three listeners in two browsers: ann tried bells twice, bob once, and cy's page had other clips
// than the folder's; one log came without a record.
std::vector<Sent> three_listeners(std::map<std::string, std::string> clips)
{
    const std::string other_clips(64, 'e');
    return {
        {"listening_bells_log1.txt", "bells", {{"a", 30, RIGHT}, {"b", 40, GUESSED}}, "ann", "Ann", "2026-12-13T10:01:00Z", clips["bells"]},
        {"listening_bells_log2.txt", "bells", {{"a", 20, RIGHT}, {"b", 45, {}}}, "bob", "", "2026-12-13T10:02:00Z", clips["bells"]},
        {"listening_bells_log3.txt", "bells", {{"a", 35, GUESSED}, {"b", 38, {}}}, "ann", "Ann", "2026-12-13T10:09:00Z", clips["bells"]},
        {"listening_organ_log1.txt", "organ", {{"a", 25, {}}, {"b", 42, {}}}, "ann", "Ann", "2026-12-13T10:05:00Z", clips["organ"]},
        {"listening_bells_log4.txt", "bells", {{"a", 28, {}}, {"b", 44, {1, 2}}}, "cy", "", "2026-12-13T10:03:00Z", other_clips},
        {"listening_organ_log2.txt", "organ", {{"a", 33, {}}, {"b", 41, {}}}, "", "", "", ""},
    };
}

TEST(ReportListeners, ATablePerListenerAndRepeatedTriesCountedOnce)
{
    TempFolder folder;
    write_sent(folder, three_listeners(write_clip_list(folder)));
    ReportRun r = run_report({"--csv", "out.csv", "."}, folder.path());
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    for (const char *line : {
             "Summary of 5 logs (one listener's test of one sound each)",
             "  Repeated tries: 1 log left out; a listener's logs of one sound count once, the last one the server "
             "received:",
             "    ./listening_bells_log1.txt: ann (Ann) tried the sound again in ./listening_bells_log3.txt",
             "Listeners: 3 known by the folder's records; 1 log without a record, each counted as a listener of its own",
             "  ann (Ann): 3 logs, 2 sounds, 1 left out",
             "    encoder  grades  mean grade  ABX    p",
             "    a        3       3.00        14/16  0.002090",
             "    b        3       4.00        2/4    0.6875",
             "  bob: 1 log, 1 sound",
             "  cy: 1 log, 1 sound",
             "  Clips: 1 log came from clips other than those the folder's SHA256SUMS lists (a stale cache, or clips "
             "changed since):",
             "    ./listening_bells_log4.txt (cy)",
         })
        EXPECT_TRUE(has_line(r.out, line)) << line << "\n" << r.out;
    // the per-log part and the CSV keep every log; the CSV names the listener
    EXPECT_NE(std::string::npos, r.out.find("./listening_bells_log1.txt (earbench v2.4)")) << r.out;
    const std::string csv = folder.read("out.csv");
    EXPECT_EQ(13u, lines_of(csv).size());
    for (const char *row : {"./listening_bells_log1.txt,listening,bells,2013-03-05 10:31:07,b,4.0,2,4,0.6875,ann",
                            "./listening_organ_log2.txt,listening,organ,2013-03-05 10:31:07,a,3.3,0,0,,"})
        EXPECT_TRUE(has_line(csv, row)) << row << "\n" << csv;
}

TEST(ReportListeners, LeaveOutByIdOrAliasSaysWhoAndWhy)
{
    TempFolder folder;
    write_sent(folder, three_listeners(write_clip_list(folder)));
    ReportRun r = run_report({"--leave-out", "Ann", "--leave-out=cy", "."}, folder.path());
    ASSERT_EQ(0, r.status) << r.err;
    for (const char *line : {"Summary of 2 logs (one listener's test of one sound each)",
                             "  Left out (--leave-out Ann): ann (Ann), 3 logs, set aside by the organiser",
                             "  Left out (--leave-out cy): cy, 1 log, set aside by the organiser"})
        EXPECT_TRUE(has_line(r.out, line)) << line << "\n" << r.out;

    ReportRun unknown = run_report({"--leave-out", "dora", "."}, folder.path());
    EXPECT_EQ(1, unknown.status);
    EXPECT_EQ("earbench-report: --leave-out dora: no log of a listener with that id or alias\n", unknown.err);
    EXPECT_TRUE(has_line(unknown.out, "Summary of 5 logs (one listener's test of one sound each)")) << unknown.out;
    ReportRun empty = run_report({"--leave-out", "", "."}, folder.path());
    EXPECT_EQ(2, empty.status);
}

// Logs without records (an older folder, logs the tester saved) read as they always did: with
// records for some logs of a folder and none for the others, no log is lost and every figure
// over the logs is the same as without any record.
TEST(ReportListeners, LogsWithoutRecordsReadAsBefore)
{
    TempFolder plain, recorded;
    std::vector<Sent> sent = three_listeners({});
    for (Sent &s : sent)
        s.listener.clear();
    write_sent(plain, sent);
    ReportRun before = run_report({"--csv", "out.csv", "."}, plain.path());
    ASSERT_EQ(0, before.status) << before.err;

    sent = three_listeners({});
    sent[2].listener = "dan";  // ann's and dan's logs of bells: nothing set aside
    for (size_t i = 3; i < sent.size(); i++)
        sent[i].listener.clear();
    write_sent(recorded, sent);
    recorded.write("listeners.jsonl", recorded.read("listeners.jsonl") + "not a record\n");
    ReportRun after = run_report({"--csv", "out.csv", "."}, recorded.path());
    ASSERT_EQ(0, after.status) << after.err;
    EXPECT_EQ("./listeners.jsonl:4: not a JSON object (the record is not used)\n", after.err);
    EXPECT_EQ(before.out, after.out.substr(0, before.out.size()));
    EXPECT_TRUE(has_line(after.out, "Listeners: 3 known by the folder's records; 3 logs without a record, each counted "
                                    "as a listener of its own"))
        << after.out;
    // the CSV's rows the same, but for the listener named where the record is
    std::vector<std::string> rows_before = lines_of(plain.read("out.csv")), rows_after = lines_of(recorded.read("out.csv"));
    ASSERT_EQ(rows_before.size(), rows_after.size());
    for (size_t i = 0; i < rows_before.size(); i++)
        EXPECT_EQ(rows_before[i].substr(0, rows_before[i].rfind(',')), rows_after[i].substr(0, rows_after[i].rfind(',')));
}

// A log's record carries the digest of its sound's clips as the page received them: the log came
// from the folder's clips when its sound's clips are still those the list names, whatever became of
// the other sounds' clips, the cues or config.txt since. A record of a page that sent the digest of
// every clip of the test reads the same against the whole list.
TEST(ReportListeners, ALogsClipsAreItsOwnSoundsClips)
{
    const std::string other_clips_line =
        "  Clips: 1 log came from clips other than those the folder's SHA256SUMS lists (a stale cache, or clips "
        "changed since):";
    struct Case {
        const char *what;
        const char *changed;  // the file whose listed SHA-256 differs from what the page received; "" none
        bool whole_test;      // the record has the digest of every clip of the test
        bool other;           // the report says the log came from other clips
    } cases[] = {
        {"as prepared", "", false, false},
        {"another sound's clip", "organ_1.raw", false, false},
        {"a cue", "syssound/pi.raw", false, false},
        {"config.txt", "config.txt", false, false},
        {"the sound's original", "bells.raw", false, true},
        {"a candidate of the sound", "bells_2.raw", false, true},
        {"every clip's digest, as prepared", "", true, false},
        {"every clip's digest, another sound's clip", "organ_1.raw", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        const std::vector<tool_common::ListedFile> received = prepared_files();
        std::vector<tool_common::ListedFile> listed = received;
        for (tool_common::ListedFile &f : listed)
            if (f.name == c.changed)
                f.sha256 = std::string(64, 'f');
        folder.write("config.txt", CONFIG);
        folder.write(tool_common::FILE_LIST_NAME, tool_common::file_list_text(listed));
        const std::string digest = c.whole_test ? tool_common::clips_digest(received)
                                                : tool_common::sound_digest(received, "bells", {"", "_1", "_2"});
        write_sent(folder, {{"listening_bells_log1.txt", "bells", {{"a", 30, RIGHT}, {"b", 40, {}}}, "ann", "", "2026-12-13T10:01:00Z", digest}});
        ReportRun r = run_report({"."}, folder.path());
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_EQ(c.other, has_line(r.out, other_clips_line)) << r.out;
        EXPECT_EQ(c.other, has_line(r.out, "    ./listening_bells_log1.txt (ann)")) << r.out;
    }
}

} // namespace
