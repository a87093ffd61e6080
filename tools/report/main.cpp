// earbench-report: what the tester's result logs mean. Reads logs and folders of logs, prints the
// analysis, and on request writes it as CSV and as a chart.
#include <boost/version.hpp>
#include <cairo.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "analysis.h"
#include "listeners.h"
#include "output_file.h"
#include "plot.h"
#include "result_log.h"
#include "terminal_text.h"

namespace {

// Printed whole by --help. The exit statuses it lists are the ones main returns: 2 through
// usage_error, and 1 when no log could be read or problem is set.
const char *const USAGE =
    "usage: earbench-report [--screen-out N] [--leave-out LISTENER]... [--csv FILE]\n"
    "                       [--plot FILE.svg|FILE.png|-] LOG|FOLDER...\n"
    "\n"
    "Reads result logs of earbench (releases 2.3 and 2.4); a FOLDER stands for every *_log*.txt\n"
    "in it. Prints per log the grades (a 50 is shown as 5.0 and marked \"not counted\": the log\n"
    "does not say whether it is a grade of 5.0 or one that did not count), the ABX answers with\n"
    "their one-sided binomial p-value and a verdict (\"heard\" at p < 0.05, else \"not shown\");\n"
    "then per encoder, per sound and overall the mean grade with its 95 % t interval and the\n"
    "pooled ABX answers; and, over at least three logs grading the same encoders, Friedman's test\n"
    "with pairwise comparisons of rank sums, and a two-way analysis of variance (encoders x logs)\n"
    "with Fisher's least significant difference of mean grades.\n"
    "Where the logs' folder holds listener records (listeners.jsonl, from earbench-serve), it also\n"
    "prints a table per listener, and a listener's logs of one sound count once: the last one the\n"
    "server received. Logs without a record are read as they are, each its own listener.\n"
    "\n"
    "  --screen-out N  leave out of everything but the per-log part each log with a 50 for more\n"
    "                  than N encoders: its listener graded the hidden reference instead of the\n"
    "                  candidate (or gave a true 5.0; the log cannot tell). Without it every log\n"
    "                  stays, and the summary says how many --screen-out 0 would leave out.\n"
    "  --leave-out LISTENER  leave a listener's logs (by id or alias in the records) out of\n"
    "                  everything but the per-log part; the summary says who and why\n"
    "  --csv FILE    one row per log and encoder:\n"
    "                log,test,sound,finished,encoder,grade,abx_correct,abx_total,p_value,listener\n"
    "  --plot FILE   a panel per sound and one of all sounds: mean grade per encoder with its\n"
    "                interval, and under it its pooled ABX answers and p; SVG or PNG by FILE's\n"
    "                ending (- writes a PNG)\n"
    "                A FILE is replaced whole; a link is followed to its file; a pipe or a device\n"
    "                is written directly; - is standard output, which then holds that output\n"
    "                alone, and the report goes to standard error.\n"
    "  --help        this text\n"
    "  --version     the program and the libraries of its statistics and charts\n"
    "\n"
    "Exit status: 0 when every log was analysed, 1 when one was skipped (its name and line are\n"
    "reported) or an output could not be written, 2 for a bad command line.\n";

// A file is skipped once its text passes 1 << 20 bytes (1 MiB), so one log never costs much more
// memory than that, whatever the file's size.
const size_t LARGEST_LOG = 1 << 20;  // a full log of ten encoders and thirty answers is about 20 KB

// One line on standard error; names in it come from outside (file names, log lines, arguments).
void complain(const std::string &line)
{
    std::cerr << tool_common::terminal_safe(line) << '\n';
}

int usage_error(const std::string &message)
{
    // Returns 2, the status for a bad command line, which main returns at once.
    complain("earbench-report: " + message + " (see --help)");
    return 2;
}

bool is_log_name(const std::string &name)
{
    // Requires "_log" somewhere in the name and a ".txt" ending: "a_log3.txt" and "x_log.txt"
    // pass, "a.txt" and "a_log3.csv" fail.
    size_t log = name.find("_log");
    return log != std::string::npos && name.size() >= 4 && name.compare(name.size() - 4, 4, ".txt") == 0 &&
           log + 4 <= name.size() - 4;
}

// Numbers in names compare by value, so _log2 comes before _log10.
bool natural_less(const std::string &a, const std::string &b)
{
    // Runs of digits compare by value with their leading zeros dropped. In "s_log2" against
    // "s_log10", "2" is shorter than "10" and comes first; "07" equals "7", and the scan moves
    // past both. Other bytes compare one by one.
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isdigit((unsigned char)a[i]) && isdigit((unsigned char)b[j])) {
            size_t ei = i, ej = j;
            while (ei < a.size() && isdigit((unsigned char)a[ei]))
                ei++;
            while (ej < b.size() && isdigit((unsigned char)b[ej]))
                ej++;
            std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
            na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
            nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
            if (na.size() != nb.size())
                return na.size() < nb.size();
            if (na != nb)
                return na < nb;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j])
                return a[i] < b[j];
            i++;
            j++;
        }
    }
    // When every compared part is equal, the string with fewer bytes left sorts first, so a prefix
    // comes before the names that extend it.
    return a.size() - i < b.size() - j;
}

