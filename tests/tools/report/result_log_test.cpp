// Reading result logs back: every field of a log exactly, and faults found with their line.
#include <gtest/gtest.h>

#include "report_support.h"
#include "result_log.h"

namespace {

// The log the tester writes for the session of its worked example (tests/earbench/log_test.cpp
// holds the tester to it).
const std::string WORKED_EXAMPLE = golden("earbench/worked_example_log.txt");

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    size_t at = text.find(from);
    EXPECT_NE(std::string::npos, at) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Encoders named x, "x,x", "x,x,x" and so on: each list of them splits at its commas in many ways.
std::vector<LoggedEncoder> comma_joined_copies(int count)
{
    std::vector<LoggedEncoder> encoders;
    std::string name = "x";
    for (int i = 0; i < count; i++, name += ",x")
        encoders.push_back({name, 40, {}});
    return encoders;
}

// The log of these encoders with the last name of its tested encoders changed: no order fits.
std::string unmatched_list(const std::vector<LoggedEncoder> &encoders)
{
    return replaced(make_log("t", "s", encoders), "x,\r\n\r\n5_", "y,\r\n\r\n5_");
}

TEST(ResultLogReader, WorkedExampleReadBackExactly)
{
    report::ResultLog log;
    report::ReadError error;
    ASSERT_TRUE(report::read_result_log(WORKED_EXAMPLE, log, error)) << error.line << ": " << error.message;
    EXPECT_EQ("2.4", log.release);
    EXPECT_EQ("Tue Mar  5 10:31:07 2013", log.finished);
    EXPECT_EQ("2013-03-05 10:31:07", report::iso_time(log.finished));
    EXPECT_EQ("demo", log.test);
    EXPECT_EQ("castanets", log.sound);
    EXPECT_EQ("orig", log.original);
    EXPECT_EQ((std::vector<std::string>{"enc2", "enc1"}), log.display_order);
    ASSERT_EQ(2u, log.encoders.size());
    const report::EncoderResult &enc1 = log.encoders[0], &enc2 = log.encoders[1];
    EXPECT_EQ("enc1", enc1.name);
    EXPECT_EQ("castanets_1.raw", enc1.clip);
    EXPECT_EQ(35, enc1.grade);
    EXPECT_EQ(1, enc1.correct);
    EXPECT_EQ(1, enc1.total);
    ASSERT_EQ(1u, enc1.trials.size());
    EXPECT_EQ(3, enc1.trials[0].code);
    EXPECT_EQ("Tue Mar  5 10:22:48 2013", enc1.trials[0].time);
    EXPECT_EQ("enc2", enc2.name);
    EXPECT_EQ("castanets_2.raw", enc2.clip);
    EXPECT_EQ(50, enc2.grade);
    EXPECT_EQ(0, enc2.correct);
    EXPECT_EQ(1, enc2.total);
    ASSERT_EQ(1u, enc2.trials.size());
    EXPECT_EQ(2, enc2.trials[0].code);
    EXPECT_EQ("Tue Mar  5 10:27:13 2013", enc2.trials[0].time);
}

// Logs that are whole, though unusual: each is read, and what matters of it checked.
TEST(ResultLogReader, UnusualButWholeLogs)
{
    struct {
        const char *what;
        std::string text;
        std::string release;
        std::vector<std::string> names;
    } cases[] = {
        {"release 2.3", replaced(WORKED_EXAMPLE, "v2.4", "v2.3"), "2.3", {"enc1", "enc2"}},
        {"the original only",
         "earbench v2.4\r\n\r\nFinished time: Tue Mar  5 10:31:07 2013\n\r\ntestname: demo\r\ntested sound: s\r\n"
         "tested encoders: \r\n\r\n5_ 00/00 orig\r\n\r\n\r\n",
         "2.4",
         {}},
        {"names with commas, blanks and a prefix of another",
         make_log("t", "s", {{"a, b", 42, {0, 3, 1}}, {"x  y", 10, {}}, {"a", 50, {2}}}), "2.4", {"a, b", "x  y", "a"}},
        {"nine candidates named by comma-joined copies of one name", make_log("t", "s", comma_joined_copies(9)), "2.4",
         {"x", "x,x", "x,x,x", "x,x,x,x", "x,x,x,x,x", "x,x,x,x,x,x", "x,x,x,x,x,x,x", "x,x,x,x,x,x,x,x",
          "x,x,x,x,x,x,x,x,x"}},
        {"a day of two digits, a block of thirty answers",
         replaced(make_log("t", "s", {{"e", 20, std::vector<int>(30, 3)}}), "Mar  5", "Dec 25"), "2.4", {"e"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        report::ResultLog log;
        report::ReadError error;
        ASSERT_TRUE(report::read_result_log(c.text, log, error)) << error.line << ": " << error.message;
        EXPECT_EQ(c.release, log.release);
        std::vector<std::string> names;
        for (const auto &e : log.encoders)
            names.push_back(e.name);
        EXPECT_EQ(c.names, names);
    }
}

// A partly written file, a file that is not a log, or a log whose parts disagree: the first fault
// and its line (lines end at each line feed, as the worked example numbers them).
TEST(ResultLogReader, FaultsReportedWithTheirLine)
{
    const std::string &w = WORKED_EXAMPLE;
    struct {
        const char *what;
        std::string text;
        int line;
        std::string message;
    } cases[] = {
        {"empty", "", 1, "empty file"},
        {"not a log", "[testname]\nlistening test 1\n", 1, "not a result log"},
        {"cut inside a summary line", w.substr(0, w.find("50 00/01") + 5), 11, "truncated"},
        {"cut after the count of an encoder's answers", w.substr(0, w.find("03 Tue")), 16, "truncated"},
        {"cut inside an answer's time", w.substr(0, w.find("10:22")), 16, "truncated"},
        {"cut before the last empty line", w.substr(0, w.size() - 2), 23, "truncated"},
        {"LF alone where CR LF belongs", replaced(w, "testname: demo\r\n", "testname: demo\n"), 5, "bare line feed"},
        {"CR LF after the finished time", replaced(w, "10:31:07 2013\n", "10:31:07 2013\r\n"), 3,
         "\"Finished time: \""},
        {"a time that is no time", replaced(w, "Tue Mar  5 10:22:48", "Tue Mar  5 25:22:48"), 16, "testing answer"},
        {"an odd scores line", replaced(w, "3550\r\n", "355\r\n"), 2, "two-digit grades"},
        {"a grade above 50", replaced(w, "3550\r\n", "3560\r\n"), 2, "outside 10 to 50"},
        {"the summary's grade not the scores line's", replaced(w, "35 01/01 enc1", "36 01/01 enc1"), 10,
         "differs from the scores line"},
        {"the summary's counts not the answers'", replaced(w, "50 00/01 enc2", "50 01/01 enc2"), 11,
         "counts differ"},
        {"correct answers not adding up", replaced(w, "0/1\r\n02", "1/1\r\n02"), 20, "do not add up"},
        {"an answer code above 3", replaced(w, "03 Tue", "04 Tue"), 16, "testing answer"},
        {"summary lines in another order",
         replaced(w, "35 01/01 enc1  castanets_1.raw\r\n50 00/01 enc2  castanets_2.raw",
                  "50 00/01 enc2  castanets_2.raw\r\n35 01/01 enc1  castanets_1.raw"),
         10, "does not name \"enc1\""},
        {"an encoder missing from the tested ones", replaced(w, "enc2,enc1,", "enc2,enc3,"), 7, "tested encoders"},
        {"text after the end", w + "more\r\n", 24, "after the end"},
        // Forty equal names: each order of them is tried once, not forty factorial times.
        {"equal names, the list naming another",
         replaced(make_log("t", "s", std::vector<LoggedEncoder>(40, {"x", 50, {}})), "x,\r\n\r\n5_", "y,\r\n\r\n5_"), 7,
         "tested encoders"},
        // Every set of the nine names is tried once at most: 2^9 sets, not 9! orders.
        {"nine comma-joined copies, the list naming another", unmatched_list(comma_joined_copies(9)), 7,
         "are not the encoders of the log"},
        // Sixteen of them: 2^16 sets; the search gives up after a bounded number of them.
        {"sixteen comma-joined copies, the list naming another", unmatched_list(comma_joined_copies(16)), 7,
         "split at their commas in too many ways"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        report::ResultLog log;
        report::ReadError error;
        ASSERT_FALSE(report::read_result_log(c.text, log, error));
        EXPECT_EQ(c.line, error.line) << error.message;
        EXPECT_NE(std::string::npos, error.message.find(c.message)) << error.message;
    }
}

} // namespace
