/*
 * Reads a plan of originals. It first checks that the path names a regular file, then reads line
 * by line, trimming each line and skipping blank and '#' lines. Each remaining line is parsed from
 * its end, so a file name may hold spaces. Relative names are joined to the plan's folder. The
 * first bad line stops reading with a "PLAN:LINE" prefix, and a plan with no usable line is an
 * error.
 */
#include "plan.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace prepare {

namespace {

// The whole text must be consumed and the value finite, so "12x", "1e999" and "nan" are refused.
bool number(const std::string &text, double &value)
{
    char *end = nullptr;
    value = strtod(text.c_str(), &end);
    return !text.empty() && !*end && std::isfinite(value);
}

std::string trimmed(const std::string &text)
{
    // For " ab " from is 1 and to is 2, giving "ab"; all blanks give "".
    size_t from = text.find_first_not_of(" \t\r"), to = text.find_last_not_of(" \t\r");
    return from == std::string::npos ? "" : text.substr(from, to - from + 1);
}

// The last whitespace-separated field of text, taken off it.
std::string take_last(std::string &text)
{
    // "my song.wav 12 30" gives "30" and leaves "my song.wav 12"; the blanks before the field are
    // trimmed off what remains.
    size_t at = text.find_last_of(" \t");
    std::string field = at == std::string::npos ? text : text.substr(at + 1);
    text = at == std::string::npos ? "" : trimmed(text.substr(0, at));
    return field;
}

std::string seconds_text(double value)
{
    char text[32];
    snprintf(text, sizeof text, "%g s", value);
    return text;
}

// One line into an excerpt; "" or why it cannot be one.
std::string parse_line(std::string line, double least_length, PlannedExcerpt &e)
{
    // Length is taken first because it is the last field. For "x 5" the start is "x" and nothing
    // is left for FILE, so the line is refused.
    std::string length = take_last(line), start = take_last(line);
    if (line.empty())
        return "expected FILE START LENGTH (seconds; LENGTH - runs to the file's end)";
    if (!number(start, e.start) || e.start < 0)
        return "start '" + start + "': expected 0 or more seconds";
    // "-" skips the least_length check and stores -1, the "to the end" mark.
    if (length == "-")
        e.length = -1;
    else if (!number(length, e.length) || e.length < least_length)
        return "length '" + length + "': expected at least " + seconds_text(least_length) + ", or -";
    e.path = line;
    return "";
}

} // namespace

bool read_plan(const std::string &plan, double least_length, std::vector<PlannedExcerpt> &excerpts,
               std::string &error)
{
    struct stat st;
    if (stat(plan.c_str(), &st) != 0) {
        error = plan + ": " + strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {  // a pipe would block the reader
        error = plan + ": not a regular file";
        return false;
    }
    std::ifstream in(plan);
    if (!in) {
        error = plan + ": " + strerror(errno);
        return false;
    }
    // The folder keeps its '/': "plans/a.txt" gives "plans/", and a bare "a.txt" gives "".
    std::string folder = plan.find('/') == std::string::npos ? "" : plan.substr(0, plan.rfind('/') + 1);
    std::string line;
    // Every line is counted, skipped ones too, so a message names the line as it stands in the
    // file.
    for (int number = 1; std::getline(in, line); number++) {
        line = trimmed(line);
        if (line.empty() || line[0] == '#')
            continue;
        PlannedExcerpt e;
        e.where = plan + ":" + std::to_string(number);
        std::string problem = line.find('\0') != std::string::npos ? "a line cannot hold a NUL byte"
                                                                     : parse_line(line, least_length, e);
        if (!problem.empty()) {
            error = e.where + ": " + problem;
            return false;
        }
        // The path is never empty here, since parse_line refuses a line with nothing before the
        // two numbers.
        if (e.path[0] != '/')
            e.path = folder + e.path;
        excerpts.push_back(e);
    }
    // When getline stops at the end of the file it sets failbit and eofbit, which is normal; only
    // badbit means a read error.
    if (in.bad()) {
        error = plan + ": cannot be read";
        return false;
    }
    if (excerpts.empty()) {
        error = plan + ": names no original (one line each: FILE START LENGTH)";
        return false;
    }
    return true;
}

} // namespace prepare
