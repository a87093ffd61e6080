/*
 * Computes the statistics a listening-test report shows, using distributions from Boost.Math.
 * These are a one-sided binomial p for counts of correct answers, a mean with its two-sided 95 % t
 * interval plus an optional exact rational mean, and Friedman's rank test and a two-way analysis
 * of variance with pairwise comparisons. Those last two work over a table whose rows are blocks
 * and whose columns are treatments. Further functions turn means and p-values into text. The
 * functions share no state; friedman and anova take the width of the first row as the treatment
 * count, so every row needs at least that many values.
 */
#include "statistics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>

#include <boost/math/distributions/binomial.hpp>
#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/fisher_f.hpp>
#include <boost/math/distributions/students_t.hpp>

namespace report {

namespace bm = boost::math;

// Chance of at least `correct` right answers out of `total` when each answer is a coin toss; no
// right answers or no trials give 1. For 12 of 16: (1820 + 560 + 120 + 16 + 1) / 65536 = 2517 /
// 65536 ≈ 0.038, below 0.05, so abx_verdict says "heard".
double abx_p_value(int correct, int total)
{
    if (total <= 0 || correct <= 0)
        return 1.0;
    // P(X >= correct) = 1 - P(X <= correct - 1)
    return bm::cdf(bm::complement(bm::binomial_distribution<double>(total, 0.5), correct - 1));
}

const char *abx_verdict(int correct, int total)
{
    return total > 0 && abx_p_value(correct, total) < 0.05 ? "heard" : "not shown";
}

// No values give the defaults, and one value gives a mean with has_interval false. The half-width
// is the upper 2.5 % t quantile with n − 1 degrees of freedom, times the sample deviation, over
// √n; for the values 4 and 5 that is 12.706 · 0.707 / 1.414 ≈ 6.35 either side of 4.5.
MeanInterval mean_interval(const std::vector<double> &values)
{
    MeanInterval m;
    m.n = (int)values.size();
    if (m.n == 0)
        return m;
    double sum = 0;
    for (double v : values)
        sum += v;
    m.mean = sum / m.n;
    if (m.n < 2)
        return m;
    double squares = 0;
    for (double v : values)
        squares += (v - m.mean) * (v - m.mean);
    double sd = std::sqrt(squares / (m.n - 1));
    double t = bm::quantile(bm::complement(bm::students_t_distribution<double>(m.n - 1), 0.025));
    double half = t * sd / std::sqrt((double)m.n);
    m.has_interval = true;
    m.low = m.mean - half;
    m.high = m.mean + half;
    return m;
}

// The interval always comes from the doubles; exact_mean is added only when the rational sum
// passes the guard below.
MeanInterval exact_mean_interval(const std::vector<Grade> &values)
{
    std::vector<double> approximate;
    for (const Grade &v : values)
        approximate.push_back(boost::rational_cast<double>(v));
    MeanInterval m = mean_interval(approximate);
    if (values.empty())
        return m;
    // Added up only while the common denominator stays far from overflowing: always for logs of
    // the tester, whose means have denominators of 10 times at most nine encoders.
    const long long largest = 1LL << 36;
    Grade sum = 0;
    for (const Grade &v : values) {
        long long g = std::gcd(sum.denominator(), v.denominator());
        // sum.denominator() / g times v.denominator() is the denominator the sum can reach;
        // dividing keeps the test itself from overflowing, and a failed test returns m with exact
        // still false.
        if (sum.denominator() / g > largest / v.denominator())
            return m;
        sum += v;
    }
    m.exact = true;
    m.exact_mean = sum / (long long)values.size();
    return m;
}

// Works on the magnitude in 128-bit integers, so halves round away from zero: 9/20 to one decimal
// gives (180 + 20) / 40 = 5, "0.5", and −9/20 gives "-0.5".
std::string rounded(const Grade &value, int decimals)
{
    __int128 scale = 1;
    for (int i = 0; i < decimals; i++)
        scale *= 10;
    const bool negative = value < 0;
    __int128 numerator = value.numerator(), denominator = value.denominator();
    if (negative)
        numerator = -numerator;
    // round(n * scale / d) with halves going up: floor((2 n scale + d) / (2 d))
    __int128 units = (2 * numerator * scale + denominator) / (2 * denominator);
    std::string digits;
    // Runs at least decimals + 1 times, so 1/100 to two decimals gets "001" and then "0.01".
    for (__int128 u = units; u > 0 || (int)digits.size() <= decimals; u /= 10)
        digits.insert(digits.begin(), char('0' + (int)(u % 10)));
    if (decimals > 0)
        digits.insert(digits.size() - decimals, ".");
    // No sign when the value rounds to zero, so −1/100 to one decimal reads "0.0".
    return (negative && units > 0 ? "-" : "") + digits;
}

std::string mean_text(const MeanInterval &m, int decimals)
{
    if (m.exact)
        return rounded(m.exact_mean, decimals);
    char out[64];
    snprintf(out, sizeof out, "%.*f", decimals, m.mean);
    return out;
}

namespace {

// Ranks 1..k of one block, ties sharing their mean rank.
std::vector<double> ranks(const std::vector<double> &row)
{
    // Positions i to j of equal values share the mean of ranks i + 1 to j + 1, so {3, 5, 3} ranks
    // as {1.5, 3, 1.5}.
    std::vector<size_t> order(row.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return row[a] < row[b]; });
    std::vector<double> r(row.size());
    for (size_t i = 0; i < order.size();) {
        size_t j = i;
        while (j + 1 < order.size() && row[order[j + 1]] == row[order[i]])
            j++;
        double mean_rank = (double)(i + j) / 2 + 1;
        for (size_t m = i; m <= j; m++)
            r[order[m]] = mean_rank;
        i = j + 1;
    }
    return r;
}

} // namespace

