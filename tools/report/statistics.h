// The statistics of listening tests, on Boost.Math's distributions.
#pragma once
#include <string>
#include <vector>

#include <boost/rational.hpp>

namespace report {

// One-sided binomial p-value of an ABX session: the chance of at least `correct` right answers
// out of `total` by guessing (1/2 each). 1 for no answers.
double abx_p_value(int correct, int total);

// "heard" when p < 0.05, else "not shown".
const char *abx_verdict(int correct, int total);

// A grade, or a mean of grades, held exactly: grades are whole tenths, so their means are
// fractions, and a mean that lies half-way between two printed figures really does.
using Grade = boost::rational<long long>;

struct MeanInterval {
    int n = 0;
    double mean = 0;
    bool exact = false;         // exact_mean is the mean itself (false only when the fractions
    Grade exact_mean;           // of the values have denominators too large to add up)
    bool has_interval = false;  // needs two values or more
    double low = 0, high = 0;   // 95 % interval of the mean, t-distribution
};
MeanInterval mean_interval(const std::vector<double> &values);
MeanInterval exact_mean_interval(const std::vector<Grade> &values);

// The value with this many decimals, rounded as a person rounds: half-way away from zero
// (3.195 is 3.20, -0.125 is -0.13).
std::string rounded(const Grade &value, int decimals);

// The mean as printed: from its exact value when there is one.
std::string mean_text(const MeanInterval &m, int decimals);

// Friedman's test: blocks (rows) each grade every treatment (column); ranks within a block, ties
// sharing their mean rank. The chi-square statistic is corrected for ties; the F form (Iman and
// Davenport, as Conover gives it) and the pairwise comparisons of rank sums (Conover's, a t with
// (n - 1)(k - 1) degrees of freedom) use the same ranks.
struct Friedman {
    int blocks = 0, treatments = 0;
    std::vector<double> rank_sums;
    bool defined = false;         // false when every block ties all its treatments
    double chi_square = 0, chi_square_p = 1;
    double f = 0, f_p = 1;        // with treatments - 1 and (blocks - 1)(treatments - 1) df
    double lsd = 0;               // least difference of rank sums significant at 0.05
    std::vector<std::vector<double>> pair_p;  // two-sided p of each pair of treatments
};
Friedman friedman(const std::vector<std::vector<double>> &grades);

// Two-way analysis of variance without interaction, the same layout: blocks (rows) each grade
// every treatment (column). F of the treatments against the residual, with k - 1 and
// (n - 1)(k - 1) df; the pairwise comparisons are Fisher's least significant difference of the
// treatment means, a t with the residual's df.
struct Anova {
    int blocks = 0, treatments = 0;
    std::vector<double> means;    // per treatment
    bool defined = false;         // false when nothing varies between the treatments or around them
    double mse = 0;               // residual mean square
    double f = 0, f_p = 1;        // infinite, p 0, when the residual is nil
    double lsd = 0;               // least difference of means significant at 0.05
    std::vector<std::vector<double>> pair_p;  // two-sided p of each pair of treatments
};
Anova anova(const std::vector<std::vector<double>> &grades);

// A p-value with four significant digits and a dot: 0.03841, 1.000, 2.384e-07.
std::string format_p(double p);

} // namespace report
