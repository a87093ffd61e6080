/*
 * Builds result logs in the tester's byte layout and runs earbench-report as a child process,
 * capturing what it prints. make_log writes each block of a log in the tester's order; run_report
 * and lines_of let tests compare the report's output line by line.
 */
#include "report_support.h"

#include <fstream>
#include <sstream>

std::string make_log(const std::string &test, const std::string &sound, const std::vector<LoggedEncoder> &encoders,
                     const std::string &release)
{
    std::string log = "earbench v" + release + "\r\n";
    for (const LoggedEncoder &e : encoders)
        log += std::to_string(e.grade);
    log += "\r\nFinished time: Tue Mar  5 10:31:07 2013\n\r\ntestname: " + test + "\r\ntested sound: " + sound +
           "\r\ntested encoders: ";
    // The tester lists the encoders last column first, each followed by a comma, so two encoders
    // a, b give "b,a,".
    for (size_t i = encoders.size(); i-- > 0;)  // the columns in reverse order
        log += encoders[i].name + ",";
    log += "\r\n\r\n5_ 00/00 original\r\n";
    // Answer codes 0 and 3 count as correct: codes {3, 1, 2, 0} give 2.
    auto correct = [](const LoggedEncoder &e) {
        int c = 0;
        for (int code : e.codes)
            c += code == 0 || code == 3;
        return c;
    };
    auto two = [](int v) { return (v < 10 ? "0" : "") + std::to_string(v); };
    for (size_t i = 0; i < encoders.size(); i++) {
        const LoggedEncoder &e = encoders[i];
        // Grade 35 with codes {3} for the first encoder gives "35 01/01 a  bells_1.raw".
        log += two(e.grade) + " " + two(correct(e)) + "/" + two((int)e.codes.size()) + " " + e.name + "  " + sound +
               "_" + std::to_string(i + 1) + ".raw\r\n";
    }
    log += "\r\n\r\n";
    for (const LoggedEncoder &e : encoders) {
        log += "original vs " + e.name + "\r\n" + std::to_string(correct(e)) + "/" + std::to_string(e.codes.size()) +
               "\r\n";
        for (size_t k = 0; k < e.codes.size(); k++)
            log += two(e.codes[k]) + " Tue Mar  5 10:" + two(10 + (int)k) + ":00 2013\n \r\n";
        log += "\r\n";
    }
    return log;
}

ReportRun run_report(const std::vector<std::string> &args, const std::string &cwd)
{
    TempFolder scratch;
    // The captured output goes to files in a scratch folder and is read back once the child has
    // exited.
    std::string out_path = scratch.file("stdout"), err_path = scratch.file("stderr");
    std::vector<std::string> argv = {program_path("earbench-report")};
    argv.insert(argv.end(), args.begin(), args.end());
    Capture how;
    how.cwd = cwd;
    ReportRun r;
    r.status = wait_status(start_captured(argv, out_path, err_path, how));
    r.out = scratch.read("stdout");
    r.err = scratch.read("stderr");
    return r;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    // Splits at line feeds only, so a CR stays at the end of its line.
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}
