// The C library's srand and rand in the web build, dealing as the PC's C library does (its additive
// feedback generator of 31 words), so that pairtrial draws the same in a page as on the PC for the
// same clock; the browser's C library has a generator of its own.
#include <cstdint>
#include <cstdlib>

namespace {

enum { DEGREE = 31, SEPARATION = 3 };
int32_t state[DEGREE];
int front = SEPARATION, rear = 0;
bool seeded;

int32_t next()
{
    uint32_t value = (uint32_t)state[front] + (uint32_t)state[rear];
    state[front] = (int32_t)value;
    front = (front + 1) % DEGREE;
    rear = (rear + 1) % DEGREE;
    return (int32_t)(value >> 1);
}

} // namespace

extern "C" void srand(unsigned seed)
{
    if (seed == 0)
        seed = 1;
    state[0] = (int32_t)seed;
    int32_t word = (int32_t)seed;
    for (int i = 1; i < DEGREE; i++) {  // 16807 × word mod (2^31 - 1), without overflow
        int64_t hi = word / 127773, lo = word % 127773;
        word = (int32_t)(16807 * lo - 2836 * hi);
        if (word < 0)
            word += 2147483647;
        state[i] = (int32_t)word;
    }
    front = SEPARATION;
    rear = 0;
    for (int i = 0; i < 10 * DEGREE; i++)
        next();
    seeded = true;
}

extern "C" int rand(void)
{
    if (!seeded)
        srand(1);
    return next();
}
