// What the handheld's linker provides to a module: the global pointer. On the host nothing reads
// it; it is weak so that a toolchain whose link defines _gp itself keeps its own.
#include "module.h"

extern "C" __attribute__((weak)) const char _gp[1] = {0};
