// Just enough of the platform for tests that drive the pairtrial module's functions themselves.
#include <stdarg.h>
#include <string.h>

#include "audio.h"
#include "ctrl.h"
#include "display.h"
#include "screen.h"
#include "thread.h"

#include "pairtrial_module.h"

// The button word that every controller read reports; tests set it.
unsigned int stand_in_buttons;
// Collects all printed text since the last screen init.
char stand_in_screen[4096];

extern "C" {

void pspDebugScreenInit(void) { stand_in_screen[0] = 0; }
// Positioning is ignored, so each print appends after the text already held.
void pspDebugScreenSetXY(int, int) {}

int pspDebugScreenPrintf(const char *format, ...)
{
    size_t used = strlen(stand_in_screen);
    va_list args;
    va_start(args, format);
    // vsnprintf stops at the end of the buffer, and its return is the length it would have
    // written, which can be more than was stored.
    int n = vsnprintf(stand_in_screen + used, sizeof stand_in_screen - used, format, args);
    va_end(args);
    return n;
}

int pspAudioInit(void) { return 0; }
void pspAudioSetChannelCallback(int, pspAudioCallback_t, void *) {}
int sceCtrlSetSamplingCycle(int) { return 0; }
int sceCtrlSetSamplingMode(int) { return 0; }

int sceCtrlReadBufferPositive(SceCtrlData *pad, int count)
{
    for (int i = 0; i < count; i++) {
        // Every sample reports the same buttons, with all its other fields zeroed.
        memset(&pad[i], 0, sizeof pad[i]);
        pad[i].buttons = stand_in_buttons;
    }
    return count;
}

int sceDisplayWaitVblankStart(void) { return 0; }
// Thread and callback creation report failure with -1, and starting or registering fails as well.
SceUID sceKernelCreateThread(const char *, SceKernelThreadEntry, int, int, unsigned int, void *) { return -1; }
int sceKernelStartThread(SceUID, SceSize, void *) { return -1; }
SceUID sceKernelCreateCallback(const char *, SceKernelCallbackFunction, void *) { return -1; }
int sceKernelRegisterExitCallback(SceUID) { return -1; }
int sceKernelSleepThreadCB(void) { return 0; }
void sceKernelExitGame(void) {}

} // extern "C"
