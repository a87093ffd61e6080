// A small program on the platform for the platform's own tests. Each pass of its loop it logs to
// probe.log: the pass, the audio blocks filled so far, time(), the buttons, and fills seen on the
// main thread. Channel 0 fills block k with left = k, channel 1 adds 1000 to every left sample.
// PROBE_NO_EXIT_CALLBACK=1 in the environment leaves the exit callback out; PROBE_LATE_FILL=N gives
// channel 1 its fill function in pass N instead of at start-up; PROBE_QUIT_IN_STARTUP=1 registers
// an exit callback on the main thread and raises SIGTERM while the program's own static
// initialisers run, then sleeps in that callback's thread.
#include <pthread.h>
#include <signal.h>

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

long getenv_long(const char *name, long otherwise)
{
    const char *value = getenv(name);
    return value ? atol(value) : otherwise;
}

// After the platform's start-up has installed its signal handlers, before the default initialisers.
__attribute__((constructor(300))) void quit_in_startup()
{
    if (!getenv("PROBE_QUIT_IN_STARTUP"))
        return;
    sceKernelRegisterExitCallback(sceKernelCreateCallback("Exit Callback", on_exit_request, nullptr));
    raise(SIGTERM);
}

} // namespace

int main()
{
    main_thread = pthread_self();
    if (getenv("PROBE_QUIT_IN_STARTUP"))
        sceKernelSleepThreadCB();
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
    long late_fill = getenv_long("PROBE_LATE_FILL", -1);
    if (late_fill < 0)
        pspAudioSetChannelCallback(1, fill_offset, nullptr);
    sceCtrlSetSamplingCycle(0);
    sceCtrlSetSamplingMode(0);
    for (int pass = 0;; pass++) {
        sceDisplayWaitVblankStart();
        if (pass == late_fill)
            pspAudioSetChannelCallback(1, fill_offset, nullptr);
        SceCtrlData pad;
        sceCtrlReadBufferPositive(&pad, 1);
        fprintf(log, "%d %d %lld %x %d\n", pass, blocks_filled.load(), (long long)time(nullptr), pad.buttons,
                fills_on_main.load());
        fflush(log);
    }
}
