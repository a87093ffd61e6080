// MT19937, the 32-bit Mersenne Twister of Matsumoto and Nishimura.
#include "mt19937.h"

// One count word plus 624 state words: 4 + 624 * 4 = 2500, so the layout has no padding.
static_assert(sizeof(SceKernelUtilsMt19937Context) == 2500, "the context is 2500 bytes");

extern "C" int sceKernelUtilsMt19937Init(SceKernelUtilsMt19937Context *ctx, unsigned int seed)
{
    ctx->state[0] = seed;
    for (unsigned i = 1; i < 624; i++) {
        unsigned prev = ctx->state[i - 1];
        ctx->state[i] = 1812433253u * (prev ^ (prev >> 30)) + i;
    }
    // Count 624 marks the state as used up, so the first draw twists it before tempering.
    ctx->count = 624;
    return 0;
}

static void twist(SceKernelUtilsMt19937Context *ctx)
{
    for (unsigned i = 0; i < 624; i++) {
        // Top bit of word i, low 31 bits of the next; the modulo wraps the last word onto
        // state[0], already rewritten in this pass.
        unsigned y = (ctx->state[i] & 0x80000000u) | (ctx->state[(i + 1) % 624] & 0x7fffffffu);
        unsigned next = ctx->state[(i + 397) % 624] ^ (y >> 1);
        ctx->state[i] = (y & 1) ? next ^ 0x9908b0dfu : next;
    }
    ctx->count = 0;
}

extern "C" unsigned int sceKernelUtilsMt19937UInt(SceKernelUtilsMt19937Context *ctx)
{
    if (ctx->count >= 624)
        twist(ctx);
    unsigned y = ctx->state[ctx->count++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    return y;
}
