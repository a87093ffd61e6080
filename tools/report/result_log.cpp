/*
 * Parses a result log's text into a ResultLog, holding each line to the exact layout the tester
 * writes and stopping at the first line that departs from it. A Lines cursor hands out lines in
 * order, checks how each one ends and counts them; any mismatch throws a Fault carrying that
 * count, and read_result_log catches the first Fault and copies it into the ReadError. Summary
 * lines are set aside until the answer sections below them have named every encoder, and are then
 * checked against those sections. The "tested encoders" list is split last, by column_order, into
 * the listener's column order. iso_time turns an asctime-style time text into "YYYY-MM-DD
 * hh:mm:ss".
 */
#include "result_log.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <set>

#include "folder_format.h"

namespace report {

namespace {

// Indexed the asctime way, with day 0 Sunday and month 0 January, so iso_time prints month + 1.
const char *const DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Thrown only inside this file and caught in read_result_log; line is 1-based, counted the way
// Lines counts.
struct Fault {
    int line;
    std::string message;
};

// The log's lines, each up to its line feed. Every line the tester writes ends in CR LF, except
// that a time text ends its own line with a bare LF (the CR LF after it makes one more line).
class Lines {
public:
    // Only a reference to text is kept, so the string must outlive the cursor; read_result_log
    // builds it over its own argument.
    explicit Lines(const std::string &text) : text_(text) {}

    int number() const { return number_; }  // of the line last taken
    // Holds the last line taken, without its CR; read_result_log reads a testing answer's
    // two-digit code from it after timed() has checked the line.
    const std::string &last() const { return last_; }
    bool at_end() const { return pos_ >= text_.size(); }

    // The next line, which must end in CR LF; `what` names it in the message when it is missing.
    std::string crlf(const char *what)
    {
        bool bare_lf = false;
        std::string line = next(what, bare_lf);
        if (bare_lf)
            throw Fault{number_, std::string("expected ") + what + " ending in CR LF, found a bare line feed"};
        return line;
    }

    // The next line, which must be `prefix`, a time text and a bare LF; gives the time text.
    // A prefix of "NN " stands for any two digits and a blank.
    std::string timed(const std::string &prefix, const char *what)
    {
        bool bare_lf = false;
        std::string line = next(what, bare_lf);
        // With "NN " only the shape is checked here, and the caller reads and bounds the code's
        // value. The placeholder is also three characters long, so substr(prefix.size()) below
        // cuts the code off in both cases.
        bool code = prefix == "NN ";
        if (code ? line.size() < 3 || !isdigit((unsigned char)line[0]) || !isdigit((unsigned char)line[1]) ||
                       line[2] != ' '
                 : line.compare(0, prefix.size(), prefix) != 0)
            throw Fault{number_, std::string("expected ") + what};
        std::string time = line.substr(prefix.size());
        // A time line must end in a bare LF and its text must pass iso_time; the CR LF that
        // follows becomes a line of its own (empty, or " " after a testing answer), which the
        // caller takes with exact().
        if (!bare_lf || iso_time(time).empty())
            throw Fault{number_, std::string("expected ") + what + ": a time such as \"Tue Mar  5 10:31:07 2013\" and a line feed"};
        return time;
    }

    // Takes a CR LF line and faults unless it equals expected; an empty expected matches the line
    // that a CR LF alone makes.
    void exact(const std::string &expected, const char *what)
    {
        if (crlf(what) != expected)
            throw Fault{number_, std::string("expected ") + what};
    }

    // The rest of a CR LF line after `prefix`.
    std::string after(const std::string &prefix, const char *what)
    {
        std::string line = crlf(what);
        if (line.compare(0, prefix.size(), prefix) != 0)
            throw Fault{number_, std::string("expected ") + what};
        return line.substr(prefix.size());
    }

private:
    std::string next(const char *what, bool &bare_lf)
    {
        // Counted before the end check, so a fault for a missing line names the line that would
        // have come next.
        number_++;
        if (at_end())
            throw Fault{number_, std::string("the log ends early (truncated): expected ") + what};
        size_t lf = text_.find('\n', pos_);
        // Text after the last line feed is never returned: a last line without an LF counts as
        // truncated.
        if (lf == std::string::npos)
            throw Fault{number_, std::string("the log ends early (truncated) inside ") + what};
        std::string line = text_.substr(pos_, lf - pos_);
        pos_ = lf + 1;
        // A line that is only a line feed counts as bare; the CR is stripped only when present.
        bare_lf = line.empty() || line.back() != '\r';
        if (!bare_lf)
            line.pop_back();
        last_ = line;
        return line;
    }

