// earbench-report as a user runs it: logs and folders in; the report, CSV and chart out.
#include <cairo.h>
#include <expat.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "report_support.h"

namespace {

// Four listeners' logs of one test, three encoders. Grades (tenths) and the ranks they give:
//   log1  a 30  b 40  c 50    1 2 3
//   log2  a 20  b 45  c 40    1 3 2
//   log3  a 35  b 38  c 48    1 2 3
//   log4  a 25  b 42  c 42    1 2.5 2.5
// Rank sums 4, 9.5, 10.5; chi-square with ties corrected 6.533 (p = exp(-6.533/2) = 0.03813), F 13.36
// with 2 and 6 df (p = 0.006162), least significant difference 3.31: b and c beat a, b and c tie.
void write_friedman_logs(const TempFolder &folder)
{
    const std::vector<int> right = {3, 0, 3, 3, 0, 0, 3, 0, 3, 3, 0, 3}, guessed = {3, 1, 2, 0};
    folder.write("listening_bells_log1.txt",
                 make_log("listening", "bells", {{"a", 30, right}, {"b", 40, guessed}, {"c", 50, {}}}));
    folder.write("listening_bells_log2.txt",
                 make_log("listening", "bells", {{"a", 20, right}, {"b", 45, {}}, {"c", 40, {}}}));
    folder.write("listening_organ_log1.txt",
                 make_log("listening", "organ", {{"a", 35, guessed}, {"b", 38, {}}, {"c", 48, {1, 2}}}));
    folder.write("listening_organ_log2.txt",
                 make_log("listening", "organ", {{"a", 25, {}}, {"b", 42, {}}, {"c", 42, {}}}, "2.3"));
}

bool has_line(const std::string &text, const std::string &line)
{
    for (const std::string &l : lines_of(text))
        if (l == line)
            return true;
    return false;
}

TEST(ReportTool, FriedmanOverAFolderOfLogs)
{
    TempFolder folder;
    write_friedman_logs(folder);
    folder.write("config.txt", "[testname]\nlistening\n");  // not a log: not read
    ReportRun r = run_report({"."}, folder.path());
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    EXPECT_TRUE(has_line(r.out, "  chi-square 6.533, 2 df, p = 0.03813")) << r.out;
    EXPECT_TRUE(has_line(r.out, "  F 13.364, 2 and 6 df, p = 0.006162")) << r.out;
    EXPECT_TRUE(has_line(r.out, "  Encoders that differ significantly (p < 0.05): b better than a, c better than a."))
        << r.out;
    expect_golden(r.out, "../tools/report/golden/friedman_report.txt");
}

// The four logs and a fifth whose listener graded the hidden reference for a and b (two 50s); the
// first log has one 50 (c). Ranks of the fifth: a 2.5, b 2.5, c 1.
//   all five: rank sums 6.5, 12, 11.5; A = 69, B = 63.7, C = 60: chi = 2 * 5 * 3.7 / 9 = 4.111,
//     p = exp(-2.0556) = 0.1280.
//   --screen-out 1 drops the fifth: the four logs' result (chi-square 6.533).
//   --screen-out 0 drops the first too: ranks 1 3 2 / 1 2 3 / 1 2.5 2.5, sums 3, 7.5, 7.5; A = 41.5,
//     B = 40.5, C = 36: chi = 2 * 3 * 4.5 / 5.5 = 4.909, p = exp(-27 / 11) = 0.08590.
TEST(ReportTool, ScreeningOutListenersWhoGradedTheReference)
{
    TempFolder folder;
    write_friedman_logs(folder);
    folder.write("listening_piano_log1.txt",
                 make_log("listening", "piano", {{"a", 50, {}}, {"b", 50, {1, 2}}, {"c", 30, {}}}));
    struct {
        std::vector<std::string> options;
        std::vector<std::string> screening;  // the summary's lines up to "Per encoder"
        std::string chi_square;
    } cases[] = {
        {{},
         {"Summary of 5 logs (one listener's test of one sound each)",
          "  Screening: none; --screen-out 0 would drop 2 of 5 logs (those with a 50 for any encoder)."},
         "  chi-square 4.111, 2 df, p = 0.1280"},
        {{"--screen-out", "1"},
         {"Summary of 4 logs (one listener's test of one sound each)",
          "  Screened out (--screen-out 1): 1 of 5 logs, those with a 50 for more than 1 encoder (the listener "
          "graded the hidden reference instead of the candidate, or gave a true 5.0):",
          "    ./listening_piano_log1.txt: 2 encoders at 50 (a, b)"},
         "  chi-square 6.533, 2 df, p = 0.03813"},
        {{"--screen-out=0"},
         {"Summary of 3 logs (one listener's test of one sound each)",
          "  Screened out (--screen-out 0): 2 of 5 logs, those with a 50 for more than 0 encoders (the listener "
          "graded the hidden reference instead of the candidate, or gave a true 5.0):",
          "    ./listening_bells_log1.txt: 1 encoder at 50 (c)", "    ./listening_piano_log1.txt: 2 encoders at 50 (a, b)"},
         "  chi-square 4.909, 2 df, p = 0.08590"},
        {{"--screen-out", "2"},
         {"Summary of 5 logs (one listener's test of one sound each)",
          "  Screened out (--screen-out 2): 0 of 5 logs, those with a 50 for more than 2 encoders (the listener "
          "graded the hidden reference instead of the candidate, or gave a true 5.0)."},
         "  chi-square 4.111, 2 df, p = 0.1280"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--csv", "out.csv", "."});
        SCOPED_TRACE(args[0]);
        ReportRun r = run_report(args, folder.path());
        ASSERT_EQ(0, r.status) << r.err;
        std::vector<std::string> lines = lines_of(r.out), summary;
        auto at = std::find(lines.begin(), lines.end(), c.screening[0]);
        ASSERT_NE(lines.end(), at) << r.out;
        summary.push_back(*at);
        for (at += 3; at != lines.end() && !at->empty(); at++)  // past the two lines on grades and p
            summary.push_back(*at);
        EXPECT_EQ(c.screening, summary);
        EXPECT_TRUE(has_line(r.out, c.chi_square)) << r.out;
        // Every log is still listed, and written to the CSV.
        EXPECT_TRUE(has_line(r.out, "./listening_piano_log1.txt (earbench v2.4)")) << r.out;
        EXPECT_EQ(16u, lines_of(folder.read("out.csv")).size());
    }
}

// Two of the logs, one of them named twice: a log counts once, and below three logs there is no test.
TEST(ReportTool, NoFriedmanBelowThreeLogs)
{
    TempFolder folder;
    write_friedman_logs(folder);
    ReportRun r = run_report({"listening_bells_log1.txt", "listening_bells_log2.txt", "./listening_bells_log1.txt"},
                             folder.path());
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(has_line(r.out, "Summary of 2 logs (one listener's test of one sound each)")) << r.out;
    EXPECT_TRUE(has_line(r.out, "Friedman test: needs at least three logs grading the same encoders.")) << r.out;
}

TEST(ReportTool, CsvOneRowPerLogAndEncoder)
{
    TempFolder folder;
    folder.write("t_s_log1.txt", make_log("t", "s", {{"lame, -V5", 35, {3, 0, 3, 3, 0, 0, 3, 0, 3, 3, 0, 3, 1, 2, 3, 0}},
                                                     {"say \"hi\"", 50, {}}}));
    ReportRun r = run_report({"--csv", "out.csv", "t_s_log1.txt"}, folder.path());
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("log,test,sound,finished,encoder,grade,abx_correct,abx_total,p_value,listener\n"
              "t_s_log1.txt,t,s,2013-03-05 10:31:07,\"lame, -V5\",3.5,14,16,0.002090,\n"
              "t_s_log1.txt,t,s,2013-03-05 10:31:07,\"say \"\"hi\"\"\",5.0,0,0,,\n",
              folder.read("out.csv"));
    // 14 of 16: (120 + 16 + 1) / 65536 = 0.002090.
    EXPECT_TRUE(has_line(r.out, "  lame, -V5  3.5              14/16  0.002090  heard")) << r.out;
    EXPECT_TRUE(has_line(r.out, "  say \"hi\"   5.0 not counted  0/0    -         not shown")) << r.out;
}

struct SvgCheck {
    int depth = 0;
    std::string root;
};

TEST(ReportTool, PlotAsPngAndSvg)
{
    TempFolder folder;
    write_friedman_logs(folder);
    ReportRun r = run_report({"--plot", "grades.png", "."}, folder.path());
    ASSERT_EQ(0, r.status) << r.err;
    std::string png = folder.read("grades.png");
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(std::string("\x89PNG\r\n\x1a\n", 8), png.substr(0, 8));
    cairo_surface_t *image = cairo_image_surface_create_from_png(folder.file("grades.png").c_str());
    EXPECT_EQ(CAIRO_STATUS_SUCCESS, cairo_surface_status(image));
    EXPECT_GT(cairo_image_surface_get_width(image), 400);
    cairo_surface_destroy(image);

    r = run_report({"--plot=chart.svg", "."}, folder.path());
    ASSERT_EQ(0, r.status) << r.err;
    std::string svg = folder.read("chart.svg");
    XML_Parser parser = XML_ParserCreate(nullptr);
    SvgCheck check;
    XML_SetUserData(parser, &check);
    XML_SetElementHandler(
        parser,
        [](void *data, const XML_Char *name, const XML_Char **) {
            auto *c = static_cast<SvgCheck *>(data);
            if (c->depth++ == 0)
                c->root = name;
        },
        [](void *data, const XML_Char *) { static_cast<SvgCheck *>(data)->depth--; });
    EXPECT_EQ(XML_STATUS_OK, XML_Parse(parser, svg.data(), (int)svg.size(), 1))
        << XML_ErrorString(XML_GetErrorCode(parser));
    XML_ParserFree(parser);
    EXPECT_EQ("svg", check.root);
}

// The texts of an SVG chart, each with the panel (group) it is in and where it stands.
struct SvgText {
    int panel;
    double x;
    std::string text;
};
struct SvgTexts {
    int panel = 0, depth_in_panel = 0;
    bool in_text = false;
    double x = 0;
    std::string text;
    std::vector<SvgText> found;
};

std::vector<SvgText> svg_texts(const std::string &svg)
{
    XML_Parser parser = XML_ParserCreate(nullptr);
    SvgTexts t;
    XML_SetUserData(parser, &t);
    XML_SetElementHandler(
        parser,
        [](void *data, const XML_Char *name, const XML_Char **attributes) {
            auto *t = static_cast<SvgTexts *>(data);
            std::string element = name;
            if (element == "g")
                for (int i = 0; attributes[i]; i += 2)
                    if (std::string(attributes[i]) == "transform")
                        t->panel++;
            if (element == "text") {
                t->in_text = true;
                t->text.clear();
                for (int i = 0; attributes[i]; i += 2)
                    if (std::string(attributes[i]) == "x")
                        t->x = std::stod(attributes[i + 1]);
            }
        },
        [](void *data, const XML_Char *name) {
            auto *t = static_cast<SvgTexts *>(data);
            if (std::string(name) == "text") {
                t->found.push_back({t->panel, t->x, t->text});
                t->in_text = false;
            }
        });
    XML_SetCharacterDataHandler(parser, [](void *data, const XML_Char *s, int length) {
        auto *t = static_cast<SvgTexts *>(data);
        if (t->in_text)
            t->text.append(s, (size_t)length);
    });
    EXPECT_EQ(XML_STATUS_OK, XML_Parse(parser, svg.data(), (int)svg.size(), 1))
        << XML_ErrorString(XML_GetErrorCode(parser));
    XML_ParserFree(parser);
    return t.found;
}

// The chart: a panel per sound and one of all sounds, titled with the test and the sound; the
// encoders best first by mean grade; under each encoder's interval its name, its pooled ABX
// answers and their p; under each panel the verdict of Friedman's test over its logs and the pairs
// that differ. The scale shows the range the grades and their intervals use, the intervals clipped
// to 1.0 to 5.0 (two logs give wide ones here), and keeps the five anchors. In the SVG the labels
// are text.
TEST(ReportTool, ChartPanelPerSoundWithAnswersUnderEachEncoder)
{
    TempFolder folder;
    write_friedman_logs(folder);
    ReportRun r = run_report({"--plot", "chart.svg", "."}, folder.path());
    ASSERT_EQ(0, r.status) << r.err;
    std::string svg = folder.read("chart.svg");
    EXPECT_EQ(std::string::npos, svg.find("<symbol")) << "no text drawn as glyph outlines";
    std::vector<SvgText> texts = svg_texts(svg);

    auto in_panel = [&](int panel) {
        std::vector<std::string> list;
        for (const SvgText &t : texts)
            if (t.panel == panel)
                list.push_back(t.text);
        return list;
    };
    auto x_of = [&](int panel, const std::string &text) {
        for (const SvgText &t : texts)
            if (t.panel == panel && t.text == text)
                return t.x;
        ADD_FAILURE() << "no \"" << text << "\" in panel " << panel;
        return -1.0;
    };
    const std::vector<std::string> titles = {"listening \xe2\x80\x94 bells", "listening \xe2\x80\x94 organ",
                                             "listening \xe2\x80\x94 all sounds"};
    // Per panel, each encoder: its name, then what stands under it.
    const std::vector<std::vector<std::vector<std::string>>> columns = {
        {{"a", "2 logs", "ABX 24/24", "p = 5.960e-08"}, {"b", "2 logs", "ABX 2/4", "p = 0.6875"},
         {"c", "2 logs", "no ABX answers"}},
        {{"a", "2 logs", "ABX 2/4", "p = 0.6875"}, {"b", "2 logs", "no ABX answers"}, {"c", "2 logs", "ABX 0/2", "p = 1.000"}},
        {{"a", "4 logs", "ABX 26/28", "p = 1.516e-06"}, {"b", "4 logs", "ABX 2/4", "p = 0.6875"},
         {"c", "4 logs", "ABX 0/2", "p = 1.000"}},
    };
    for (int panel = 1; panel <= 3; panel++) {
        SCOPED_TRACE(titles[panel - 1]);
        std::vector<std::string> list = in_panel(panel);
        EXPECT_NE(list.end(), std::find(list.begin(), list.end(), titles[panel - 1]));
        for (const char *anchor : {"1.0 very annoying", "2.0 annoying", "3.0 slightly annoying",
                                   "4.0 perceptible but not annoying", "5.0 imperceptible"})
            EXPECT_NE(list.end(), std::find(list.begin(), list.end(), anchor)) << anchor;
        std::vector<std::string> ticks;
        for (const std::string &t : list)
            if (std::regex_match(t, std::regex("[0-9]\\.[0-9]")))
                ticks.push_back(t);
        EXPECT_EQ((std::vector<std::string>{"1.0", "1.5", "2.0", "2.5", "3.0", "3.5", "4.0", "4.5", "5.0"}), ticks);
        EXPECT_LT(x_of(panel, "c"), x_of(panel, "b")) << "c has the highest mean grade, then b, then a";
        EXPECT_LT(x_of(panel, "b"), x_of(panel, "a"));
        for (const auto &column : columns[panel - 1]) {
            const double x = x_of(panel, column[0]);
            for (const std::string &under : column) {
                bool found = false;
                for (const SvgText &t : texts)
                    found = found || (t.panel == panel && t.text == under && t.x == x);
                EXPECT_TRUE(found) << under << " under " << column[0];
            }
        }
    }
    EXPECT_EQ(0, in_panel(4).size()) << "three panels";
    const std::string too_few = "Friedman's test: needs 3 or more logs grading the same encoders";
    for (int panel : {1, 2}) {
        std::vector<std::string> list = in_panel(panel);
        EXPECT_NE(list.end(), std::find(list.begin(), list.end(), too_few)) << titles[panel - 1];
    }
    std::vector<std::string> all_sounds = in_panel(3);
    for (const char *verdict : {"Friedman's test over 4 logs: p = 0.006162, the encoders differ",
                                "differ (p < 0.05): b better than a; c better than a"})
        EXPECT_NE(all_sounds.end(), std::find(all_sounds.begin(), all_sounds.end(), verdict)) << verdict;
    // The means beside the dots, rounded as the report rounds them: b over all sounds is 4.125.
    std::vector<std::string> all = in_panel(3);
    for (const char *mean : {"2.75", "4.13", "4.50"})
        EXPECT_NE(all.end(), std::find(all.begin(), all.end(), mean)) << mean;
}

// Names are bytes in a log: markup characters stay text in the SVG, bytes that are not UTF-8 are
// shown as escapes, and both kinds of chart are still drawn.
TEST(ReportTool, ChartOfNamesThatAreNotPlainText)
{
    TempFolder folder;
    folder.write("t_s_log1.txt", make_log("t", "s\xff", {{"a<b & \"c\"", 35, {3, 0}}, {"\xe9t\xe9", 40, {}}}));
    for (const char *chart : {"chart.svg", "chart.png"}) {
        ReportRun r = run_report({"--plot", chart, "."}, folder.path());
        ASSERT_EQ(0, r.status) << r.err;
    }
    std::vector<std::string> texts;
    for (const SvgText &t : svg_texts(folder.read("chart.svg")))
        texts.push_back(t.text);
    for (const char *text : {"a<b & \"c\"", "\\xe9t\\xe9", "t \xe2\x80\x94 s\\xff"})
        EXPECT_NE(texts.end(), std::find(texts.begin(), texts.end(), text)) << text;
}

// The bytes a terminal acts on, or that reorder a line: every C0 control but the line feed, DEL,
// C1 controls in UTF-8 and the bidirectional overrides, embeddings and isolates.
bool acts_on_terminal(const std::string &text)
{
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = (unsigned char)text[i];
        if ((c < 0x20 && c != '\n') || c == 0x7f)
            return true;
        if (c == 0xc2 && i + 1 < text.size() && (unsigned char)text[i + 1] >= 0x80 && (unsigned char)text[i + 1] <= 0x9f)
            return true;
        for (const char *mark : {"\xe2\x80\xaa", "\xe2\x80\xab", "\xe2\x80\xac", "\xe2\x80\xad", "\xe2\x80\xae",
                                 "\xe2\x81\xa6", "\xe2\x81\xa7", "\xe2\x81\xa8", "\xe2\x81\xa9"})
            if (text.compare(i, 3, mark) == 0)
                return true;
    }
    return false;
}

// Names from a log that would retitle or clear the terminal, start a control sequence or reverse
// the line are printed, written and drawn as escapes; CSV text cells that a spreadsheet would
// evaluate get a leading apostrophe. A log file's name is escaped too, in the report and in the
// line that skips a bad file.
TEST(ReportTool, NamesThatWouldActOnATerminalOrSpreadsheetAreEscaped)
{
    TempFolder folder;
    folder.write("t_s_log1.txt", make_log("=HYPERLINK(\"http://evil\",\"click\")", "+cmd|' /C calc'!A0",
                                          {{"\x1b]0;owned\x07", 35, {3, 0}},
                                           {"\x1b[2J", 40, {}},
                                           {"\xc2\x9b" "31m", 30, {}},
                                           {"\xe2\x80\xae" "evil", 45, {}},
                                           {"-2+3", 20, {}},
                                           {"@SUM(A1)", 25, {}}}));
    folder.write("x\x1b[2J_log2.txt", "not a log\n");
    ReportRun r = run_report({"--csv", "out.csv", "--plot", "chart.svg", "."}, folder.path());
    EXPECT_EQ(1, r.status) << "the file that is not a log";
    EXPECT_EQ("./x\\x1b[2J_log2.txt:1: not a result log: the title line is neither \"earbench v2.4\" nor "
              "\"earbench v2.3\"; skipped\n",
              r.err);
    EXPECT_FALSE(acts_on_terminal(r.out)) << r.out;
    for (const char *line : {"  \\x1b]0;owned\\x07  3.5    2/2  0.2500  not shown",
                             "  \\x1b[2J           4.0    0/0  -       not shown",
                             "  \\u009b31m         3.0    0/0  -       not shown",
                             "  \\u202eevil        4.5    0/0  -       not shown",
                             "  test: =HYPERLINK(\"http://evil\",\"click\")"})
        EXPECT_TRUE(has_line(r.out, line)) << line << "\n" << r.out;

    const std::string csv = folder.read("out.csv");
    EXPECT_FALSE(acts_on_terminal(csv)) << csv;
    const std::string row_head = "./t_s_log1.txt,\"'=HYPERLINK(\"\"http://evil\"\",\"\"click\"\")\",'+cmd|' /C calc'!A0,"
                                 "2013-03-05 10:31:07,";
    for (const char *rest : {"\\x1b]0;owned\\x07,3.5,2,2,0.2500,", "\\x1b[2J,4.0,0,0,,", "\\u009b31m,3.0,0,0,,",
                             "\\u202eevil,4.5,0,0,,", "'-2+3,2.0,0,0,,", "'@SUM(A1),2.5,0,0,,"})
        EXPECT_TRUE(has_line(csv, row_head + rest)) << rest << "\n" << csv;

    std::vector<std::string> texts;
    for (const SvgText &t : svg_texts(folder.read("chart.svg"))) {
        EXPECT_FALSE(acts_on_terminal(t.text)) << t.text;
        texts.push_back(t.text);
    }
    // the name as its escape, shortened to its column with an ellipsis
    EXPECT_NE(texts.end(), std::find_if(texts.begin(), texts.end(), [](const std::string &t) {
                  return t.rfind("\\x1b]0;", 0) == 0;
              }));
}

// A truncated log, a file that is not a log and a missing file: each named with its line and
// skipped; the rest is analysed and the status is 1.
TEST(ReportTool, BadLogsSkippedTheRestAnalysed)
{
    TempFolder folder;
    write_friedman_logs(folder);
    std::string whole = folder.read("listening_bells_log2.txt");
    folder.write("listening_bells_log2.txt", whole.substr(0, whole.find("original vs b") + 5));
    folder.write("notes_log1.txt", "remember to buy headphones\n");
    ReportRun r = run_report({"--csv", "out.csv", ".", "missing_log1.txt"}, folder.path());
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(std::vector<std::string>(
                  {"missing_log1.txt: cannot read: No such file or directory; skipped",
                   "./listening_bells_log2.txt:42: the log ends early (truncated) inside the line \"original vs \" "
                   "of an encoder's testing answers; skipped",
                   "./notes_log1.txt:1: not a result log: the title line is neither \"earbench v2.4\" nor "
                   "\"earbench v2.3\"; skipped"}),
              lines_of(r.err));
    EXPECT_TRUE(has_line(r.out, "Summary of 3 logs (one listener's test of one sound each)")) << r.out;
    EXPECT_TRUE(has_line(r.out, "Friedman test over 3 logs (blocks) grading a, b, c")) << r.out;
    EXPECT_EQ(10u, lines_of(folder.read("out.csv")).size()) << "a header and three logs of three encoders";
}

TEST(ReportTool, CommandLineErrors)
{
    struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "earbench-report: no logs or folders given (see --help)"},
        {{"--bogus", "x"}, "earbench-report: unknown option --bogus (see --help)"},
        {{"x", "--csv"}, "earbench-report: --csv needs a file name (see --help)"},
        {{"--plot", "chart.pdf", "x"}, "earbench-report: --plot writes FILE.svg or FILE.png, not chart.pdf (see --help)"},
        {{"--screen-out", "-1", "x"},
         "earbench-report: --screen-out needs a number of encoders, 0 to 99, not \"-1\" (see --help)"},
        {{"--screen-out=", "x"}, "earbench-report: --screen-out needs a number of encoders, 0 to 99, not \"\" (see --help)"},
    };
    for (const auto &c : cases) {
        ReportRun r = run_report(c.args);
        EXPECT_EQ(2, r.status);
        EXPECT_EQ(c.message + "\n", r.err);
        EXPECT_EQ("", r.out);
    }
    ReportRun help = run_report({"--help"});
    EXPECT_EQ(0, help.status);
    EXPECT_EQ(0u, help.out.find("usage: earbench-report")) << help.out;
    EXPECT_NE(std::string::npos, help.out.find("--version")) << help.out;
}

