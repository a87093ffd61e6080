// The Mersenne Twister against the reference outputs of MT19937.
#include <gtest/gtest.h>

#include "mt19937.h"

// Seeds with 5489 and checks the first two draws, then the draw that ends the loop; Init must
// return 0 before any draw counts.
TEST(Mt19937, ReferenceOutputsForSeed5489)
{
    SceKernelUtilsMt19937Context ctx;
    ASSERT_EQ(0, sceKernelUtilsMt19937Init(&ctx, 5489));
    EXPECT_EQ(3499211612u, sceKernelUtilsMt19937UInt(&ctx));
    EXPECT_EQ(581869302u, sceKernelUtilsMt19937UInt(&ctx));
    // The loop draws outputs 3 to 10000 in turn, so last ends holding the 10000th output since
    // seeding.
    unsigned last = 0;
    for (int i = 3; i <= 10000; i++)
        last = sceKernelUtilsMt19937UInt(&ctx);
    EXPECT_EQ(4123659995u, last);
}

TEST(Mt19937, SameSeedSameSequenceAndReseedingRestarts)
{
    SceKernelUtilsMt19937Context a, b;
    sceKernelUtilsMt19937Init(&a, 1362479467u);
    sceKernelUtilsMt19937Init(&b, 1362479467u);
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(sceKernelUtilsMt19937UInt(&a), sceKernelUtilsMt19937UInt(&b));
    // Both contexts are reseeded after 1000 draws, and each must then give the same first value,
    // so Init has to restart the sequence rather than continue it.
    sceKernelUtilsMt19937Init(&a, 1);
    sceKernelUtilsMt19937Init(&b, 1);
    EXPECT_EQ(1791095845u, sceKernelUtilsMt19937UInt(&a));
    EXPECT_EQ(1791095845u, sceKernelUtilsMt19937UInt(&b));
}