Friedman friedman(const std::vector<std::vector<double>> &grades)
{
    Friedman f;
    f.blocks = (int)grades.size();
    f.treatments = f.blocks ? (int)grades[0].size() : 0;
    const int n = f.blocks, k = f.treatments;
    f.rank_sums.assign(k, 0.0);
    f.pair_p.assign(k, std::vector<double>(k, 1.0));
    if (n < 2 || k < 2)
        return f;
    double a = 0;  // sum of the squared ranks
    for (const std::vector<double> &row : grades) {
        std::vector<double> r = ranks(row);
        for (int j = 0; j < k; j++) {
            f.rank_sums[j] += r[j];
            a += r[j] * r[j];
        }
    }
    // a − c1 is the spread of all ranks about their mean (k + 1)/2, and b − c1 the spread of the
    // rank sums, scaled by 1/n.
    const double c1 = n * k * (k + 1.0) * (k + 1.0) / 4;
    double b = 0;
    for (double r : f.rank_sums)
        b += r * r;
    b /= n;
    const double eps = 1e-9 * std::max(1.0, a);
    // Reached when every block ties all its treatments, so a equals c1; defined stays false.
    if (a - c1 <= eps)
        return f;  // every block ties everything: nothing to rank
    f.defined = true;
    f.chi_square = (k - 1) * n * (b - c1) / (a - c1);
    f.chi_square_p = bm::cdf(bm::complement(bm::chi_squared_distribution<double>(k - 1), f.chi_square));
    const double df2 = (n - 1.0) * (k - 1.0);
    // a equals b when every block ranks the treatments alike, which leaves no error term, so F is
    // infinite and every differing pair gets p 0. For three blocks each ranking (1, 2): a = 15, b
    // = (9 + 36) / 3 = 15, c1 = 13.5, and chi_square = 1 · 3 · 1.5 / 1.5 = 3.
    const bool exact = a - b <= eps;  // every block ranks alike
    if (exact) {
        f.f = std::numeric_limits<double>::infinity();
        f.f_p = 0;
    } else {
        f.f = (n - 1) * (b - c1) / (a - b);
        f.f_p = bm::cdf(bm::complement(bm::fisher_f_distribution<double>(k - 1, df2), f.f));
    }
    const double spread = exact ? 0 : std::sqrt(2 * n * (a - b) / df2);
    bm::students_t_distribution<double> t(df2);
    // pair_p falls below 0.05 exactly when a rank-sum difference exceeds lsd, since both use the
    // same spread and t distribution.
    f.lsd = bm::quantile(bm::complement(t, 0.025)) * spread;
    for (int i = 0; i < k; i++)
        for (int j = 0; j < k; j++) {
            double d = std::fabs(f.rank_sums[i] - f.rank_sums[j]);
            if (i == j || d <= eps)
                f.pair_p[i][j] = 1;
            else if (exact)
                f.pair_p[i][j] = 0;
            else
                f.pair_p[i][j] = 2 * bm::cdf(bm::complement(t, d / spread));
        }
    return f;
}

