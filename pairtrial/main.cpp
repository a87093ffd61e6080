// pairtrial: ABX trials in blocks of twenty over a fixed set of four sounds and three candidates.
#include "display.h"
#include "screen.h"

int main()
{
    pspDebugScreenInit();
    pspDebugScreenPrintf("Pairtrial\n\n");
    for (;;)
        sceDisplayWaitVblankStart();
}