// --version: one line naming the program and the libraries of its figures, nothing else.
TEST(ReportTool, VersionNamesTheProgramAndItsLibraries)
{
    ReportRun r = run_report({"--version"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_TRUE(std::regex_match(r.out, std::regex("earbench-report \\(Boost\\.Math [0-9.]+, cairo [0-9.]+\\)\n")))
        << r.out;
}

// An output that cannot be written leaves nothing behind and is reported; the report still prints.
TEST(ReportTool, UnwritableOutputLeavesNothing)
{
    TempFolder folder;
    write_friedman_logs(folder);
    ReportRun r = run_report({"--csv", "no/such/out.csv", "--plot", "no/chart.svg", "."}, folder.path());
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(2u, lines_of(r.err).size()) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("cannot write no/such/out.csv")) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Friedman test over 4 logs"));
    EXPECT_EQ(4u, folder.list().size()) << "the four logs alone";
}

// The "all" rows pool a log's encoders into one mean per log: their interval is over the logs.
// One log has no interval; two logs with means 4.0 and 3.5 have 3.75 -+ 12.706 * 0.3536 / sqrt(2).
TEST(ReportTool, AllRowsIntervalOverLogs)
{
    TempFolder folder;
    write_friedman_logs(folder);
    ReportRun one = run_report({"listening_bells_log1.txt"}, folder.path());
    ASSERT_EQ(0, one.status) << one.err;
    EXPECT_TRUE(has_line(one.out, "    all      1     4.00        -              1    14/16  0.002090   heard"))
        << one.out;
    EXPECT_TRUE(has_line(one.out, "  all      1     4.00        -              1    14/16  0.002090  heard")) << one.out;
    ReportRun two = run_report({"listening_bells_log1.txt", "listening_bells_log2.txt"}, folder.path());
    ASSERT_EQ(0, two.status) << two.err;
    EXPECT_TRUE(has_line(two.out, "  all      2     3.75        0.57 to 6.93   1    26/28  1.516e-06  heard")) << two.out;
}

// A mean that lies half-way between two printed figures rounds up: seven logs grading 3.0 and
// thirteen grading 3.3 have the mean 3.195, which adding up doubles makes 3.1949999999999994.
TEST(ReportTool, HalfWayMeanRoundsUp)
{
    TempFolder folder;
    for (int n = 1; n <= 20; n++)
        folder.write("t_s_log" + std::to_string(n) + ".txt", make_log("t", "s", {{"e", n <= 7 ? 30 : 33, {}}}));
    ReportRun r = run_report({"."}, folder.path());
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(has_line(r.out, "  e        20    3.20        3.13 to 3.26   0    0/0  -  not shown")) << r.out;
}

// A log whose encoders are named x, "x,x", "x,x,x" and so on, fourteen of them, with a list of
// tested encoders that no order of them fits: trying every order takes hours. It is reported with
// its line and skipped like any bad log, and the rest of the folder is analysed.
TEST(ReportTool, HostileLogReportedAndSkipped)
{
    TempFolder folder;
    write_friedman_logs(folder);
    std::vector<LoggedEncoder> encoders;
    for (std::string name = "x"; encoders.size() < 14; name += ",x")
        encoders.push_back({name, 40, {}});
    std::string hostile = make_log("listening", "bells", encoders);
    hostile.replace(hostile.find("x,\r\n\r\n5_"), 1, "y");
    folder.write("listening_bells_log3.txt", hostile);
    ReportRun r = run_report({"."}, folder.path());
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("./listening_bells_log3.txt:7: the tested encoders cannot be matched to the encoders of the log: their "
              "names split at their commas in too many ways; skipped\n",
              r.err);
    EXPECT_TRUE(has_line(r.out, "Friedman test over 4 logs (blocks) grading a, b, c")) << r.out;
}

// What stands at an output's name before and after a run.
struct Target {
    bool exists = false;
    mode_t type = 0;
    ino_t inode = 0;
    dev_t device = 0;
};

Target target_at(const std::string &path, bool follow)
{
    struct stat st;
    Target t;
    if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) == 0)
        t = {true, st.st_mode & S_IFMT, st.st_ino, st.st_rdev};
    return t;
}

