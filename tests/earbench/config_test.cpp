// config.txt as start-up reads it: the messages on the screen, in order, and what the test then
// consists of, seen through the clips the bank looks for and the summary line.
#include <gtest/gtest.h>
#include <unistd.h>

#include "fixture.h"

namespace {

// Messages as the text screen lays them out from row 5: 68 cells a row, wrapped, trailing blanks dropped.
std::vector<std::string> screen_lines(const std::vector<std::string> &messages)
{
    // Each message takes ceil(size/68) rows, at least one, so an empty message still yields one
    // empty row.
    std::vector<std::string> rows;
    for (const std::string &m : messages) {
        size_t at = 0;
        do {
            rows.push_back(eb::trimmed(m.substr(at, 68)));
            at += 68;
        } while (at < m.size());
        // A message of exactly 68 or 136 characters fills its last row, so the line feed adds a
        // blank row: 136 characters give two full rows and then "".
        if (!m.empty() && m.size() % 68 == 0)
            rows.push_back("");  // the cursor wrapped onto the next row before the line feed
    }
    return rows;
}

// The default test supplies every cue clip, so no cue messages appear and the rows after row 5
// hold only config messages and the missing sound clips of this config. The title on row 3 is
// checked first, which proves the program started, and the 29 rows from row 5 are returned to the
// caller to compare.
std::vector<std::string> startup_messages(const std::string &config, bool with_config = true)
{
    TempFolder folder;
    eb::write_test(folder, eb::TestDef{});  // cue clips; the sound clips of this config are absent
    if (with_config)
        folder.write("config.txt", config);
    else
        unlink(folder.file("config.txt").c_str());
    RunResult r = eb::run_startup_only(folder);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(" EARBENCH v2.4 http://earbench.example/", eb::trimmed(r.row(3)));
    return eb::rows_from(r, 5, 29);
}

// The name becomes the test's name, and the messages are unwrapped text that screen_lines lays out
// into screen rows.
struct ConfigCase {
    const char *name;
    std::string file;
    std::vector<std::string> messages;  // from row 5 on
};

std::string repeat(char c, int n) { return std::string((size_t)n, c); }

// The first encoder has an empty suffix, so track1.raw is the original's clip; the summary counts
// 2 encoders for three lines, and the clips are looked up sound by sound in encoder order.
const std::string example = "[testname]\nlistening test 1\n[criteria]\n9/10\n[encoders]\noriginal=\ncodec a=_a\n"
                            "codec b=_b\n[sounds]\ntrack1\ntrack2\n";
const std::vector<std::string> example_messages = {
    "  testname = listening test 1", "  criteria 9 / 10", "  2 encoders 2 sounds",
    "File track1.raw not found.",    "File track1_a.raw not found.", "File track1_b.raw not found.",
    "File track2.raw not found.",    "File track2_a.raw not found.", "File track2_b.raw not found.",
};

// Only the original and no sounds follow the criteria line, so every criteria case ends in the
// same three messages from criteria_messages.
std::string with_criteria(const std::string &line)
{
    return "[testname]\nt\n[criteria]\n" + line + "\n[encoders]\norig=\n[sounds]\n";
}

// printed is either the criteria row or the "xx/yy was not found." error that replaces it.
std::vector<std::string> criteria_messages(const std::string &printed)
{
    return {"  testname = t", printed, "  0 encoders 0 sounds", " The test has no sound: nothing to play."};
}

// Each encoder line must carry its own line feed; the single sound gives the clip names the
// messages check.
std::string with_encoders(const std::string &lines, const std::string &sound = "s")
{
    return "[testname]\nt\n[criteria]\n9/10\n[encoders]\n" + lines + "[sounds]\n" + sound + "\n";
}

// Gives eleven encoder lines, one more than the bank holds: the expected messages show the
// eleventh (e10=_10) refused with a config error, the sounds after it never read, and 9 encoders
// counted.
std::string eleven_encoders()
{
    std::string lines;
    for (int i = 0; i < 11; i++)
        lines += (i == 0 ? "orig" : "e" + std::to_string(i)) + "=_" + std::to_string(i) + "\n";
    return lines;
}

// Criteria: up to eight characters before the slash are read, and nine after it, so "1/0000000123"
// reads "000000012" and gives 12. The second number is capped at 30, while a negative second or a
// first above the second is printed as written. Long lines: fgets splits a 250-character testname
// into 238 characters plus a 12-character line, and that line is then taken as the criteria
// header. A 238-character encoder line leaves its line feed alone on the next read, an empty line
// that prints "=equal was not found."
const ConfigCase config_cases[] = {
    {"example", example, example_messages},
    {"example_with_crlf",
     "[testname]\r\nlistening test 1\r\n[criteria]\r\n9/10\r\n[encoders]\r\noriginal=\r\ncodec a=_a\r\n"
     "codec b=_b\r\n[sounds]\r\ntrack1\r\ntrack2\r\n",
     example_messages},
    {"carriage_return_inside_a_line_cuts_it",
     "[testname]\nshort\rcut off\n[criteria]\n9/10\n[encoders]\norig=\rx\n[sounds]\ns\n",
     {"  testname = short", "  criteria 9 / 10", "  0 encoders 1 sounds", "File s.raw not found."}},
    {"headers_compared_on_their_first_characters_only",
     "[testnameXYZ\nt\n[criteria]]]\n9/10\n[encoders\norig=\n[soundtrack\ns\n",
     {"  testname = t", "  criteria 9 / 10", "  0 encoders 1 sounds", "File s.raw not found."}},
    {"wrong_headers_are_reported_and_still_taken",
     "testname\nt\n(criteria)\n9/10\nencoders\norig=\nsounds\ns\n",
     {" config.txt testname error. testname", "  testname = t", " config.txt criteria error. (criteria)",
      "  criteria 9 / 10", " config.txt encoders error. encoders", " =equal was not found. sounds",
      " =equal was not found. s", " config.txt error.", "  0 encoders 0 sounds",
      " The test has no sound: nothing to play."}},
    {"criteria_cap_at_30", with_criteria("7/50"), criteria_messages("  criteria 7 / 30")},
    {"criteria_first_above_second", with_criteria("20/5"), criteria_messages("  criteria 20 / 5")},
    {"criteria_with_blanks", with_criteria("3 / 12"), criteria_messages("  criteria 3 / 12")},
    {"criteria_eight_characters_before_the_slash", with_criteria("12345678/4"),
     criteria_messages("  criteria 12345678 / 4")},
    {"criteria_negative_second", with_criteria("5/-3"), criteria_messages("  criteria 5 / -3")},
    {"criteria_nine_characters_after_the_slash_read", with_criteria("1/0000000123"),
     criteria_messages("  criteria 1 / 12")},
    {"criteria_nine_characters_before_the_slash", with_criteria("123456789/4"),
     criteria_messages(" xx/yy was not found. 123456789/4")},
    {"criteria_slash_first", with_criteria("/10"), criteria_messages(" xx/yy was not found. /10")},
    {"criteria_without_slash", with_criteria("9-10"), criteria_messages(" xx/yy was not found. 9-10")},
    {"encoder_lines",
     with_encoders(" original=_o\nnoequal\n=_x\n\na=b=c\nlast=\n"),
     {"  testname = t", "  criteria 9 / 10", " =equal was not found. noequal", " =equal was not found. =_x",
      " =equal was not found.", "The first sample must be original.", "  2 encoders 1 sounds",
      "File s_o.raw not found.", "File sb=c.raw not found.", "File s.raw not found."}},
    {"eleven_encoders", with_encoders(eleven_encoders()),
     {"  testname = t", "  criteria 9 / 10", " config.txt too many encoders.", " config.txt error. e10=_10",
      "  9 encoders 0 sounds", " The test has no sound: nothing to play."}},
    {"empty_encoder_list", with_encoders(""),
     {"  testname = t", "  criteria 9 / 10", "The first sample must be original.", "  -1 encoders 1 sounds",
      " The test has no encoder: nothing to play."}},
    {"empty_line_ends_the_sound_list", with_encoders("orig=\n", "one\ntwo\n\nthree"),
     {"  testname = t", "  criteria 9 / 10", "  0 encoders 2 sounds", "File one.raw not found.",
      "File two.raw not found."}},
    {"header_ends_the_sound_list", with_encoders("orig=\n", "one\n[more]\nthree"),
     {"  testname = t", "  criteria 9 / 10", "  0 encoders 1 sounds", "File one.raw not found."}},
    {"file_ends_in_the_encoder_list",
     "[testname]\nt\n[criteria]\n9/10\n[encoders]\norig=\nbad\nenc=_e",
     {"  testname = t", "  criteria 9 / 10", " =equal was not found. bad", " config.txt error.",
      "  1 encoders 0 sounds", " The test has no sound: nothing to play."}},
    {"empty_file", "",
     {" config.txt testname error.", "  testname =", " config.txt criteria error.", " xx/yy was not found.",
      " config.txt encoders error.", "The first sample must be original.", " config.txt error.",
      "  -1 encoders 0 sounds", " The test has no encoder: nothing to play.",
      " The test has no sound: nothing to play."}},
    // fgets takes 238 characters a line: what does not fit, even the line end alone, is the next line.
    {"long_lines",
     "[testname]\n" + repeat('t', 250) + "\n9/10\n[encoders]\nor" + repeat('n', 234) + "=\nx=" + repeat('y', 236) +
         "\n[sounds]\n",
     {"  testname = " + repeat('t', 238) + " ", " config.txt criteria error. " + repeat('t', 12) + " ",
      "  criteria 9 / 10", " =equal was not found.", "  1 encoders 0 sounds",
      " The test has no sound: nothing to play."}},
    {"long_lines_with_crlf",
     "[testname]\r\nt\r\n[criteria]\r\n9/10\r\n[encoders]\r\nor" + repeat('n', 233) + "=\r\nx=" +
         repeat('y', 235) + "\r\n[sounds]\r\n",
     {"  testname = t", "  criteria 9 / 10", " =equal was not found.", "  1 encoders 0 sounds",
      " The test has no sound: nothing to play."}},
    {"long_sound_lines",
     "[testname]\nt\n[criteria]\n9/10\n[encoders]\n[sounds]\n" + repeat('s', 237) + "\n" + repeat('u', 238) +
         "\nnot read\n",
     {"  testname = t", "  criteria 9 / 10", "The first sample must be original.", "  -1 encoders 2 sounds",
      " The test has no encoder: nothing to play."}},
    {"long_sound_lines_with_crlf",
     "[testname]\r\nt\r\n[criteria]\r\n9/10\r\n[encoders]\r\n[sounds]\r\n" + repeat('s', 236) + "\r\n" +
         repeat('u', 237) + "\r\nnot read\r\n",
     {"  testname = t", "  criteria 9 / 10", "The first sample must be original.", "  -1 encoders 2 sounds",
      " The test has no encoder: nothing to play."}},
};

// Exists only to parameterize MessagesInOrder over config_cases.
class ConfigFile : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigFile, MessagesInOrder)
{
    const ConfigCase &c = GetParam();
    std::vector<std::string> expected = screen_lines(c.messages);
    // rows_from gives 29 rows, so resize cuts them to the expected rows plus one.
    std::vector<std::string> rows = startup_messages(c.file);
    rows.resize(expected.size() + 1);
    // The extra empty row proves nothing is printed after the last message.
    expected.push_back("");  // nothing after the last message
    EXPECT_EQ(expected, rows);
}

