// The records of who sent which log: one JSON line each, read back as written, bounded, and made
// durable in a file that a crash can leave only with an unfinished last line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "harness.h"
#include "listener_records.h"

using namespace tool_common;

namespace {

// Every field is within bounds, so each case in FieldsOutOfBoundsRefused that spoils one field is
// refused for that field alone. The alias carries non-ASCII bytes, quotes and a backslash to
// exercise escaping, and address stays empty.
ListenerRecord full_record()
{
    ListenerRecord r;
    r.upload = "0123456789abcdef0123456789ABCDEF";
    r.listener = "k3J-9_x";
    r.alias = "Zo\xc3\xab \"the ear\" \\ 7";
    r.received = utc_time_text(1796466667);
    r.release = "2.4";
    r.browser = "Chromium 120";
    r.sample_rate = 48000;
    r.output_latency = 0.0125;
    r.clips = std::string(64, 'c');
    r.sound = "bells";
    r.number = 12;
    r.log = std::string(64, 'd');
    return r;
}

bool same(const ListenerRecord &a, const ListenerRecord &b)
{
    // Compares field by field and exactly, including the double output_latency and address, so a
    // round trip must reproduce every value.
    return a.upload == b.upload && a.listener == b.listener && a.alias == b.alias && a.received == b.received &&
           a.release == b.release && a.browser == b.browser && a.sample_rate == b.sample_rate &&
           a.output_latency == b.output_latency && a.clips == b.clips && a.sound == b.sound && a.number == b.number && a.log == b.log &&
           a.address == b.address;
}

int open_folder(const TempFolder &folder)
{
    // append_record works through a folder descriptor. O_DIRECTORY makes open fail on anything but
    // a folder, O_CLOEXEC keeps the descriptor out of child processes, and the caller must close
    // it.
    return open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

TEST(ListenerRecords, LineHoldsEveryFieldAndReadsBack)
{
    ListenerRecord r = full_record();
    EXPECT_EQ("2026-12-05T10:31:07Z", r.received);
    const std::string line = record_line(r);
    // Fields come in a fixed order, with the quote and backslash in alias escaped, numbers
    // unquoted and a single newline ending the line.
    EXPECT_EQ("{\"upload\":\"0123456789abcdef0123456789ABCDEF\",\"listener\":\"k3J-9_x\","
              "\"alias\":\"Zo\xc3\xab \\\"the ear\\\" \\\\ 7\",\"received\":\"2026-12-05T10:31:07Z\",\"release\":\"2.4\","
              "\"browser\":\"Chromium 120\",\"sample_rate\":48000,\"output_latency\":0.0125,"
              "\"clips\":\"" + std::string(64, 'c') + "\",\"sound\":\"bells\",\"number\":12,\"log\":\"" +
                  std::string(64, 'd') + "\"}\n",
              line);
    ListenerRecord back;
    std::string error;
    // The line is parsed here without its newline and below with it, and both forms are accepted.
    ASSERT_TRUE(parse_record_line(line.substr(0, line.size() - 1), back, error)) << error;
    EXPECT_TRUE(same(r, back));

    // what is unknown is left out, and no address unless one is given
    ListenerRecord bare;
    // Fields left at their defaults are omitted from the line, though listener and sound are
    // written even when empty.
    bare.upload = r.upload, bare.received = r.received, bare.release = "2.3", bare.log = r.log, bare.number = 1;
    EXPECT_EQ("{\"upload\":\"" + r.upload + "\",\"listener\":\"\",\"received\":\"2026-12-05T10:31:07Z\","
              "\"release\":\"2.3\",\"sound\":\"\",\"number\":1,\"log\":\"" + r.log + "\"}\n",
              record_line(bare));
    ASSERT_TRUE(parse_record_line(record_line(bare), back, error)) << error;
    EXPECT_TRUE(same(bare, back));
    bare.address = "192.0.2.7";
    // address is written only when set, and as the last field.
    EXPECT_NE(std::string::npos, record_line(bare).find(",\"address\":\"192.0.2.7\"}"));
}

TEST(ListenerRecords, FieldsOutOfBoundsRefused)
{
    struct {
        const char *what;
        void (*spoil)(ListenerRecord &);
        const char *problem;
    } cases[] = {
        {"short upload id", [](ListenerRecord &r) { r.upload.pop_back(); }, "the upload id"},
        {"upload id not hex", [](ListenerRecord &r) { r.upload[0] = 'g'; }, "the upload id"},
        {"listener id with a blank", [](ListenerRecord &r) { r.listener = "a b"; }, "the listener id"},
        {"listener id too long", [](ListenerRecord &r) { r.listener = std::string(65, 'a'); }, "the listener id"},
        {"alias too long", [](ListenerRecord &r) { r.alias = std::string(101, 'a'); }, "the alias longer"},
        {"alias not UTF-8", [](ListenerRecord &r) { r.alias = "a\xff"; }, "the alias not UTF-8"},
        {"browser a surrogate", [](ListenerRecord &r) { r.browser = "\xed\xa0\x80"; }, "the browser's name not UTF-8"},
        {"release", [](ListenerRecord &r) { r.release = "2.5"; }, "the release"},
        {"sample rate", [](ListenerRecord &r) { r.sample_rate = -5; }, "the sample rate"},
        {"latency", [](ListenerRecord &r) { r.output_latency = 1e9; }, "the output latency"},
        {"clips digest uppercase", [](ListenerRecord &r) { r.clips = std::string(64, 'C'); }, "the clips' digest"},
        {"no log digest", [](ListenerRecord &r) { r.log.clear(); }, "the log's digest"},
        {"no number", [](ListenerRecord &r) { r.number = 0; }, "the log's number"},
    };
    for (const auto &c : cases) {
        ListenerRecord r = full_record();
        // Checking the unspoiled record first shows that the refusal comes from the spoiled field.
        // find returning 0 requires the problem text to begin with the expected phrase.
        EXPECT_EQ("", record_problem(r));
        c.spoil(r);
        EXPECT_EQ(0u, record_problem(r).find(c.problem)) << c.what << ": " << record_problem(r);
        TempFolder folder;
        int fd = open_folder(folder);
        std::string error;
        // A refused record must not even create the records file.
        EXPECT_FALSE(append_record(fd, r, error)) << c.what;
        close(fd);
        EXPECT_FALSE(folder.exists(RECORDS_FILE)) << c.what;
    }
    ListenerRecord back;
    std::string error;
    // Empty text, an array, a field of the wrong type, an object missing required fields and
    // malformed JSON are all refused.
    for (const char *line : {"", "[]", "{\"upload\":1}", "{\"upload\":\"0123456789abcdef0123456789abcdef\"}", "{bad"})
        EXPECT_FALSE(parse_record_line(line, back, error)) << line;
}

// Records are appended, owner-only, each made durable; a line that a crash or a failed write left
// unfinished is closed before the next record, which therefore stays whole, and a last line cut
// short is no record.
TEST(ListenerRecords, AppendedWholeAfterALineLeftUnfinished)
{
    TempFolder folder;
    int fd = open_folder(folder);
    ListenerRecord first = full_record(), second = full_record(), third = full_record();
    second.upload[0] = '1';
    third.upload[0] = '2';
    std::string error;
    ASSERT_TRUE(append_record(fd, first, error)) << error;
    struct stat st;
    ASSERT_EQ(0, stat(folder.file(RECORDS_FILE).c_str(), &st));
    // The first append creates the file readable and writable by its owner only.
    EXPECT_EQ(0600u, st.st_mode & 0777);

    // The first 40 bytes of a record with no newline, as an interrupted write leaves them.
    const std::string torn = record_line(second).substr(0, 40);
    folder.write(RECORDS_FILE, folder.read(RECORDS_FILE) + torn);
    RecordsRead read = read_records(folder.path());
    EXPECT_TRUE(read.present);
    ASSERT_EQ(1u, read.records.size());
    // An unfinished last line is neither a record nor a problem.
    EXPECT_TRUE(read.problems.empty()) << read.problems[0];

    ASSERT_TRUE(append_record(fd, third, error)) << error;
    close(fd);
    EXPECT_EQ(record_line(first) + torn + "\n" + record_line(third), folder.read(RECORDS_FILE));
    read = read_records(folder.path());
    ASSERT_EQ(2u, read.records.size());
    EXPECT_TRUE(same(first, read.records[0]));
    EXPECT_TRUE(same(third, read.records[1]));
    EXPECT_EQ(std::vector<std::string>{"listeners.jsonl:2: not a JSON object"}, read.problems);

    TempFolder none;
    // With no records file, present is false rather than the list simply being empty.
    EXPECT_FALSE(read_records(none.path()).present);
}

TEST(ListenerRecords, ALinkInPlaceOfTheFileIsNotFollowed)
{
    TempFolder folder, elsewhere;
    elsewhere.write("target", "");
    // The records file's name is a symlink to a file in another folder; append_record must refuse
    // it, and the target stays empty.
    ASSERT_EQ(0, symlink(elsewhere.file("target").c_str(), folder.file(RECORDS_FILE).c_str()));
    int fd = open_folder(folder);
    std::string error;
    EXPECT_FALSE(append_record(fd, full_record(), error));
    close(fd);
    EXPECT_EQ("", elsewhere.read("target"));
}

} // namespace