Anova anova(const std::vector<std::vector<double>> &grades)
{
    Anova v;
    v.blocks = (int)grades.size();
    v.treatments = v.blocks ? (int)grades[0].size() : 0;
    const int n = v.blocks, k = v.treatments;
    v.means.assign(k, 0.0);
    v.pair_p.assign(k, std::vector<double>(k, 1.0));
    if (n < 2 || k < 2)
        return v;
    double grand = 0;
    std::vector<double> block_means(n, 0.0);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < k; j++) {
            v.means[j] += grades[i][j] / n;
            block_means[i] += grades[i][j] / k;
            grand += grades[i][j] / (n * k);
        }
    double treatment_ss = 0, residual_ss = 0, total_ss = 0;
    for (int j = 0; j < k; j++)
        treatment_ss += n * (v.means[j] - grand) * (v.means[j] - grand);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < k; j++) {
            // The residual is what remains of a value after the treatment and block effects; there
            // is no interaction term.
            double r = grades[i][j] - v.means[j] - block_means[i] + grand;
            residual_ss += r * r;
            total_ss += (grades[i][j] - grand) * (grades[i][j] - grand);
        }
    const double eps = 1e-12 * std::max(1.0, total_ss);
    // Every treatment mean equals the grand mean, so defined stays false.
    if (treatment_ss <= eps)
        return v;  // every treatment has the same mean: nothing to compare
    v.defined = true;
    const double df1 = k - 1.0, df2 = (n - 1.0) * (k - 1.0);
    // A zero residual makes F infinite and gives p 0 to every pair whose means differ, with mse,
    // spread and lsd all 0.
    const bool exact = residual_ss <= eps;  // every block differs from the others by a constant
    v.mse = exact ? 0 : residual_ss / df2;
    if (exact) {
        v.f = std::numeric_limits<double>::infinity();
        v.f_p = 0;
    } else {
        v.f = treatment_ss / df1 / v.mse;
        v.f_p = bm::cdf(bm::complement(bm::fisher_f_distribution<double>(df1, df2), v.f));
    }
    // A difference of two means is tested against √(2 · mse / n); lsd is the smallest difference
    // reaching the 5 % two-sided level.
    const double spread = std::sqrt(2 * v.mse / n);
    bm::students_t_distribution<double> t(df2);
    v.lsd = bm::quantile(bm::complement(t, 0.025)) * spread;
    for (int i = 0; i < k; i++)
        for (int j = 0; j < k; j++) {
            double d = std::fabs(v.means[i] - v.means[j]);
            if (i == j || d <= 1e-12)
                v.pair_p[i][j] = 1;
            else if (exact)
                v.pair_p[i][j] = 0;
            else
                v.pair_p[i][j] = 2 * bm::cdf(bm::complement(t, d / spread));
        }
    return v;
}

// From 0.0001 up, four significant digits: 0.0384 has floor(log10) = −2, so five decimals give
// "0.03840". Below 0.0001 the form is scientific, and 1 or more reads "1.000".
std::string format_p(double p)
{
    char out[32];
    if (p >= 1)
        snprintf(out, sizeof out, "1.000");
    else if (p >= 0.0001)
        snprintf(out, sizeof out, "%.*f", 3 - (int)std::floor(std::log10(p)), p);
    else
        snprintf(out, sizeof out, "%.3e", p);
    // Rounding can carry into a fifth digit (0.099996 -> 0.10000): one digit fewer then.
    std::string s = out;
    if (p < 1 && p >= 0.0001) {
        size_t first = s.find_first_not_of("0.");
        // Counts digits from the first significant one, less the point when it lies after that
        // digit; "1.0000" from 0.99996 has five, so it becomes "1.000".
        if (first != std::string::npos && s.size() - first - (s.find('.') > first ? 1 : 0) > 4)
            s.pop_back();
    }
    return s;
}

} // namespace report
