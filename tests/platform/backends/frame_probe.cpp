// A program for the tests of the files written at exit. Each pass it draws its whole screen slowly,
// row by row with line feeds as the programs do (a line feed clears the row below before it is
// written), so that a quit lands in the middle of a drawing pass: row R reads "pass N row R".
// With FRAME_PROBE_STUCK set, the main thread stops for good in the middle of the pass during which
// the exit callback runs, as a program stuck outside its loop.
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "display.h"
#include "screen.h"
#include "thread.h"

namespace {

enum { ROWS = 34, ROW_PAUSE_US = 300 };

std::atomic<bool> exit_called{false};

int on_exit_request(int, int, void *)
{
    exit_called.store(true);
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

void draw_pass(long pass, bool stuck_on_exit)
{
    pspDebugScreenSetXY(0, 0);
    for (int row = 0; row < ROWS; row++) {
        if (stuck_on_exit && exit_called.load())
            for (;;)
                pause();
        pspDebugScreenPrintf(row + 1 < ROWS ? "pass %ld row %d\n" : "pass %ld row %d", pass, row);
        usleep(ROW_PAUSE_US);
    }
}

} // namespace

int main()
{
    pspDebugScreenInit();
    SceUID id = sceKernelCreateThread("update_thread", exit_thread, 17, 4000, 0, nullptr);
    if (id >= 0)
        sceKernelStartThread(id, 0, nullptr);
    bool stuck_on_exit = getenv("FRAME_PROBE_STUCK") != nullptr;
    for (long pass = 0;; pass++) {
        draw_pass(pass, stuck_on_exit);
        sceDisplayWaitVblankStart();
    }
}
