// What a set of result logs says: per log, per encoder, per sound, overall, and Friedman's test
// over logs that grade the same encoders.
#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "result_log.h"
#include "statistics.h"

namespace report {

// Grades and answers pooled over some logs for one encoder (or for all encoders).
struct Pooled {
    std::string name;
    int logs = 0;
    int at_top = 0;              // grades of 50: a 5.0 given, or a grade that did not count
    std::vector<double> grades;  // 1.0 to 5.0
    MeanInterval grade;
    int correct = 0, total = 0;
};

struct SoundSummary {
    std::string sound;
    int logs = 0;
    std::vector<Pooled> encoders;
    Pooled all;
};

struct FriedmanGroup {
    std::vector<std::string> encoders;   // the treatments, in the first log's order
    std::vector<std::string> logs;       // the blocks
    Friedman test;
};

struct Analysis {
    std::vector<ResultLog> logs;
    std::vector<Pooled> encoders;         // in order of first appearance
    std::vector<SoundSummary> sounds;     // in order of first appearance
    Pooled overall;
    std::vector<FriedmanGroup> friedman;  // groups of at least three logs with the same encoders
};

Analysis analyse(const std::vector<ResultLog> &logs);

// The grade of a log entry as the scale shows it: 50 is 5.0.
double grade_value(int tenths);

void print_report(const Analysis &a, std::ostream &out);

// One row per log and encoder, with a header; fields quoted only when they need it.
void write_csv(const Analysis &a, std::ostream &out);

} // namespace report
