// Mersenne Twister MT19937 of the system utilities.
#pragma once
#ifdef __cplusplus
extern "C" {
#endif

typedef struct SceKernelUtilsMt19937Context {
    unsigned int count;       // index of the next state word to temper
    unsigned int state[624];  // the generator's state
} SceKernelUtilsMt19937Context;  // 2500 bytes

int sceKernelUtilsMt19937Init(SceKernelUtilsMt19937Context *ctx, unsigned int seed);  // seed the context; returns 0
unsigned int sceKernelUtilsMt19937UInt(SceKernelUtilsMt19937Context *ctx);           // the next 32-bit output

#ifdef __cplusplus
}
#endif