// Each kind of target of --csv and --plot: a file is replaced whole (a new file renamed over it,
// keeping its permissions), a link is followed to its file, a pipe or a device is written
// directly and never replaced, "-" and /dev/stdout are standard output, which then holds the file
// alone while the report goes to standard error. A failed write is one line and status 1.
TEST(ReportTool, OutputToEachKindOfTarget)
{
    TempFolder folder;
    write_friedman_logs(folder);
    ReportRun plain = run_report({"--csv", "expected.csv", "."}, folder.path());
    ASSERT_EQ(0, plain.status) << plain.err;
    const std::string csv = folder.read("expected.csv"), report = plain.out;
    ASSERT_EQ(0, unlink(folder.file("expected.csv").c_str()));
    ASSERT_NE(std::string::npos, csv.find("listening_organ_log2.txt"));

    struct {
        const char *what;
        std::string target;                // the name given to --csv
        std::string reads;                 // a file that must then hold the CSV alone; "" for none
        std::string error;                 // standard error's last line; "" for a write that works
    } cases[] = {
        {"a new file", "out.csv", "out.csv", ""},
        {"a file replaced", "old.csv", "old.csv", ""},
        {"a link to a file", "link.csv", "linked.csv", ""},
        {"a link to a file not there yet", "dangling.csv", "later.csv", ""},
        {"a pipe", "pipe.csv", "", ""},
        {"standard output", "-", "", ""},
        {"standard output by its name", "/dev/stdout", "", ""},
        {"the null device", "/dev/null", "", ""},
        {"a full device", "/dev/full", "", "earbench-report: cannot write /dev/full: No space left on device"},
        {"a folder", "folder", "", "earbench-report: cannot write folder: Is a directory"},
        {"a folder that is not there", "no/out.csv", "", "earbench-report: cannot write no/out.csv: No such file or directory"},
    };
    const Target null_before = target_at("/dev/null", true);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder place;
        for (const char *log : {"listening_bells_log1.txt", "listening_bells_log2.txt", "listening_organ_log1.txt",
                                "listening_organ_log2.txt"})
            place.write(log, folder.read(log));
        place.write("old.csv", "an old file\n");
        chmod(place.file("old.csv").c_str(), 0640);
        ASSERT_EQ(0, symlink("linked.csv", place.file("link.csv").c_str()));
        ASSERT_EQ(0, symlink("later.csv", place.file("dangling.csv").c_str()));
        place.write("linked.csv", "linked\n");
        ASSERT_EQ(0, mkfifo(place.file("pipe.csv").c_str(), 0600));
        ASSERT_EQ(0, mkdir(place.file("folder").c_str(), 0700));
        const Target old_before = target_at(place.file("old.csv"), false);

        std::string piped;
        std::thread reader;
        if (c.target == "pipe.csv")
            reader = std::thread([&] { piped = place.read("pipe.csv"); });
        ReportRun r = run_report({"--csv", c.target, "."}, place.path());
        if (reader.joinable())
            reader.join();

        const bool to_stdout = c.target == "-" || c.target == "/dev/stdout";
        if (c.error.empty()) {
            EXPECT_EQ(0, r.status) << r.err;
            EXPECT_EQ(to_stdout ? csv : report, r.out);
            EXPECT_EQ(to_stdout ? report : "", r.err);
        } else {
            EXPECT_EQ(1, r.status);
            EXPECT_EQ(report, r.out);
            EXPECT_EQ(c.error + "\n", r.err);
        }
        if (!c.reads.empty()) {
            EXPECT_EQ(csv, place.read(c.reads));
        }
        if (c.target == "pipe.csv") {
            EXPECT_EQ(csv, piped);
            EXPECT_EQ((mode_t)S_IFIFO, target_at(place.file("pipe.csv"), false).type);
        }
        if (c.target == "old.csv") {
            Target after = target_at(place.file("old.csv"), false);
            EXPECT_NE(old_before.inode, after.inode) << "a new file renamed over the old one";
            struct stat st;
            ASSERT_EQ(0, stat(place.file("old.csv").c_str(), &st));
            EXPECT_EQ(0640u, st.st_mode & 07777);
        }
        EXPECT_EQ((mode_t)S_IFLNK, target_at(place.file("link.csv"), false).type);
        EXPECT_EQ((mode_t)S_IFLNK, target_at(place.file("dangling.csv"), false).type);
        std::vector<std::string> names = place.list(), expected = {"dangling.csv", "folder", "link.csv", "linked.csv",
                                                                   "listening_bells_log1.txt", "listening_bells_log2.txt",
                                                                   "listening_organ_log1.txt", "listening_organ_log2.txt",
                                                                   "old.csv", "pipe.csv"};
        if (c.target == "out.csv" || c.target == "dangling.csv")
            expected.push_back(c.reads);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, names) << "nothing else left behind";
        // Run as root, a replaced /dev/null would be a file for the whole system.
        Target null_after = target_at("/dev/null", true);
        ASSERT_EQ((mode_t)S_IFCHR, null_after.type);
        ASSERT_EQ(null_before.device, null_after.device);
        ASSERT_EQ(null_before.inode, null_after.inode);
    }
}

