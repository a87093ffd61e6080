// The figures of the report against values worked out by hand.
#include <cmath>

#include <gtest/gtest.h>

#include "statistics.h"

namespace {

TEST(AbxTest, OneSidedBinomialPValue)
{
    // P(X >= c) for X ~ Binomial(n, 1/2) = sum over k >= c of C(n, k) / 2^n.
    struct {
        int correct, total;
        std::string p;
        const char *verdict;
    } cases[] = {
        {12, 16, "0.03841", "heard"},      // (1820 + 560 + 120 + 16 + 1) / 65536
        {15, 20, "0.02069", "heard"},      // 21700 / 1048576
        {8, 16, "0.5982", "not shown"},    // 39203 / 65536
        {11, 16, "0.1051", "not shown"},   // the mark just below 12/16
        {14, 20, "0.05766", "not shown"},  // and below 15/20
        {16, 16, "1.526e-05", "heard"},    // 1 / 65536
        {0, 16, "1.000", "not shown"},
        {0, 0, "1.000", "not shown"},      // no answers: nothing shown
        {1, 1, "0.5000", "not shown"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.correct) + "/" + std::to_string(c.total));
        EXPECT_EQ(c.p, report::format_p(report::abx_p_value(c.correct, c.total)));
        EXPECT_STREQ(c.verdict, report::abx_verdict(c.correct, c.total));
    }
    EXPECT_NEAR(0.0384, report::abx_p_value(12, 16), 5e-5);
    EXPECT_NEAR(0.0207, report::abx_p_value(15, 20), 5e-5);
    EXPECT_NEAR(0.5982, report::abx_p_value(8, 16), 5e-5);
}