struct Inputs {
    std::vector<std::string> files;
    bool problem = false;
};

// A path that is not a folder is taken as given, whatever kind of file it is, and read_one reports
// it if it is not a log. A folder contributes its regular files with log names, in natural order.
// Each failure sets problem and the run goes on.
void collect(const std::string &arg, Inputs &in)
{
    struct stat st;
    if (stat(arg.c_str(), &st) != 0) {
        complain(arg + ": cannot read: " + strerror(errno) + "; skipped");
        in.problem = true;
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        in.files.push_back(arg);
        return;
    }
    DIR *dir = opendir(arg.c_str());
    if (!dir) {
        complain(arg + ": cannot read the folder: " + strerror(errno) + "; skipped");
        in.problem = true;
        return;
    }
    std::vector<std::string> names;
    while (dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        // Avoids a double slash when the folder argument already ends with one.
        std::string path = arg + (arg.back() == '/' ? "" : "/") + name;
        struct stat fs;
        // stat follows links, so a link to a regular log file is taken; subfolders and other kinds
        // of file are not.
        if (is_log_name(name) && stat(path.c_str(), &fs) == 0 && S_ISREG(fs.st_mode))
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end(), natural_less);
    if (names.empty()) {
        complain(arg + ": no result logs (*_log*.txt) in this folder");
        in.problem = true;
    }
    for (const std::string &n : names)
        in.files.push_back(arg + (arg.back() == '/' ? "" : "/") + n);
}

// The log, or false after reporting why it is skipped.
bool read_one(const std::string &path, report::ResultLog &log, std::string &text)
{
    // TEXT keeps the raw bytes for find_origins to hash; binary mode leaves them unchanged.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        complain(path + ": cannot read: " + strerror(errno) + "; skipped");
        return false;
    }
    text.clear();
    char buffer[8192];
    // The last short chunk makes read fail while gcount still holds its bytes, so the loop also
    // runs while gcount is positive. It ends when a read at end of file returns nothing.
    while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
        text.append(buffer, (size_t)file.gcount());
        // Checked after each chunk, so at most one chunk beyond the limit is read.
        if (text.size() > LARGEST_LOG) {
            complain(path + ":1: not a result log: larger than any log; skipped");
            return false;
        }
    }
    // bad() separates a read error from the end of the file, which sets only eof and fail.
    if (file.bad()) {
        complain(path + ": cannot read: " + strerror(errno) + "; skipped");
        return false;
    }
    report::ReadError error;
    // The path is set before parsing; find_origins later groups logs by its folder and matches its
    // base name.
    log.path = path;
    if (!report::read_result_log(text, log, error)) {
        // Problems are reported as path:line: message, with the line number supplied by the
        // parser.
        complain(path + ":" + std::to_string(error.line) + ": " + error.message + "; skipped");
        return false;
    }
    return true;
}

