// What a set of result logs says: per log, per encoder, per sound, overall, and Friedman's test
// and the analysis of variance over logs that grade the same encoders. Logs of listeners who
// could not tell candidates from the hidden reference may be screened out of all but the first.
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
    int at_top = 0;               // grades of 50: a 5.0 given, or a grade that did not count
    std::vector<Grade> log_means; // per log: the mean of its grades here (one grade for an encoder)
    MeanInterval grade;           // over log_means: the unit is the listener's log
    int correct = 0, total = 0;
    long long log_tenths = 0;     // the grades of the log being added
    int log_grades = 0;
};

// Friedman's test over the logs of a chart's panel, and what it says.
struct PanelTest {
    bool tested = false;                // at least three logs, each grading the same encoders once
    Friedman test;
    std::vector<std::string> differ;    // "b better than a", only where the F test is significant
};

struct SoundSummary {
    std::string test;             // set in the chart's panels only
    std::string sound;
    bool all_sounds = false;      // a panel of every sound of the test
    int logs = 0;
    std::vector<Pooled> encoders;
    Pooled all;
    PanelTest friedman;           // the chart's panels only
};

struct FriedmanGroup {
    std::vector<std::string> encoders;   // the treatments, in the first log's order
    std::vector<std::string> logs;       // the blocks
    Friedman test;
    Anova variance;
    std::vector<Grade> means;            // the analysis of variance's means, exactly
};

struct Analysis {
    std::vector<ResultLog> logs;          // all of them, their texts escaped; the per-log part shows each
    int screen_out = -1;                  // most 50s a log may have to stay; -1: every log stays
    std::vector<int> fifties;             // per log: its encoders logged at 50
    std::vector<bool> screened;           // per log: left out of everything below
    std::vector<bool> set_aside;          // per log: left out before the screening (see analyse)
    std::vector<std::string> set_aside_notes;  // the summary's lines saying which and why
    std::vector<std::string> listeners;   // per log, when known: its listener's id in the folder's records
    int kept = 0;
    std::vector<Pooled> encoders;         // in order of first appearance
    std::vector<SoundSummary> sounds;     // in order of first appearance
    std::vector<SoundSummary> chart;      // per test: its sounds, then all of them when more than one
    Pooled overall;
    std::vector<FriedmanGroup> friedman;  // groups of at least three logs with the same encoders
};

// A 50 marks a listener who graded the hidden reference instead of the candidate (or, as the log
// cannot tell, a true 5.0). With screen_out >= 0, logs with more 50s than that are screened out.
// Every text of the logs is taken escaped with terminal_safe, so that nothing the report prints,
// writes or draws can act on a terminal.
// SET_ASIDE marks logs left out of everything but the per-log part before the screening (a
// listener's earlier tries, listeners left out on request), which NOTES explain.
Analysis analyse(const std::vector<ResultLog> &logs, int screen_out = -1, const std::vector<bool> &set_aside = {},
                 const std::vector<std::string> &notes = {});

// The grade of a log entry as the scale shows it: 50 is 5.0.
double grade_value(int tenths);

void print_report(const Analysis &a, std::ostream &out);

// One row per log and encoder, with a header, the listener's id last (empty when not known);
// fields quoted only when they need it, and text
// that a spreadsheet would evaluate set apart with a leading apostrophe.
void write_csv(const Analysis &a, std::ostream &out);

} // namespace report