    const std::string &text_;
    size_t pos_ = 0;
    int number_ = 0;
    std::string last_;
};

// Reads the two characters at `at` as a number; gives false, leaving value untouched, when fewer
// than two remain or either one is not a digit.
bool two_digits(const std::string &s, size_t at, int &value)
{
    if (at + 2 > s.size() || !isdigit((unsigned char)s[at]) || !isdigit((unsigned char)s[at + 1]))
        return false;
    value = (s[at] - '0') * 10 + (s[at + 1] - '0');
    return true;
}

// "%d/%d" as written, nothing else on the line.
bool count_pair(const std::string &s, int &correct, int &total)
{
    size_t slash = s.find('/');
    // A slash at index 6 or below, with at most six characters after it, keeps each side to six
    // digits, so stoi cannot overflow. Every other character must be a digit, so signs, blanks or
    // a second slash fail. For example, "12/16" gives 12 and 16.
    if (slash == std::string::npos || slash == 0 || slash + 1 == s.size() || slash > 6 || s.size() - slash > 7)
        return false;
    for (size_t i = 0; i < s.size(); i++)
        if (i != slash && !isdigit((unsigned char)s[i]))
            return false;
    correct = std::stoi(s.substr(0, slash));
    total = std::stoi(s.substr(slash + 1));
    return true;
}

// The names, each followed by a comma, in some order: that order, or false. Names may hold
// commas, so a list can split in many ways; a set of names that led nowhere is never tried again,
// and the search gives up (`endless`) after MOST_SETS sets, far more than the 2^9 that the nine
// candidates of a test can make. The work is then at most MOST_SETS passes over the names.
const size_t MOST_SETS = 1 << 12;

// Backtracks left to right, trying at each position every name whose copies are not all taken.
// Keying the memo by counts is enough, because the counts fix how far into the list the match has
// got. Example: encoders "x" and "x,y" with the list "x,y,x,". Taking "x" first leaves "y,x,",
// which no name still free can start, so {x:1} becomes a dead end. Taking "x,y" and then "x"
// reaches the end and gives that order.
bool column_order(const std::string &list, const std::vector<EncoderResult> &encoders,
                  std::vector<std::string> &order, bool &endless)
{
    std::vector<std::string> names;  // each name once, with how often it is an encoder's
    std::vector<int> copies;
    for (const EncoderResult &e : encoders) {
        size_t i = 0;
        while (i < names.size() && names[i] != e.name)
            i++;
        if (i == names.size()) {
            names.push_back(e.name);
            copies.push_back(0);
        }
        copies[i]++;
    }
    std::vector<int> used(names.size());
    std::set<std::vector<std::pair<int, int>>> dead_ends;  // sets of names used, by name and count
    size_t sets = 0;
    endless = false;
    std::function<bool(size_t)> match = [&](size_t at) {
        // Succeeds only when every encoder is placed and the list is used up exactly; list text
        // left over after the last encoder fails.
        if (order.size() == encoders.size())
            return at == list.size();
        std::vector<std::pair<int, int>> set;
        for (size_t i = 0; i < names.size(); i++)
            if (used[i])
                set.push_back({(int)i, used[i]});
        if (dead_ends.count(set))
            return false;
        // Counts each set that gets expanded. Past MOST_SETS the whole search unwinds with endless
        // set, so the caller can tell too many splits apart from no match.
        if (++sets > MOST_SETS) {
            endless = true;
            return false;
        }
        for (size_t i = 0; i < names.size() && !endless; i++) {
            const std::string &n = names[i];
            // A name must match at `at` and have a comma after it inside the list; the size test
            // guards the read of that comma.
            if (used[i] == copies[i] || list.compare(at, n.size(), n) != 0 || at + n.size() >= list.size() ||
                list[at + n.size()] != ',')
                continue;
            used[i]++;
            order.push_back(n);
            if (match(at + n.size() + 1))
                return true;
            order.pop_back();
            used[i]--;
        }
        dead_ends.insert(set);
        return false;
    };
    return match(0);
}

} // namespace

// Gives "" for any departure from the layout, so callers test validity with empty().
std::string iso_time(const std::string &t)
{
    // The standard asctime layout: "%.3s %.3s%3d %.2d:%.2d:%.2d %d".
    if (t.size() < 21 || t[3] != ' ' || t[7] != ' ' || t[10] != ' ' || t[13] != ':' || t[16] != ':' ||
        t[19] != ' ')
        return "";
    // The weekday must be one of the seven names but is not checked against the date, and the day
    // is held only to 1..31, whatever the month.
    int day_name = -1, month = -1;
    for (int i = 0; i < 7; i++)
        if (t.compare(0, 3, DAYS[i]) == 0)
            day_name = i;
    for (int i = 0; i < 12; i++)
        if (t.compare(4, 3, MONTHS[i]) == 0)
            month = i;
    int day = 0, h = 0, m = 0, s = 0;
    // A day below 10 is written as a blank and one digit at index 9, as in " 5"; otherwise two
    // digits start at index 8.
    bool day_ok = t[8] == ' ' ? isdigit((unsigned char)t[9]) != 0 : two_digits(t, 8, day);
    if (t[8] == ' ' && day_ok)
        day = t[9] - '0';
    if (day_name < 0 || month < 0 || !day_ok || day < 1 || day > 31 || !two_digits(t, 11, h) || h > 23 ||
        !two_digits(t, 14, m) || m > 59 || !two_digits(t, 17, s) || s > 60)
        return "";
    std::string year = t.substr(20);
    // The year runs to the end of the text and is all digits, one to nine of them, which keeps the
    // formatted result well inside out.
    if (year.empty() || year.size() > 9 || year.find_first_not_of("0123456789") != std::string::npos)
        return "";
    char out[96];
    snprintf(out, sizeof out, "%s-%02d-%02d %02d:%02d:%02d", year.c_str(), month + 1, day, h, m, s);
    return out;
}

// Fields of log are filled as they are read, so after a false return log may hold part of the
// file.
bool read_result_log(const std::string &text, ResultLog &log, ReadError &error)
{
    Lines lines(text);
    try {
        if (text.empty())
            throw Fault{1, "empty file: not a result log"};
        // The title is compared on the raw text first, so a wrong file is reported as not a log
        // rather than as a line-ending fault; the crlf below then consumes it and insists on its
        // CR LF.
        std::string title = text.substr(0, text.find('\n'));
        if (!title.empty() && title.back() == '\r')
            title.pop_back();
        if (title != LOG_TITLE "2.4" && title != LOG_TITLE "2.3")
            throw Fault{1, "not a result log: the title line is neither \"" LOG_TITLE "2.4\" nor \"" LOG_TITLE "2.3\""};
        // sizeof a string literal counts its terminator, so this cuts off exactly LOG_TITLE's
        // length and keeps the release number.
        log.release = title.substr(sizeof LOG_TITLE - 1);
        lines.crlf("the title line");

        std::string scores = lines.crlf("the scores line");
        // Each encoder takes two digits here, so the number of encoders is half the line's length;
        // an empty line gives a log with no encoders. For example, "4530" is two encoders graded
        // 45 and 30.
        if (scores.size() % 2 != 0 || scores.find_first_not_of("0123456789") != std::string::npos)
            throw Fault{lines.number(), "the scores line holds something other than two-digit grades"};
        log.encoders.assign(scores.size() / 2, EncoderResult{});
        for (size_t i = 0; i < log.encoders.size(); i++) {
            // The return value is ignored because the checks above already ensure two digits at
            // every even index.
            two_digits(scores, 2 * i, log.encoders[i].grade);
            if (log.encoders[i].grade < 10 || log.encoders[i].grade > 50)
                throw Fault{lines.number(), "a grade on the scores line is outside 10 to 50"};
        }
        // Kept so that a summary grade which disagrees can point back to this line.
        const int scores_line = lines.number();

        log.finished = lines.timed("Finished time: ", "the line \"Finished time: \"");
        lines.exact("", "the end of the finished time");
        log.test = lines.after("testname: ", "the line \"testname: \"");
        log.sound = lines.after("tested sound: ", "the line \"tested sound: \"");
        std::string tested = lines.after("tested encoders: ", "the line \"tested encoders: \"");
        const int tested_line = lines.number();
        lines.exact("", "an empty line after the tested encoders");
        log.original = lines.after("5_ 00/00 ", "the reference line \"5_ 00/00 \"");

        // Summary lines: checked against the sections below, which name the encoders on their own.
        std::vector<std::string> summary(log.encoders.size());
        // The summary lines are stored and read again below, once each encoder's name is known
        // from its section; the number of the first one is kept for the messages.
        const int first_summary = lines.number() + 1;
        for (std::string &s : summary)
            s = lines.crlf("an encoder's summary line");
        lines.exact("", "an empty line after the summary lines");
        lines.exact("", "a second empty line after the summary lines");

        for (size_t i = 0; i < log.encoders.size(); i++) {
            EncoderResult &e = log.encoders[i];
            // Sections follow the order of the scores line, so the i-th section names the i-th
            // encoder.
            e.name = lines.after("original vs ", "the line \"original vs \" of an encoder's testing answers");
            if (!count_pair(lines.crlf("the count of correct answers"), e.correct, e.total) || e.correct > e.total)
                throw Fault{lines.number(), "expected the count of correct testing answers, as correct/all"};
            const int count_line = lines.number();
            int correct = 0;
            // Each answer takes two lines: the code, a blank and a time ending in a bare LF, then
            // a line holding one blank.
            for (int k = 0; k < e.total; k++) {
                const char *what = "a testing answer: a code 00 to 03, a blank and a time";
                Trial t;
                t.time = lines.timed("NN ", what);
                // last() still holds the answer line, whose first two characters timed() has
                // checked to be digits.
                t.code = std::stoi(lines.last().substr(0, 2));
                if (t.code > 3)
                    throw Fault{lines.number(), std::string("expected ") + what};
                lines.exact(" ", "the blank line after a testing answer");
                correct += t.code == 0 || t.code == 3;
                e.trials.push_back(t);
            }
            // The stated count must equal the tally of codes 0 and 3; the fault points at the
            // count line rather than at any one answer.
            if (correct != e.correct)
                throw Fault{count_line, "the correct answers of \"" + e.name + "\" below do not add up to " +
                                            std::to_string(e.correct)};
            lines.exact("", "the empty line that ends an encoder's testing answers");
        }
        // Anything after the last section's empty line, even one more line feed, is a fault.
        if (!lines.at_end())
            throw Fault{lines.number() + 1, "unexpected text after the end of the log"};

        for (size_t i = 0; i < log.encoders.size(); i++) {
            EncoderResult &e = log.encoders[i];
            const std::string &s = summary[i];
            int grade = 0, correct = 0, total = 0;
            const int line = first_summary + (int)i;
            // Expects "GG CC/TT " with exactly two digits in each field, so counts above 99 cannot
            // match here.
            if (!two_digits(s, 0, grade) || s[2] != ' ' || !two_digits(s, 3, correct) || s[5] != '/' ||
                !two_digits(s, 6, total) || s.size() < 9 || s[8] != ' ')
                throw Fault{line, "expected an encoder's summary line: grade, correct/all, name and clip"};
            std::string rest = s.substr(9);
            // The name must be followed by two blanks; whatever comes after them, possibly
            // nothing, becomes the clip.
            if (rest.compare(0, e.name.size() + 2, e.name + "  ") != 0)
                throw Fault{line, "the summary line does not name \"" + e.name + "\", whose answers come " +
                                      std::to_string(i + 1) + ". below"};
            e.clip = rest.substr(e.name.size() + 2);
            if (grade != e.grade)
                throw Fault{line, "the grade differs from the scores line (line " + std::to_string(scores_line) + ")"};
            if (correct != e.correct || total != e.total)
                throw Fault{line, "the counts differ from those of \"" + e.name + "\"'s testing answers"};
        }
        // Done last, once every encoder's name is known; on success display_order holds the names
        // in list order.
        bool endless = false;
        if (!column_order(tested, log.encoders, log.display_order, endless))
            throw Fault{tested_line, endless ? "the tested encoders cannot be matched to the encoders of the log: "
                                               "their names split at their commas in too many ways"
                                             : "the tested encoders are not the encoders of the log, each "
                                               "followed by a comma"};
    } catch (const Fault &f) {
        // Only the first fault is reported, since a throw leaves the try block at once.
        error.line = f.line;
        error.message = f.message;
        return false;
    }
    return true;
}

} // namespace report