// The chart goes the same ways: to standard output as a PNG, to a device that is full as an error.
TEST(ReportTool, PlotToStandardOutputAndAFullDevice)
{
    TempFolder folder;
    write_friedman_logs(folder);
    ReportRun r = run_report({"--plot", "-", "."}, folder.path());
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(std::string("\x89PNG\r\n\x1a\n", 8), r.out.substr(0, 8));
    EXPECT_NE(std::string::npos, r.err.find("Friedman test over 4 logs")) << r.err;

    r = run_report({"--plot", "/dev/full", "."}, folder.path());
    EXPECT_EQ(2, r.status) << "a chart needs .svg or .png";
    ASSERT_EQ(0, symlink("/dev/full", folder.file("full.svg").c_str()));
    r = run_report({"--plot", "full.svg", "."}, folder.path());
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("earbench-report: cannot write full.svg: No space left on device\n", r.err);
    EXPECT_EQ((mode_t)S_IFCHR, target_at("/dev/full", true).type);

    r = run_report({"--plot", "-", "--csv", "/dev/stdout", "."}, folder.path());
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("earbench-report: --csv and --plot cannot both write to standard output (see --help)\n", r.err);
}

// Logs the tester itself saves, run headless: three listeners each grade the candidate in column 1
// at 3.8 on X, complete its four testing answers on X, and save.
TEST(ReportTool, LogsOfTheHeadlessTester)
{
    TempFolder folder;
    folder.write("config.txt", "[testname]\nlive\n[criteria]\n3/4\n[encoders]\noriginal=\nenc a=_a\nenc b=_b\n"
                               "[sounds]\nbells\n");
    const char *cues[] = {"ok", "ng", "perari", "pi", "katakata", "collision"};
    for (int i = 0; i < 6; i++)
        folder.write_clip(std::string("syssound/") + cues[i] + ".raw", 100 + i, 2000);
    folder.write_clip("bells.raw", 1, 44100);
    folder.write_clip("bells_a.raw", 2, 44100);
    folder.write_clip("bells_b.raw", 3, 44100);

    const std::string script = log_saving_script();

    for (long long clock : {1362479467LL, 1362480000LL, 1362490000LL}) {
        ::Run run;
        run.folder = folder.path();
        run.buttons = script;
        run.clock = clock;
        run.args = {"--audio", "/dev/null"};
        RunResult t = run_program(run);
        ASSERT_EQ(0, t.status) << t.err;
    }
    ReportRun r = run_report({"--csv", "out.csv", "."}, folder.path());
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Friedman test over 3 logs (blocks) grading enc a, enc b")) << r.out;

    std::vector<std::string> csv = lines_of(folder.read("out.csv"));
    ASSERT_EQ(7u, csv.size()) << folder.read("out.csv");
    for (int n = 1; n <= 3; n++) {
        std::string name = "live_bells_log" + std::to_string(n) + ".txt";
        std::string log = folder.read(name);
        std::smatch first;  // the encoder in column 1
        ASSERT_TRUE(std::regex_search(log, first, std::regex("tested encoders: ([^,]*),")));
        std::smatch summary;
        ASSERT_TRUE(std::regex_search(log, summary, std::regex("38 (\\d\\d)/04 " + first[1].str() + "  ")));
        int correct = std::stoi(summary[1]);
        std::string other = first[1] == "enc a" ? "enc b" : "enc a";
        const char *p[] = {"1.000", "0.9375", "0.6875", "0.3125", "0.06250"};  // P(X >= c), X ~ B(4, 1/2)
        std::string prefix = "./" + name + ",live,bells,";
        int row = 0;
        for (const std::string &line : csv) {
            if (line.compare(0, prefix.size(), prefix) != 0)
                continue;
            std::string rest = line.substr(prefix.size() + 20);  // after the time
            if (rest.compare(0, first[1].length(), first[1]) == 0) {
                EXPECT_EQ(first[1].str() + ",3.8," + std::to_string(correct) + ",4," + p[correct] + ",", rest);
            } else {
                EXPECT_EQ(other + ",5.0,0,0,,", rest);
            }
            row++;
        }
        EXPECT_EQ(2, row) << name;
    }
}

} // namespace
