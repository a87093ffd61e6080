// rand_mt and init_abchr against a reference MT19937 with the same seed, warm-up and draw rules.
#include <gtest/gtest.h>

#include "backend.h"
#include "earbench.h"
#include "fixture.h"
#include "host.h"
#include "mt19937.h"

extern "C" SceKernelUtilsMt19937Context rand_mt_ctx;

namespace {

const unsigned SEED = 1362479467u;

// The generator's next outputs, without disturbing it.
std::vector<unsigned> peek(int n)
{
    SceKernelUtilsMt19937Context copy = rand_mt_ctx;
    std::vector<unsigned> out;
    for (int i = 0; i < n; i++)
        out.push_back(sceKernelUtilsMt19937UInt(&copy));
    return out;
}

std::vector<unsigned> peek(eb::Draws d, int n)
{
    std::vector<unsigned> out;
    for (int i = 0; i < n; i++)
        out.push_back(d.raw());
    return out;
}

class RandomDraws : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // time() is the virtual clock: the seed of the first draw of the run.
        host_options.backend = &backend_headless;
        host_options.clock_given = true;
        host_options.clock = SEED;
        clock_start();
    }
};

// One test: the generator is seeded once per process, by the first call.
TEST_F(RandomDraws, SeedWarmUpBoundsAndLayouts)
{
    eb::Draws ref(SEED);

    // The first call seeds from time() and throws 32000 outputs away; bounds 0 and 1 draw nothing.
    EXPECT_EQ(0u, rand_mt(0));
    EXPECT_EQ(peek(ref, 8), peek(8));
    EXPECT_EQ(0u, rand_mt(1));
    EXPECT_EQ(peek(ref, 8), peek(8));

    // Bound 2 takes the lowest bit of one output; larger bounds mask and reject.
    const unsigned bounds[] = {2, 3, 4, 5, 7, 8, 9, 2, 3, 1000, 0x80000001u, 0xffffffffu, 6, 2};
    for (unsigned bound : bounds) {
        unsigned expected = ref.below(bound);
        EXPECT_EQ(expected, rand_mt(bound)) << "bound " << bound;
        EXPECT_EQ(peek(ref, 4), peek(4)) << "outputs taken for bound " << bound;
    }
    int seen[3] = {0, 0, 0};
    for (int i = 0; i < 30000; i++) {
        unsigned r = rand_mt(3);
        ASSERT_LT(r, 3u);
        ASSERT_EQ(ref.below(3), r);
        seen[r]++;
    }
    for (int v = 0; v < 3; v++)
        EXPECT_NEAR(10000, seen[v], 600) << v;

    // Layouts: coin tosses in encoder order, then the shuffle from the top; index 0 untouched.
    for (int n : {1, 2, 3, 10, 7}) {
        enc_num = n;
        for (int i = 0; i < MAX_ENCODERS; i++) {
            tsp[i] = tac[i] = tcc[i] = 77;
            I_think_the_nonref_is[i] = 1;
            test_align[i] = 9;
        }
        init_abchr();
        eb::Layout l = eb::draw_layout(ref, n);
        EXPECT_EQ(peek(ref, 4), peek(4)) << n << " encoders";
        for (int c = 0; c < n; c++)
            EXPECT_EQ(l.align[c], test_align[c]) << n << " encoders, column " << c;
        for (int e = 1; e < n; e++) {
            EXPECT_EQ(l.nonref[e], the_nonref_is[e]) << n << " encoders, encoder " << e;
            EXPECT_EQ(50, tsp[e]);
            EXPECT_EQ(0, tac[e]);
            EXPECT_EQ(0, tcc[e]);
            EXPECT_EQ(0, I_think_the_nonref_is[e]);
        }
        EXPECT_EQ(77, tsp[0]);
        EXPECT_EQ(77, tac[0]);
        EXPECT_EQ(1, I_think_the_nonref_is[0]);
        if (n < MAX_ENCODERS) {
            EXPECT_EQ(77, tsp[n]) << "beyond the encoders in use";
        }
    }
}

} // namespace
