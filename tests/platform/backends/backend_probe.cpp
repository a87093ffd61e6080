// A program for the interactive backends' tests. It draws a fixed screen once and, each pass, the
// buttons: row 0 "buttons WORD", row 1 the last press, how many passes it was held and how many
// presses there were. It logs "start" and every change of the button word to buttons.log, writes
// its screen to screen.txt once it stands, and plays left 1234, right -1234 on channel 0.
#include <cstdio>

#include "audio.h"
#include "ctrl.h"
#include "display.h"
#include "host.h"
#include "screen.h"
#include "thread.h"

namespace {

int on_exit_request(int, int, void *)
{
    sceKernelExitGame();
    return 0;
}

int exit_thread(SceSize, void *)
{
    SceUID cb = sceKernelCreateCallback("Exit Callback", on_exit_request, nullptr);
    sceKernelRegisterExitCallback(cb);
    sceKernelSleepThreadCB();
    return 0;
}

void fill_pattern(void *buf, unsigned int reqn, void *)
{
    short *samples = (short *)buf;
    for (unsigned i = 0; i < reqn; i++) {
        samples[2 * i] = 1234;
        samples[2 * i + 1] = -1234;
    }
}

void draw_fixed_screen()
{
    pspDebugScreenSetXY(0, 3);
    for (int c = 0x20; c < 0x7f; c++)  // all of printable ASCII, wrapping onto row 4
        pspDebugScreenPrintf("%c", c);
    pspDebugScreenSetXY(0, 10);
    for (int i = 0; i < 68; i++)  // up to the last column
        pspDebugScreenPrintf("%d", i % 10);
    pspDebugScreenSetXY(5, 12);
    pspDebugScreenPrintf("odd bytes [\x01\x7f\xe9]");
    pspDebugScreenSetXY(0, 33);
    pspDebugScreenPrintf("bottom row");
    pspDebugScreenSetXY(60, 33);
    pspDebugScreenPrintf("the end");
}

} // namespace

int main()
{
    pspDebugScreenInit();
    SceUID id = sceKernelCreateThread("update_thread", exit_thread, 17, 4000, 0, nullptr);
    if (id >= 0)
        sceKernelStartThread(id, 0, nullptr);
    draw_fixed_screen();
    FILE *log = fopen("buttons.log", "w");
    pspAudioInit();
    pspAudioSetChannelCallback(0, fill_pattern, nullptr);
    sceCtrlSetSamplingCycle(0);
    sceCtrlSetSamplingMode(0);
    unsigned previous = 0, last = 0;
    int held = 0, presses = 0;
    for (long pass = 0;; pass++) {
        sceDisplayWaitVblankStart();
        SceCtrlData pad;
        sceCtrlReadBufferPositive(&pad, 1);
        unsigned now = pad.buttons;
        if (now & ~previous) {
            last = now;
            held = 0;
            presses++;
        }
        if (now != 0 && now == last)
            held++;
        pspDebugScreenSetXY(0, 0);
        pspDebugScreenPrintf("buttons %04x", now);
        pspDebugScreenSetXY(0, 1);
        pspDebugScreenPrintf("last %04x held %d presses %d   ", last, held, presses);
        if (pass == 0 || now != previous) {
            fprintf(log, pass == 0 ? "start %04x\n" : "%04x\n", now);
            fflush(log);
        }
        if (pass == 1)
            screen_write_file("screen.txt");
        previous = now;
    }
}
