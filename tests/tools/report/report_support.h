// Result logs made to order, and runs of earbench-report.
#pragma once
#include <string>
#include <vector>

#include "harness.h"

struct LoggedEncoder {
    std::string name;
    int grade;                 // tenths, 10 to 50
    std::vector<int> codes;    // testing answers, 0 to 3
};

// The bytes the tester writes for these results (release "2.4" or "2.3"); the clips are
// SOUND_N.raw, the answers a minute apart before the finished time.
std::string make_log(const std::string &test, const std::string &sound, const std::vector<LoggedEncoder> &encoders,
                     const std::string &release = "2.4");

struct ReportRun {
    int status = -1;
    std::string out, err;
};
// build/bin/earbench-report ARGS, run in the folder `cwd` when one is given.
ReportRun run_report(const std::vector<std::string> &args, const std::string &cwd = "");

std::vector<std::string> lines_of(const std::string &text);