bool write_csv_file(const report::Analysis &a, const std::string &path)
{
    // The whole CSV is built in memory and handed over in one call; errno is read right after a
    // failed write, for the message.
    std::ostringstream csv;
    report::write_csv(a, csv);
    const std::string bytes = csv.str();
    if (write_output_file(path.c_str(), bytes.data(), bytes.size()))
        return true;
    complain(std::string("earbench-report: cannot write ") + path + ": " + strerror(errno));
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    std::string csv, plot;
    int screen_out = -1;
    std::vector<std::string> leave_out;  // listeners, by id or alias
    std::vector<std::string> args;
    bool options = true;
    // Options are taken until "--". A lone "-" is not an option and goes to args. Each option that
    // takes a value reads it after "=" or from the next argument.
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (options && a == "--") {
            options = false;
        } else if (options && (a == "--help" || a == "-h")) {
            std::cout << USAGE;
            return 0;
        } else if (options && a == "--version") {
            // BOOST_VERSION is a single number; dividing by 100000, by 100 modulo 1000, and taking
            // modulo 100 gives major, minor and patch.
            std::cout << "earbench-report (Boost.Math " << BOOST_VERSION / 100000 << "." << BOOST_VERSION / 100 % 1000
                      << "." << BOOST_VERSION % 100 << ", cairo " << cairo_version_string() << ")\n";
            return 0;
        } else if (options && (a == "--csv" || a == "--plot" || a.rfind("--csv=", 0) == 0 ||
                               a.rfind("--plot=", 0) == 0)) {
            // name is the option without any "=value"; a later --csv or --plot replaces an earlier
            // one.
            std::string name = a.substr(0, a.find('=')), value;
            if (a.find('=') != std::string::npos)
                value = a.substr(a.find('=') + 1);
            else if (i + 1 < argc)
                value = argv[++i];
            else
                return usage_error(name + " needs a file name");
            if (value.empty())
                return usage_error(name + " needs a file name");
            // The plot's format is checked here, so a bad ending fails before any log is read.
            if (name == "--plot" && !report::plot_format_known(value))
                return usage_error("--plot writes FILE.svg or FILE.png, not " + value);
            (name == "--csv" ? csv : plot) = value;
        } else if (options && (a == "--leave-out" || a.rfind("--leave-out=", 0) == 0)) {
            std::string value;
            if (a.find('=') != std::string::npos)
                value = a.substr(a.find('=') + 1);
            else if (i + 1 < argc)
                value = argv[++i];
            // An option given last with no value leaves value empty and is refused in the same way
            // as an empty one.
            if (value.empty())
                return usage_error("--leave-out needs a listener's id or alias");
            // Names accumulate; select_logs applies them all.
            leave_out.push_back(value);
        } else if (options && (a == "--screen-out" || a.rfind("--screen-out=", 0) == 0)) {
            std::string value;
            if (a.find('=') != std::string::npos)
                value = a.substr(a.find('=') + 1);
            else if (i + 1 < argc)
                value = argv[++i];
            // At most two digits, so stoi always succeeds and the count is 0 to 99. The -1 set
            // above means no screening was asked for.
            if (value.empty() || value.size() > 2 || value.find_first_not_of("0123456789") != std::string::npos)
                return usage_error("--screen-out needs a number of encoders, 0 to 99, not \"" + value + "\"");
            screen_out = std::stoi(value);
        } else if (options && a.size() > 1 && a[0] == '-') {
            return usage_error("unknown option " + a);
        } else {
            args.push_back(a);
        }
    }
    if (args.empty())
        return usage_error("no logs or folders given");
    // A file written to standard output has it alone; the report then goes to standard error.
    const bool csv_out = !csv.empty() && is_standard_output(csv.c_str()),
               plot_out = !plot.empty() && is_standard_output(plot.c_str());
    // Only one output can own standard output, because the report itself moves to standard error
    // as soon as one does.
    if (csv_out && plot_out)
        return usage_error("--csv and --plot cannot both write to standard output");
    std::ostream &report_out = csv_out || plot_out ? std::cerr : std::cout;

    Inputs in;
    for (const std::string &a : args)
        collect(a, in);
    std::vector<report::ResultLog> logs;
    std::vector<std::string> texts;
    std::set<std::string> seen;  // a log named twice (by name and through its folder) counts once
    bool problem = in.problem;
    for (const std::string &f : in.files) {
        // Logs are recognised by their resolved path, so a file named directly and again through
        // its folder is read once. A path realpath cannot resolve is never treated as a repeat and
        // is left for read_one to report.
        char *real = realpath(f.c_str(), nullptr);
        bool repeated = real && !seen.insert(real).second;
        free(real);
        if (repeated)
            continue;
        report::ResultLog log;
        std::string text;
        if (read_one(f, log, text)) {
            logs.push_back(log);
            texts.push_back(text);
        } else {
            problem = true;
        }
    }
    // With nothing to analyse the run fails with status 1, whether or not a problem was reported
    // earlier.
    if (logs.empty()) {
        complain("earbench-report: no result log to analyse");
        return 1;
    }

    std::vector<std::string> record_problems;
    std::vector<report::Origin> origins = report::find_origins(logs, texts, record_problems);
    // Record problems are warnings only and leave the exit status as it is.
    for (const std::string &p : record_problems)
        complain(p + " (the record is not used)");
    // Must run before analyse, which takes its set-aside flags and notes.
    report::Selection selection = report::select_logs(logs, origins, leave_out);
    for (const std::string &name : selection.unmatched) {
        complain("earbench-report: --leave-out " + name + ": no log of a listener with that id or alias");
        // A --leave-out name that matches nobody makes the status 1, but the report is still
        // printed.
        problem = true;
    }
    report::Analysis analysis = report::analyse(logs, screen_out, selection.set_aside, selection.notes);
    // One entry per log in the logs' order, empty for a log without a listener.
    for (const report::Origin &o : origins)
        analysis.listeners.push_back(o.listener);
    // The report is gathered whole, then written in one go to whichever stream report_out is.
    std::ostringstream text;
    report::print_report(analysis, text);
    report::print_listeners(logs, origins, selection, text);
    report_out << text.str() << std::flush;

    // The outputs are written after the report. A failure of either one sets status 1 without
    // stopping the other.
    if (!csv.empty() && !write_csv_file(analysis, csv))
        problem = true;
    std::string error;
    if (!plot.empty() && !report::write_plot(analysis, plot, error)) {
        complain(std::string("earbench-report: cannot write ") + plot + ": " + error);
        problem = true;
    }
    return problem ? 1 : 0;
}
