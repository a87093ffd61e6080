// The controller: the button script of the current frame joined with the backend's real input.
#include "ctrl.h"

#include <cstring>

#include "backend.h"
#include "host.h"

// Only remembers the cycle and returns the previous one, 0 on the first call; reads sample the
// buttons whenever they are called.
extern "C" int sceCtrlSetSamplingCycle(int cycle)
{
    static int current;
    int previous = current;
    current = cycle;
    return previous;
}

extern "C" int sceCtrlSetSamplingMode(int mode)
{
    static int current;
    int previous = current;
    current = mode;
    return previous;
}

extern "C" int sceCtrlReadBufferPositive(SceCtrlData *pad, int count)
{
    // Script and real buttons are ORed, so either can hold a button; the script is read at the
    // last completed pass, and all count samples share one value.
    unsigned buttons = script_buttons_at(host_script, host_pass.load()) | host_options.backend->buttons();
    for (int i = 0; i < count; i++) {
        memset(&pad[i], 0, sizeof pad[i]);
        pad[i].timestamp = (unsigned)clock_elapsed_us();
        pad[i].buttons = buttons;
        pad[i].lx = pad[i].ly = 128;
    }
    return count;
}
