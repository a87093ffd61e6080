// Prints, for each number of passes given, the last audio block due that many passes in: the
// platform's fill schedule as this build computes it, one number a line.
#include <cstdio>
#include <cstdlib>

#include "host.h"

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++)
        printf("%lld\n", virtual_last_block(strtoll(argv[i], nullptr, 10)));
    return 0;
}
