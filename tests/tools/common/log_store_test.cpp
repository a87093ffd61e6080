// Storing logs sent from outside under the tester's first free number (format/log_names.h): the
// record durable before the log is linked, and retries after a crash at any point answered with
// the log stored once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "file_list.h"
#include "harness.h"
#include "log_store.h"

using namespace tool_common;

namespace {

int open_folder(const TempFolder &folder)
{
    return open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

std::string upload_id(int i)
{
    char id[33];
    snprintf(id, sizeof id, "%032x", i + 1);
    return id;
}

ListenerRecord record_of(int i)
{
    ListenerRecord r;
    r.upload = upload_id(i);
    r.listener = "listener" + std::to_string(i % 3);
    r.received = "2026-12-13T10:31:07Z";
    r.release = "2.4";
    return r;
}

std::string log_of(int i)
{
    return "earbench v2.4\r\nthe answers of upload " + std::to_string(i) + "\r\n";
}

TEST(LogStore, StoresUnderFreeNamesAndAnswersARetryWithTheSameLog)
{
    TempFolder folder;
    folder.write("t_s_log2.txt", "a log of the tester");
    int fd = open_folder(folder);
    LogStore store;
    store.load(fd);
    StoreResult result;
    std::string error;
    ASSERT_TRUE(store.store(fd, log_of(0), "t", "s", record_of(0), result, error)) << error;
    EXPECT_EQ("t_s_log1.txt", result.name);
    EXPECT_FALSE(result.again);
    EXPECT_EQ(log_of(0), folder.read("t_s_log1.txt"));
    ASSERT_TRUE(store.store(fd, log_of(1), "t", "s", record_of(1), result, error)) << error;
    EXPECT_EQ("t_s_log3.txt", result.name);
    ASSERT_TRUE(store.store(fd, log_of(0), "t", "s", record_of(0), result, error)) << error;
    EXPECT_EQ("t_s_log1.txt", result.name);
    EXPECT_TRUE(result.again);
    // the same bytes under another upload id are another listener's upload
    ASSERT_TRUE(store.store(fd, log_of(0), "t", "s", record_of(5), result, error)) << error;
    EXPECT_EQ("t_s_log4.txt", result.name);
    EXPECT_FALSE(result.again);

    RecordsRead read = read_records(folder.path());
    ASSERT_EQ(3u, read.records.size());
    EXPECT_EQ(sha256_hex(log_of(0)), read.records[0].log);
    EXPECT_EQ(sha256_hex(log_of(1)), read.records[1].log);
    EXPECT_EQ(upload_id(5), read.records[2].upload);
    close(fd);
}

// A restart between each step of a store: the record written but no log linked (the crash came
// before the link), and the log linked but the answer lost. The retry is stored once either way.
TEST(LogStore, RetryAfterARestartAtEachStep)
{
    TempFolder folder;
    int fd = open_folder(folder);
    ListenerRecord recorded = record_of(0);
    recorded.sound = "s";
    recorded.number = 1;
    recorded.log = sha256_hex(log_of(0));
    std::string error;
    ASSERT_TRUE(append_record(fd, recorded, error)) << error;  // then the crash

    StoreResult result;
    {
        LogStore restarted;
        restarted.load(fd);
        ASSERT_TRUE(restarted.store(fd, log_of(0), "t", "s", record_of(0), result, error)) << error;
        EXPECT_EQ("t_s_log1.txt", result.name);
        EXPECT_EQ(1u, read_records(folder.path()).records.size()) << "no second record";
    }  // the answer lost with this server
    LogStore again;
    again.load(fd);
    ASSERT_TRUE(again.store(fd, log_of(0), "t", "s", record_of(0), result, error)) << error;
    EXPECT_EQ("t_s_log1.txt", result.name);
    EXPECT_TRUE(result.again);
    EXPECT_EQ((std::vector<std::string>{"listeners.jsonl", "t_s_log1.txt"}), folder.list());

    // A record whose number another file took before the log was linked: the log gets the next
    // free number and a record of its own.
    ListenerRecord orphan = record_of(1);
    orphan.sound = "s", orphan.number = 2, orphan.log = sha256_hex(log_of(1));
    ASSERT_TRUE(append_record(fd, orphan, error)) << error;
    folder.write("t_s_log2.txt", "the tester's log");
    LogStore third;
    third.load(fd);
    ASSERT_TRUE(third.store(fd, log_of(1), "t", "s", record_of(1), result, error)) << error;
    EXPECT_EQ("t_s_log3.txt", result.name);
    EXPECT_FALSE(result.again);
    RecordsRead read = read_records(folder.path());
    ASSERT_EQ(3u, read.records.size());
    EXPECT_EQ(3, read.records[2].number);
    EXPECT_EQ("the tester's log", folder.read("t_s_log2.txt"));
    close(fd);
}

// Two uploads with the same bytes are two logs, and each retry is answered with its own.
TEST(LogStore, EqualLogsOfTwoUploadsKeptApart)
{
    TempFolder folder;
    int fd = open_folder(folder);
    StoreResult result;
    std::string error;
    {
        LogStore store;
        store.load(fd);
        for (int upload : {0, 1})
            ASSERT_TRUE(store.store(fd, log_of(0), "t", "s", record_of(upload), result, error)) << error;
    }
    LogStore restarted;
    restarted.load(fd);
    ASSERT_TRUE(restarted.store(fd, log_of(0), "t", "s", record_of(1), result, error)) << error;
    EXPECT_EQ("t_s_log2.txt", result.name);
    EXPECT_TRUE(result.again);

    // Upload 2 recorded as number 3, the crash before its link; after the restart upload 3, of the
    // same bytes, comes first and takes the free number 3. Upload 2's retry then finds a log of its
    // bytes under its number, but upload 3's: it gets a log of its own.
    ListenerRecord recorded = record_of(2);
    recorded.sound = "s", recorded.number = 3, recorded.log = sha256_hex(log_of(0));
    ASSERT_TRUE(append_record(fd, recorded, error)) << error;
    LogStore after_crash;
    after_crash.load(fd);
    ASSERT_TRUE(after_crash.store(fd, log_of(0), "t", "s", record_of(3), result, error)) << error;
    EXPECT_EQ("t_s_log3.txt", result.name);
    ASSERT_TRUE(after_crash.store(fd, log_of(0), "t", "s", record_of(2), result, error)) << error;
    EXPECT_EQ("t_s_log4.txt", result.name);
    EXPECT_FALSE(result.again);
    close(fd);
}

TEST(LogStore, UploadIdsOfAnEarlierServerAnswered)
{
    TempFolder folder;
    folder.write(EARLIER_UPLOADS_FILE, upload_id(3) + " t_s_log7.txt\n");
    int fd = open_folder(folder);
    LogStore store;
    store.load(fd);
    StoreResult result;
    std::string error;
    ASSERT_TRUE(store.store(fd, log_of(3), "t", "s", record_of(3), result, error)) << error;
    EXPECT_EQ("t_s_log7.txt", result.name);
    EXPECT_TRUE(result.again);
    close(fd);
}

TEST(LogStore, ARecordThatCannotBeWrittenLinksNoLog)
{
    TempFolder folder;
    ASSERT_EQ(0, mkdir(folder.file(RECORDS_FILE).c_str(), 0755));  // in the records file's place
    int fd = open_folder(folder);
    LogStore store;
    store.load(fd);
    StoreResult result;
    std::string error;
    EXPECT_FALSE(store.store(fd, log_of(0), "t", "s", record_of(0), result, error));
    EXPECT_NE(std::string::npos, error.find("listeners.jsonl")) << error;
    EXPECT_EQ(std::vector<std::string>{RECORDS_FILE}, folder.list());
    close(fd);
}

// A process storing 40 uploads is killed (SIGKILL) at a random moment; a new one, as a restarted
// server, takes every upload again, as the pages retry them. Each log is then in the folder
// exactly once, and each has its record.
TEST(LogStore, KilledWhileStoringThenEveryUploadRetried)
{
    const int uploads = 40;  // some 5 ms each, with their three syncs; the kill comes within the first 15 or so
    std::mt19937 random(20261213);
    for (int round = 0; round < 12; round++) {
        TempFolder folder;
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int fd = open_folder(folder);
            LogStore store;
            store.load(fd);
            StoreResult result;
            std::string error;
            for (int i = 0; i < uploads; i++)
                store.store(fd, log_of(i), "t", "s", record_of(i), result, error);
            _exit(0);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 60000));
        kill(child, SIGKILL);
        int status;
        ASSERT_EQ(child, waitpid(child, &status, 0));

        int fd = open_folder(folder);
        LogStore restarted;
        restarted.load(fd);
        std::map<std::string, int> names;
        for (int i = 0; i < uploads; i++) {
            StoreResult result;
            std::string error;
            ASSERT_TRUE(restarted.store(fd, log_of(i), "t", "s", record_of(i), result, error)) << error;
            names[result.name]++;
        }
        close(fd);
        EXPECT_EQ((size_t)uploads, names.size()) << "round " << round << ": a name answered twice";
        std::map<std::string, int> stored;  // log bytes -> files holding them
        for (const std::string &name : folder.list())
            if (name != RECORDS_FILE)
                stored[folder.read(name)]++;
        EXPECT_EQ((size_t)uploads, stored.size()) << "round " << round;
        for (int i = 0; i < uploads; i++)
            EXPECT_EQ(1, stored[log_of(i)]) << "round " << round << ", upload " << i;
        std::map<std::string, int> recorded;
        for (const ListenerRecord &r : read_records(folder.path()).records)
            recorded[r.log]++;
        for (int i = 0; i < uploads; i++)
            EXPECT_EQ(1, recorded[sha256_hex(log_of(i))]) << "round " << round << ", upload " << i;
    }
}

} // namespace
