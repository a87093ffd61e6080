// A small program on the platform for the platform's own tests. Each pass of its loop it logs to
// probe.log: the pass, the audio blocks filled so far, time(), the buttons, and fills seen on the
// main thread. Channel 0 fills block k with left = k, channel 1 adds 1000 to every left sample.
// PROBE_NO_EXIT_CALLBACK=1 in the environment leaves the exit callback out.
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "audio.h"
#include "ctrl.h"
#include "display.h"
#include "screen.h"
#include "thread.h"

namespace {

std::atomic<int> blocks_filled{0};
std::atomic<int> fills_on_main{0};
pthread_t main_thread;

void fill_counter(void *buf, unsigned int reqn, void *)
{
    int block = blocks_filled++;
    if (pthread_equal(pthread_self(), main_thread))
        fills_on_main++;
    short *samples = (short *)buf;
    for (unsigned i = 0; i < reqn; i++) {
        samples[2 * i] = (short)block;
        samples[2 * i + 1] = (short)i;
    }
}

void fill_offset(void *buf, unsigned int reqn, void *)
{
    short *samples = (short *)buf;
    for (unsigned i = 0; i < reqn; i++) {
        samples[2 * i] = 1000;
        samples[2 * i + 1] = 0;
    }
}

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

} // namespace

int main()
{
    main_thread = pthread_self();
    pspDebugScreenInit();
    if (!getenv("PROBE_NO_EXIT_CALLBACK")) {
        SceUID id = sceKernelCreateThread("update_thread", exit_thread, 17, 4000, 0, nullptr);
        if (id >= 0)
            sceKernelStartThread(id, 0, nullptr);
    }
    pspDebugScreenSetXY(0, 2);
    pspDebugScreenPrintf("probe %d", 42);
    FILE *log = fopen("probe.log", "w");
    pspAudioInit();
    pspAudioSetChannelCallback(0, fill_counter, nullptr);
    pspAudioSetChannelCallback(1, fill_offset, nullptr);
    sceCtrlSetSamplingCycle(0);
    sceCtrlSetSamplingMode(0);
    for (int pass = 0;; pass++) {
        sceDisplayWaitVblankStart();
        SceCtrlData pad;
        sceCtrlReadBufferPositive(&pad, 1);
        fprintf(log, "%d %d %lld %x %d\n", pass, blocks_filled.load(), (long long)time(nullptr), pad.buttons,
                fills_on_main.load());
        fflush(log);
    }
}