TEST(PValueText, FourSignificantDigits)
{
    struct {
        double p;
        const char *text;
    } cases[] = {
        {0.5, "0.5000"},   {0.0384094, "0.03841"}, {0.00123456, "0.001235"}, {0.099996, "0.1000"},
        {0.99996, "1.000"}, {1.0, "1.000"},         {0.0001, "0.0001000"},   {2.3841858e-07, "2.384e-07"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.text, report::format_p(c.p)) << c.p;
}

TEST(MeanGrade, IntervalFromTheTDistribution)
{
    // 3.0, 4.0, 5.0: mean 4, s = 1, t(0.975, 2) = 4.302653: 4 -+ 4.302653 / sqrt(3).
    report::MeanInterval m = report::mean_interval({3.0, 4.0, 5.0});
    EXPECT_EQ(3, m.n);
    EXPECT_DOUBLE_EQ(4.0, m.mean);
    ASSERT_TRUE(m.has_interval);
    EXPECT_NEAR(4 - 2.484138, m.low, 1e-6);
    EXPECT_NEAR(4 + 2.484138, m.high, 1e-6);

    report::MeanInterval one = report::mean_interval({3.5});
    EXPECT_DOUBLE_EQ(3.5, one.mean);
    EXPECT_FALSE(one.has_interval) << "one value has no interval";
}

// Friedman's statistic, its F form and the pairwise least significant difference, by hand.
// Ranks within each block (log), ties sharing the mean rank; n blocks, k treatments, R_j the rank
// sums, A the sum of squared ranks, B = sum R_j^2 / n, C = n k (k + 1)^2 / 4:
//   chi-square = (k - 1) n (B - C) / (A - C), with k - 1 df (exp(-x / 2) for 2 df);
//   F = (n - 1)(B - C) / (A - B), with k - 1 and (n - 1)(k - 1) df ((1 + 2F/d)^(-d/2) for 2 and d);
//   LSD = t(0.975, (n - 1)(k - 1)) sqrt(2 n (A - B) / ((n - 1)(k - 1))).
TEST(FriedmanTest, StatisticsWorkedByHand)
{
    struct {
        const char *what;
        std::vector<std::vector<double>> grades;
        std::vector<double> rank_sums;
        double chi, chi_p, f, f_p, lsd;
    } cases[] = {
        // Ranks 1 2 3 / 1 3 2 / 1 2 3: R = 3, 7, 8; A = 42, B = 122/3, C = 36.
        // chi = 2 * 3 * (14/3) / 6 = 4.6667, p = exp(-2.3333) = 0.09697.
        // F = 2 * (14/3) / (4/3) = 7, p = (1 + 14/4)^-2 = 0.04938; LSD = 2.776445 * sqrt(2).
        {"no ties", {{3.0, 4.0, 5.0}, {2.0, 4.5, 4.0}, {3.5, 3.8, 4.8}}, {3, 7, 8}, 14.0 / 3, std::exp(-7.0 / 3), 7.0,
         1 / 20.25, 2.776445 * std::sqrt(2.0)},
        // A fourth block ranks 1 2.5 2.5: R = 4, 9.5, 10.5; A = 55.5, B = 54.125, C = 48.
        // chi = 2 * 4 * 6.125 / 7.5 = 6.5333 (6.125 before the tie correction), p = exp(-3.26667).
        // F = 3 * 6.125 / 1.375 = 13.3636, p = (1 + 13.3636/3)^-3; LSD = 2.446912 * sqrt(11/6).
        {"a tie", {{3.0, 4.0, 5.0}, {2.0, 4.5, 4.0}, {3.5, 3.8, 4.8}, {2.5, 4.2, 4.2}}, {4, 9.5, 10.5},
         49 / 7.5, std::exp(-49 / 15.0), 18.375 / 1.375, std::pow(1 + 18.375 / 1.375 / 3, -3.0), 2.446912 * std::sqrt(11.0 / 6)},
        // Every block ranks alike: R = 3, 6, 9; A = B = 42; chi = 2 * 3 * 6 / 6 = 6, p = exp(-3).
        {"full agreement", {{1.0, 2.0, 3.0}, {2.0, 3.0, 4.0}, {1.5, 2.5, 5.0}}, {3, 6, 9}, 6.0, std::exp(-3.0),
         INFINITY, 0.0, 0.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        report::Friedman f = report::friedman(c.grades);
        ASSERT_TRUE(f.defined);
        EXPECT_EQ(c.rank_sums, f.rank_sums);
        EXPECT_NEAR(c.chi, f.chi_square, 1e-9);
        EXPECT_NEAR(c.chi_p, f.chi_square_p, 1e-12);
        if (std::isfinite(c.f)) {
            EXPECT_NEAR(c.f, f.f, 1e-9);
        } else {
            EXPECT_TRUE(std::isinf(f.f));
        }
        EXPECT_NEAR(c.f_p, f.f_p, 1e-12);
        EXPECT_NEAR(c.lsd, f.lsd, 1e-5);
        // Pairs whose rank sums differ by more than the LSD are the significant ones.
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++)
                if (i != j) {
                    EXPECT_EQ(std::fabs(c.rank_sums[i] - c.rank_sums[j]) > c.lsd, f.pair_p[i][j] < 0.05)
                        << i << " vs " << j;
                }
    }
}

TEST(FriedmanTest, UndefinedWhenEveryBlockTiesEverything)
{
    report::Friedman f = report::friedman({{5.0, 5.0}, {3.0, 3.0}, {4.0, 4.0}});
    EXPECT_FALSE(f.defined);
    EXPECT_EQ((std::vector<double>{4.5, 4.5}), f.rank_sums);
}

// The analysis of variance by hand. G the grand mean, m_j the treatment means, b_i the block
// means: SS_treatments = n sum (m_j - G)^2, SS_blocks = k sum (b_i - G)^2, SS_residual = SS_total
// - both; F = (SS_treatments / (k - 1)) / MSE with MSE = SS_residual / ((n - 1)(k - 1));
// LSD = t(0.975, (n - 1)(k - 1)) sqrt(2 MSE / n).
TEST(AnovaTest, StatisticsWorkedByHand)
{
    struct {
        const char *what;
        std::vector<std::vector<double>> grades;
        std::vector<double> means;
        double f, f_p, lsd;
    } cases[] = {
        // Sum of squares 181.51 - 45.5^2 / 12 = 8.989167, G = 3.791667, means 2.75, 4.125, 4.5,
        // block means 4.0, 3.5, 4.033333, 3.633333. SS_treatments = 4 * 1.697917 = 6.791667,
        // SS_blocks = 3 * 0.211944 = 0.635833, SS_residual = 1.561667, MSE = 0.260278;
        // F = 3.395833 / 0.260278 = 13.04696, p = (1 + 13.04696 / 3)^-3 = 0.006534;
        // LSD = 2.446912 * sqrt(0.130139) = 0.8827.
        {"four listeners", {{3.0, 4.0, 5.0}, {2.0, 4.5, 4.0}, {3.5, 3.8, 4.8}, {2.5, 4.2, 4.2}}, {2.75, 4.125, 4.5},
         3.395833333 / 0.260277778, std::pow(1 + 3.395833333 / 0.260277778 / 3, -3.0), 0.882718},
        // Each block is another shifted by a constant: no residual, F infinite, every pair differs.
        {"no residual", {{1.0, 2.0, 4.0}, {2.0, 3.0, 5.0}, {1.5, 2.5, 4.5}}, {1.5, 2.5, 4.5}, INFINITY, 0.0, 0.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        report::Anova v = report::anova(c.grades);
        ASSERT_TRUE(v.defined);
        for (int j = 0; j < 3; j++)
            EXPECT_NEAR(c.means[j], v.means[j], 1e-12);
        if (std::isfinite(c.f)) {
            EXPECT_NEAR(c.f, v.f, 1e-6);
        } else {
            EXPECT_TRUE(std::isinf(v.f));
        }
        EXPECT_NEAR(c.f_p, v.f_p, 1e-8);
        EXPECT_NEAR(c.lsd, v.lsd, 1e-5);
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++)
                if (i != j) {
                    EXPECT_EQ(std::fabs(c.means[i] - c.means[j]) > c.lsd, v.pair_p[i][j] < 0.05) << i << " vs " << j;
                }
    }
    EXPECT_FALSE(report::anova({{5.0, 4.0}, {3.0, 4.0}, {4.0, 4.0}}).defined) << "equal means: nothing to compare";
}


// The reference: the exact decimal expansion of numerator / denominator by long division, as
// digits, rounded on paper: look at the first digit dropped, and carry.
std::string rounded_on_paper(long long numerator, long long denominator, int decimals)
{
    bool negative = numerator < 0;
    long long n = negative ? -numerator : numerator;
    std::string digits = std::to_string(n / denominator);
    long long rest = n % denominator;
    for (int i = 0; i <= decimals; i++) {
        rest *= 10;
        digits += char('0' + rest / denominator);
        rest %= denominator;
    }
    bool up = digits.back() >= '5';
    digits.pop_back();
    for (size_t i = digits.size(); up && i-- > 0;) {
        up = digits[i] == '9';
        digits[i] = up ? '0' : char(digits[i] + 1);
    }
    if (up)
        digits.insert(digits.begin(), '1');
    std::string text = digits.substr(0, digits.size() - decimals) + (decimals ? "." : "") +
                       digits.substr(digits.size() - decimals);
    return (negative && text.find_first_not_of("0.") != std::string::npos ? "-" : "") + text;
}

TEST(MeanGrade, HalfWayRoundsAwayFromZero)
{
    struct {
        long long numerator, denominator;
        int decimals;
        const char *text;
    } cases[] = {
        {639, 200, 2, "3.20"},     // 3.195: a double holds 3.19499999999999984, printf gives 3.19
        {33, 8, 2, "4.13"},        // 4.125: a double holds it exactly, printf rounds to even, 4.12
        {107, 40, 2, "2.68"},      // 2.675
        {201, 200, 2, "1.01"},     // 1.005
        {-1, 8, 2, "-0.13"},       // -0.125
        {-1, 1000, 2, "0.00"},     // no minus sign on a zero
        {199999, 20000, 2, "10.00"},  // 9.99995 carries into a new digit
        {7, 2, 0, "4"},
        {-11, 4, 1, "-2.8"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.numerator) + "/" + std::to_string(c.denominator));
        EXPECT_EQ(c.text, report::rounded(report::Grade(c.numerator, c.denominator), c.decimals));
        EXPECT_EQ(c.text, rounded_on_paper(c.numerator, c.denominator, c.decimals));
    }
    // Every mean of up to 60 grades in tenths, and every difference of two such means of as many
    // grades: against the paper rounding.
    for (long long count = 1; count <= 60; count++)
        for (long long tenths = -40 * count; tenths <= 50 * count; tenths++)
            ASSERT_EQ(rounded_on_paper(tenths, 10 * count, 2), report::rounded(report::Grade(tenths, 10 * count), 2))
                << tenths << " / " << 10 * count;
}

