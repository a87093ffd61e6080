/*
 * Turns parsed result logs into the report. analyse copies the logs with every text escaped, marks
 * the set-aside and screened ones, and pools the kept logs' grades and ABX answers per encoder,
 * per sound, overall and per chart panel. It also groups logs that grade the same encoder set into
 * Friedman and variance tests. A Pooled entry is fed by add for each grade, closed per log by
 * end_log, and given its interval by finish, in that order. print_report and write_csv only read
 * the finished Analysis.
 */
#include "analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "folder_format.h"
#include "terminal_text.h"

namespace report {

namespace {

// Looks up by linear search and appends when the name is not found, so lists keep order of first
// appearance. A reference it returns stays valid only until a later call adds to the same list.
Pooled &entry(std::vector<Pooled> &list, const std::string &name)
{
    for (Pooled &p : list)
        if (p.name == name)
            return p;
    list.push_back(Pooled{});
    list.back().name = name;
    return list.back();
}

// Grades are in tenths, with 50 meaning 5.0. log_tenths and log_grades collect only the log being
// added, until end_log closes it.
void add(Pooled &p, const EncoderResult &e)
{
    p.log_tenths += e.grade;
    p.log_grades++;
    p.at_top += e.grade == 50;
    p.correct += e.correct;
    p.total += e.total;
}

// Turns the current log's grades into one exact mean, Grade(sum, 10·count): grades 45 and 50 give
// Grade(95, 20), which is 4.75. A log with no grades here adds nothing. The counters are reset for
// the next log.
void end_log(Pooled &p)
{
    if (p.log_grades > 0)
        p.log_means.push_back(Grade(p.log_tenths, 10LL * p.log_grades));
    p.log_tenths = 0;
    p.log_grades = 0;
}

// The mean and interval are taken over per-log means, so each log weighs once however many grades
// it gave this entry.
void finish(Pooled &p)
{
    p.grade = exact_mean_interval(p.log_means);
}

void finish(std::vector<Pooled> &list)
{
    for (Pooled &p : list)
        finish(p);
}

std::string fixed(double v, int decimals)
{
    char s[64];
    snprintf(s, sizeof s, "%.*f", decimals, v);
    return s;
}

std::string counts(int correct, int total)
{
    return std::to_string(correct) + "/" + std::to_string(total);
}

// Shows "-" when an encoder had no ABX trials, since no p-value exists for zero trials.
std::string p_text(int correct, int total)
{
    return total > 0 ? format_p(abx_p_value(correct, total)) : "-";
}

// Columns padded to their widest cell, two blanks apart.
class Table {
public:
    explicit Table(std::vector<std::string> header) { rows_.push_back(std::move(header)); }
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    // Each column's width is its longest cell in bytes. Every cell but a row's last is padded to
    // that width plus two blanks. Trailing blanks are then cut off, so a row whose last cells are
    // empty ends cleanly.
    void print(std::ostream &out, const std::string &indent) const
    {
        std::vector<size_t> width;
        for (const auto &r : rows_)
            for (size_t c = 0; c < r.size(); c++) {
                width.resize(std::max(width.size(), r.size()));
                width[c] = std::max(width[c], r[c].size());
            }
        for (const auto &r : rows_) {
            std::string line = indent;
            for (size_t c = 0; c < r.size(); c++) {
                line += r[c];
                if (c + 1 < r.size())
                    line += std::string(width[c] - r[c].size() + 2, ' ');
            }
            out << line.substr(0, line.find_last_not_of(' ') + 1) << '\n';
        }
    }

private:
    std::vector<std::vector<std::string>> rows_;
};

Table pooled_table()
{
    return Table({"encoder", "logs", "mean grade", "95 % interval", "50s", "ABX", "p", "verdict"});
}

void add_pooled(Table &t, const Pooled &p)
{
    // The mean shows "-" when no log contributed a grade, and the interval shows "-" when none
    // could be formed.
    std::string interval = p.grade.has_interval ? fixed(p.grade.low, 2) + " to " + fixed(p.grade.high, 2) : "-";
    t.add({p.name, std::to_string(p.logs), p.grade.n ? mean_text(p.grade, 2) : "-", interval,
           std::to_string(p.at_top), counts(p.correct, p.total), p_text(p.correct, p.total),
           abx_verdict(p.correct, p.total)});
}

// Fields with a comma, quote or line break are wrapped in quotes, with each quote doubled: a"b,c
// becomes "a""b,c". Other fields pass through unchanged.
std::string csv_field(const std::string &s)
{
    if (s.find_first_of(",\"\r\n") == std::string::npos)
        return s;
    std::string q = "\"";
    for (char c : s) {
        q += c;
        if (c == '"')
            q += '"';
    }
    return q + "\"";
}

// A text cell that a spreadsheet would take for a formula (=, +, -, @, or a tab or carriage
// return before one) is written with a leading apostrophe, which spreadsheets read as "text".
std::string csv_text(const std::string &s)
{
    // "=SUM(A1)" is written as '=SUM(A1). Only text cells go through here; numeric fields are
    // written directly, so a negative number keeps its minus sign.
    const bool formula = !s.empty() && std::string("=+-@\t\r").find(s[0]) != std::string::npos;
    return csv_field(formula ? "'" + s : s);
}

std::string joined(const std::vector<std::string> &names)
{
    std::string s;
    for (const std::string &n : names)
        s += (s.empty() ? "" : ", ") + n;
    return s;
}

// The pairs that differ at p < 0.05, "b better than a", counted only when the overall test is
// significant; values are per encoder, higher is better.
template <typename Value>
std::vector<std::string> differing_pairs(const std::vector<std::string> &encoders, const std::vector<Value> &values,
                                         const std::vector<std::vector<double>> &pair_p, double overall_p)
{
    // The overall p is part of the loop condition, so nothing is listed unless the overall test is
    // significant. pair_p is read only above its diagonal (i < j). When the two values are equal,
    // the later encoder j is named the better one.
    std::vector<std::string> differ;
    for (size_t i = 0; overall_p < 0.05 && i < encoders.size(); i++)
        for (size_t j = i + 1; j < encoders.size(); j++)
            if (pair_p[i][j] < 0.05) {
                bool i_better = values[i] > values[j];
                differ.push_back((i_better ? encoders[i] : encoders[j]) + " better than " +
                                 (i_better ? encoders[j] : encoders[i]));
            }
    return differ;
}

// Pairwise comparisons of per-encoder values (higher is better) and which pairs differ, counted
// only when the overall test is significant.
void print_pairs(const std::vector<std::string> &encoders, const std::vector<Grade> &values, int decimals,
                 const std::vector<std::vector<double>> &pair_p, double overall_p, std::ostream &out)
{
    // The difference column is values[i] − values[j], rounded to the given decimals. A pair is
    // marked "differ" only when the overall test is significant too, matching differing_pairs.
    const int k = (int)encoders.size();
    const bool overall = overall_p < 0.05;
    Table t({"pair", "difference", "p", ""});
    for (int i = 0; i < k; i++)
        for (int j = i + 1; j < k; j++)
            t.add({encoders[i] + " vs " + encoders[j], rounded(values[i] - values[j], decimals), format_p(pair_p[i][j]),
                   overall && pair_p[i][j] < 0.05 ? "differ" : ""});
    t.print(out, "    ");
    std::vector<std::string> differ = differing_pairs(encoders, values, pair_p, overall_p);
    if (!differ.empty())
        out << "  Encoders that differ significantly (p < 0.05): " << joined(differ) << ".\n";
    else if (!overall)
        out << "  No significant difference between these encoders (the F test's p is not below 0.05).\n";
    else
        out << "  The encoders differ overall, but no single pair differs significantly (p < 0.05).\n";
}

void print_anova(const FriedmanGroup &g, std::ostream &out)
{
    const Anova &v = g.variance;
    // The residual degrees of freedom are (blocks − 1)(treatments − 1): 4 logs of 3 encoders give
    // 6.
    const int k = v.treatments, df2 = (v.blocks - 1) * (k - 1);
    out << "  Analysis of variance, encoders x logs without interaction:\n";
    if (!v.defined) {
        out << "    every encoder has the same mean grade: nothing to compare\n";
        return;
    }
    std::string means;
    for (int j = 0; j < k; j++)
        means += (j ? ", " : "") + g.encoders[j] + " " + rounded(g.means[j], 2);
    out << "  mean grades: " << means << "\n";
    // A p of exactly zero means there was no residual variation, so F is named infinite instead of
    // printing its value.
    out << "  F " << (v.f_p == 0 ? std::string("infinite (no residual variation)") : fixed(v.f, 3)) << ", " << k - 1
        << " and " << df2 << " df, p = " << format_p(v.f_p) << "\n";
    out << "  pairwise comparisons of mean grades (Fisher's t, " << df2 << " df; least significant difference "
        << fixed(v.lsd, 2) << "):\n";
    print_pairs(g.encoders, g.means, 2, v.pair_p, v.f_p, out);
}

void print_friedman(const FriedmanGroup &g, std::ostream &out)
{
    const Friedman &f = g.test;
    const int k = f.treatments, n = f.blocks;
    out << "\nFriedman test over " << n << " logs (blocks) grading " << joined(g.encoders) << "\n";
    if (!f.defined) {
        out << "  every log gives all these encoders the same grade: nothing to compare\n";
        return;
    }
    std::string sums;
    for (int j = 0; j < k; j++)
        sums += (j ? ", " : "") + g.encoders[j] + " " + fixed(f.rank_sums[j], 1);
    out << "  rank sums (higher is better): " << sums << "\n";
    out << "  chi-square " << fixed(f.chi_square, 3) << ", " << k - 1 << " df, p = " << format_p(f.chi_square_p)
        << "\n";
    // Uses the same degrees of freedom as the variance test, (logs − 1)(encoders − 1).
    const int df2 = (n - 1) * (k - 1);
    out << "  F " << (f.f_p == 0 ? std::string("infinite (every log ranks them alike)") : fixed(f.f, 3)) << ", "
        << k - 1 << " and " << df2 << " df, p = " << format_p(f.f_p) << "\n";
    out << "  pairwise comparisons of rank sums (t, " << df2 << " df; least significant difference "
        << fixed(f.lsd, 2) << "):\n";
    // Friedman rank sums are whole or half numbers. Stored as Grade(round(2r), 2) they stay exact:
    // 7.5 becomes Grade(15, 2).
    std::vector<Grade> rank_sums;  // whole or half ranks
    for (double r : f.rank_sums)
        rank_sums.push_back(Grade(std::llround(2 * r), 2));
    print_pairs(g.encoders, rank_sums, 1, f.pair_p, f.f_p, out);
}

void print_group(const FriedmanGroup &g, std::ostream &out)
{
    print_friedman(g, out);
    print_anova(g, out);
}

// Counts the encoders of one log graded exactly 50, the number that screening compares with
// screen_out.
int fifties(const ResultLog &log)
{
    int n = 0;
    for (const EncoderResult &e : log.encoders)
        n += e.grade == 50;
    return n;
}

std::string plural(int n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

void print_screening(const Analysis &a, std::ostream &out)
{
    for (const std::string &note : a.set_aside_notes)
        out << note << "\n";
    // All three counts leave out set-aside logs, so the lines below speak only of logs that
    // screening could affect.
    int all = 0, screened = 0, would = 0;  // of the logs not set aside
    for (size_t i = 0; i < a.logs.size(); i++)
        if (!a.set_aside[i]) {
            all++;
            screened += a.screened[i];
            would += a.fifties[i] > 0;
        }
    // With no screening, the summary still tells how many logs --screen-out 0 would drop: those
    // with any 50.
    if (a.screen_out < 0) {
        out << "  Screening: none; --screen-out 0 would drop " << would << " of " << plural(all, "log", "logs")
            << " (those with a 50 for any encoder).\n";
        return;
    }
    out << "  Screened out (--screen-out " << a.screen_out << "): " << screened << " of "
        << plural(all, "log", "logs") << ", those with a 50 for more than " << plural(a.screen_out, "encoder", "encoders")
        << " (the listener graded the hidden reference instead of the candidate, or gave a true 5.0)"
        << (screened > 0 ? ":" : ".") << "\n";
    // Lists each log that was screened out but not set aside, with the names of its encoders
    // graded 50.
    for (size_t i = 0; i < a.logs.size(); i++) {
        if (!a.screened[i] || a.set_aside[i])
            continue;
        std::vector<std::string> names;
        for (const EncoderResult &e : a.logs[i].encoders)
            if (e.grade == 50)
                names.push_back(e.name);
        out << "    " << a.logs[i].path << ": " << plural(a.fifties[i], "encoder", "encoders") << " at 50 ("
            << joined(names) << ")\n";
    }
}

void finish(SoundSummary &s)
{
    finish(s.encoders);
    finish(s.all);
}

// Finds a summary by its (test, sound) pair or appends a new one. Its "all" row is named at
// creation. Later additions to the list can invalidate the reference it returns.
SoundSummary &summary(std::vector<SoundSummary> &list, const std::string &test, const std::string &sound)
{
    for (SoundSummary &s : list)
        if (s.test == test && s.sound == sound)
            return s;
    list.push_back(SoundSummary{});
    list.back().test = test;
    list.back().sound = sound;
    list.back().all.name = "all";
    return list.back();
}

// One log into a summary: its encoders' rows and the row of all of them.
void add_log(SoundSummary &s, const ResultLog &log)
{
    // The summary and its "all" row each count the log once.
    s.logs++;
    s.all.logs++;
    std::vector<std::string> seen;
    for (const EncoderResult &e : log.encoders) {
        Pooled &p = entry(s.encoders, e.name);
        // An encoder named twice in one log counts that log once, yet both grades go into the
        // log's mean through add.
        if (std::find(seen.begin(), seen.end(), e.name) == seen.end()) {
            p.logs++;
            seen.push_back(e.name);
        }
        add(p, e);
        add(s.all, e);
    }
    // Entries are looked up again here because pushing new encoders may have moved the ones found
    // earlier. Each log is closed only after all its grades are in.
    for (const std::string &name : seen)
        end_log(entry(s.encoders, name));
    end_log(s.all);
}

// Every text of a log, and its file's name, as the report shows it: names come from whoever wrote
// the log, and a terminal, a spreadsheet or a chart must not act on them. The escaping is
// one-to-one, so names that were equal stay equal and different ones different.
ResultLog shown(const ResultLog &log)
{
    using tool_common::terminal_safe;
    // Works on a copy, so the caller's logs keep their raw texts.
    ResultLog safe = log;
    for (std::string *text : {&safe.path, &safe.release, &safe.finished, &safe.test, &safe.sound, &safe.original})
        *text = terminal_safe(*text);
    for (std::string &name : safe.display_order)
        name = terminal_safe(name);
    for (EncoderResult &e : safe.encoders) {
        e.name = terminal_safe(e.name);
        e.clip = terminal_safe(e.clip);
        for (Trial &t : e.trials)
            t.time = terminal_safe(t.time);
    }
    return safe;
}

// The names of a log's encoders, sorted; empty when fewer than two or one is named twice, as no
// test of them can take it as a block.
std::vector<std::string> encoder_set(const ResultLog &log)
{
    // Sorting makes the key independent of the order in which the log lists its encoders, and it
    // puts duplicate names next to each other for adjacent_find.
    std::vector<std::string> key;
    for (const EncoderResult &e : log.encoders)
        key.push_back(e.name);
    std::sort(key.begin(), key.end());
    if (key.size() < 2 || std::adjacent_find(key.begin(), key.end()) != key.end())
        return {};
    return key;
}

// Friedman's test and the analysis of variance over logs of the same encoders, each a block.
FriedmanGroup group_of(const std::vector<const ResultLog *> &members)
{
    // members must not be empty, and each must grade the same encoder set once; callers ensure at
    // least three such logs. Rows follow the first log's encoder order, so column j is the same
    // encoder in every block.
    FriedmanGroup g;
    for (const EncoderResult &e : members[0]->encoders)
        g.encoders.push_back(e.name);
    std::vector<std::vector<double>> grades;
    std::vector<long long> tenths(g.encoders.size());
    for (const ResultLog *log : members) {
        g.logs.push_back(log->path);
        std::vector<double> row;
        for (size_t j = 0; j < g.encoders.size(); j++)
            for (const EncoderResult &e : log->encoders)
                if (e.name == g.encoders[j]) {
                    row.push_back(grade_value(e.grade));
                    tenths[j] += e.grade;
                }
        grades.push_back(row);
    }
    // Each mean is an exact fraction: tenths over ten times the number of logs.
    for (long long t : tenths)
        g.means.push_back(Grade(t, 10LL * (long long)members.size()));
    g.test = friedman(grades);
    g.variance = anova(grades);
    return g;
}

// Friedman's test over a panel's logs, when there are three or more and all grade the same
// encoders.
PanelTest panel_test(const SoundSummary &panel, const std::vector<ResultLog> &logs)
{
    // A sound panel takes the logs of its test and sound. A panel with all_sounds set takes every
    // log of its test.
    std::vector<const ResultLog *> members;
    for (const ResultLog &log : logs)
        if (log.test == panel.test && (panel.all_sounds || log.sound == panel.sound))
            members.push_back(&log);
    PanelTest t;
    // The test is left untested, with tested false, when there are fewer than three logs, when the
    // first log's set is unusable, or when any log grades a different set.
    if (members.size() < 3 || encoder_set(*members[0]).empty())
        return t;
    for (const ResultLog *log : members)
        if (encoder_set(*log) != encoder_set(*members[0]))
            return t;
    FriedmanGroup g = group_of(members);
    t.tested = true;
    t.test = g.test;
    if (g.test.defined)
        t.differ = differing_pairs(g.encoders, g.test.rank_sums, g.test.pair_p, g.test.f_p);
    return t;
}

} // namespace

// Converts tenths to the scale: 45 gives 4.5 and 50 gives 5.0.
double grade_value(int tenths)
{
    return tenths / 10.0;
}

Analysis analyse(const std::vector<ResultLog> &read_logs, int screen_out, const std::vector<bool> &set_aside,
                 const std::vector<std::string> &notes)
{
    Analysis a;
    for (const ResultLog &log : read_logs)
        a.logs.push_back(shown(log));
    a.screen_out = screen_out;
    a.set_aside = set_aside;
    // set_aside may be shorter than the logs. Missing entries count as not set aside, and extra
    // ones are dropped.
    a.set_aside.resize(read_logs.size(), false);
    a.set_aside_notes = notes;
    const std::vector<ResultLog> &all_logs = a.logs;
    std::vector<ResultLog> logs;
    for (size_t i = 0; i < all_logs.size(); i++) {
        a.fifties.push_back(fifties(all_logs[i]));
        // Set-aside logs are marked screened too, so one flag decides what the summaries leave
        // out. Their fifties are still counted for print_screening.
        a.screened.push_back(a.set_aside[i] || (screen_out >= 0 && a.fifties.back() > screen_out));
        if (!a.screened.back())
            logs.push_back(all_logs[i]);
    }
    a.kept = (int)logs.size();
    SoundSummary everything;
    everything.all.name = "all";
    std::vector<SoundSummary> chart_sounds, chart_tests;
    // Each kept log feeds four summaries: everything, its sound across tests, its test and sound
    // for the chart, and its test across sounds.
    for (const ResultLog &log : logs) {
        add_log(everything, log);
        add_log(summary(a.sounds, "", log.sound), log);
        add_log(summary(chart_sounds, log.test, log.sound), log);
        add_log(summary(chart_tests, log.test, ""), log);
    }
    finish(everything);
    a.encoders = everything.encoders;
    a.overall = everything.all;
    for (SoundSummary &s : a.sounds)
        finish(s);
    // The chart lists, per test in order of first appearance, each sound panel and then the
    // all-sounds panel. The all-sounds panel is added only when the test has more than one sound,
    // since otherwise it repeats its single panel.
    for (SoundSummary &t : chart_tests) {
        int sounds = 0;
        for (SoundSummary &s : chart_sounds)
            if (s.test == t.test) {
                finish(s);
                a.chart.push_back(s);
                sounds++;
            }
        t.all_sounds = true;
        finish(t);
        if (sounds > 1)
            a.chart.push_back(t);
    }

    // Logs grading the same set of encoders, each named once, are the blocks of one test.
    std::map<std::vector<std::string>, std::vector<const ResultLog *>> groups;
    std::vector<std::vector<std::string>> group_order;
    // The map alone would visit the groups in sorted key order. group_order keeps them in order of
    // first appearance. The pointers refer to the local logs vector, which outlives their use here
    // because group_of copies names and values.
    for (const ResultLog &log : logs) {
        std::vector<std::string> key = encoder_set(log);
        if (key.empty())
            continue;
        if (groups[key].empty())
            group_order.push_back(key);
        groups[key].push_back(&log);
    }
    for (const auto &key : group_order)
        if (groups[key].size() >= 3)
            a.friedman.push_back(group_of(groups[key]));
    for (SoundSummary &panel : a.chart)
        panel.friedman = panel_test(panel, logs);
    return a;
}

void print_report(const Analysis &a, std::ostream &out)
{
    // The per-log part covers every log, including screened and set-aside ones.
    for (const ResultLog &log : a.logs) {
        out << log.path << " (" LOG_TITLE << log.release << ")\n";
        out << "  test: " << log.test << "\n  sound: " << log.sound << "\n  finished: " << log.finished << "\n";
        if (log.encoders.empty()) {
            out << "  no encoders besides the original\n\n";
            continue;
        }
        Table t({"encoder", "grade", "ABX", "p", "verdict"});
        for (const EncoderResult &e : log.encoders)
            t.add({e.name, fixed(grade_value(e.grade), 1) + (e.grade == 50 ? " not counted" : ""),
                   counts(e.correct, e.total), p_text(e.correct, e.total), abx_verdict(e.correct, e.total)});
        t.print(out, "  ");
        out << "\n";
    }

    if (!a.logs.empty())
        out << "A grade counts only when given while the sample taken for the coded one plays; otherwise the log "
               "holds 5.0 (50).\n\n";
    out << "Summary of " << plural(a.kept, "log", "logs") << " (one listener's test of one sound each)\n";
    out << "  Grades of 5.0 include the 50s of the logs (\"50s\"): a grade that did not count is logged as 50.\n";
    out << "  p: one-sided binomial test of the pooled ABX answers against guessing.\n";
    print_screening(a, out);
    // With no log kept there is nothing to pool, so the tables and tests are skipped.
    if (a.kept == 0) {
        out << "  No log is left to summarise.\n";
        return;
    }
    out << "\nPer encoder\n";
    Table per_encoder = pooled_table();
    for (const Pooled &p : a.encoders)
        add_pooled(per_encoder, p);
    per_encoder.print(out, "  ");

    out << "\nPer sound\n";
    for (const SoundSummary &s : a.sounds) {
        out << "  " << s.sound << ": " << s.logs << (s.logs == 1 ? " log" : " logs") << "\n";
        Table t = pooled_table();
        for (const Pooled &p : s.encoders)
            add_pooled(t, p);
        add_pooled(t, s.all);
        t.print(out, "    ");
    }

    out << "\nOverall\n";
    Table overall = pooled_table();
    add_pooled(overall, a.overall);
    overall.print(out, "  ");

    // Only groups of three or more logs were built, so an empty list means no encoder set reached
    // three logs.
    if (a.friedman.empty())
        out << "\nFriedman test: needs at least three logs grading the same encoders.\n";
    for (const FriedmanGroup &g : a.friedman)
        print_group(g, out);
}

void write_csv(const Analysis &a, std::ostream &out)
{
    out << "log,test,sound,finished,encoder,grade,abx_correct,abx_total,p_value,listener\n";
    for (size_t i = 0; i < a.logs.size(); i++) {
        const ResultLog &log = a.logs[i];
        // Listener ids are not escaped by shown, so they are escaped here. Logs past the end of
        // listeners get an empty field.
        const std::string listener = i < a.listeners.size() ? tool_common::terminal_safe(a.listeners[i]) : "";
        for (const EncoderResult &e : log.encoders)
            out << csv_text(log.path) << ',' << csv_text(log.test) << ',' << csv_text(log.sound) << ','
                << iso_time(log.finished) << ',' << csv_text(e.name) << ',' << fixed(grade_value(e.grade), 1)
                << ',' << e.correct << ',' << e.total << ',' << (e.total > 0 ? format_p(abx_p_value(e.correct, e.total)) : "")
                << ',' << csv_text(listener) << '\n';
    }
}

} // namespace report