// The lambda names each instance after its case, so the names must be unique and contain only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigFile, ::testing::ValuesIn(config_cases),
                         [](const ::testing::TestParamInfo<ConfigCase> &info) { return info.param.name; });

TEST(ConfigFile, MissingFileReadsAsEmpty)
{
    // Matches the empty_file case preceded by "config.txt not found."; the trailing "" is already
    // in the list, so rows are resized without the extra row.
    std::vector<std::string> expected = screen_lines(
        {"config.txt not found.", " config.txt testname error.", "  testname =", " config.txt criteria error.",
         " xx/yy was not found.", " config.txt encoders error.", "The first sample must be original.",
         " config.txt error.", "  -1 encoders 0 sounds", " The test has no encoder: nothing to play.",
         " The test has no sound: nothing to play.", ""});
    std::vector<std::string> rows = startup_messages("", false);
    rows.resize(expected.size());
    EXPECT_EQ(expected, rows);
}

// Ten encoders and thirty sounds fill every bank slot and give no message; a thirty-first sound does.
TEST(ConfigFile, LimitsOfTenEncodersAndThirtySounds)
{
    // With 30 sounds every slot is filled and no message appears; with 31 the last sound is
    // dropped with "too many sounds" and the summary still says 30.
    for (int sounds : {30, 31}) {
        eb::TestDef t;
        t.encoders.clear();
        for (int k = 0; k < 10; k++)
            t.encoders.push_back({k == 0 ? "orig" : "enc" + std::to_string(k), "_" + std::to_string(k)});
        t.sounds.clear();
        for (int s = 0; s < sounds; s++)
            t.sounds.push_back("s" + std::to_string(s));
        TempFolder folder;
        folder.write("config.txt", eb::config_text(t));
        // Clips exist only for the first 30 sounds and all ten encoders, and every cue clip is
        // written too, so no "not found" message appears; the 31st sound is dropped before its
        // clips are looked up.
        for (int s = 0; s < 30; s++)
            for (int k = 0; k < 10; k++)
                folder.write_clip("s" + std::to_string(s) + "_" + std::to_string(k) + ".raw", 1, 1);
        for (const char *cue : {"ok", "ng", "perari", "pi", "katakata", "collision"})
            folder.write_clip(std::string("syssound/") + cue + ".raw", 1, 1);
        RunResult r = eb::run_startup_only(folder);
        std::vector<std::string> expected = {"  testname = demo", "  criteria 9 / 10"};
        if (sounds == 31)
            expected.push_back(" config.txt too many sounds.");
        // Ten encoder lines show as 9 encoders, since the count leaves out the original, as "2
        // encoders" for three lines does in example.
        expected.push_back("  9 encoders 30 sounds");
        expected.push_back("");
        EXPECT_EQ(expected, eb::rows_from(r, 5, (int)expected.size())) << sounds << " sounds";
    }
}

} // namespace