// A mean of exact fractions is exact; the printed mean comes from it.
TEST(MeanGrade, ExactMeanOfPerLogMeans)
{
    // Twenty grades adding up to 63.9: 3.195.
    std::vector<report::Grade> twenty(19, report::Grade(32, 10));
    twenty.push_back(report::Grade(639 - 32 * 19, 10));
    report::MeanInterval m = report::exact_mean_interval(twenty);
    ASSERT_TRUE(m.exact);
    EXPECT_EQ(report::Grade(639, 200), m.exact_mean);
    EXPECT_EQ("3.20", report::mean_text(m, 2));
    // Means of logs of 3, 7 and 9 encoders.
    m = report::exact_mean_interval({report::Grade(121, 30), report::Grade(250, 70), report::Grade(400, 90)});
    EXPECT_EQ(report::Grade(121, 30) / 3 + report::Grade(250, 70) / 3 + report::Grade(400, 90) / 3, m.exact_mean);
    EXPECT_EQ(3, m.n);
    EXPECT_TRUE(m.has_interval);
    // Denominators too large to add up: the mean of the doubles, still printed.
    m = report::exact_mean_interval({report::Grade(1, (1LL << 35) + 1), report::Grade(1, (1LL << 35) - 1)});
    EXPECT_FALSE(m.exact);
    EXPECT_EQ("0.00", report::mean_text(m, 2));
}

} // namespace
