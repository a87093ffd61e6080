// A program for the sdl backend's gamepad test: it plugs in a virtual SDL gamepad, presses each of
// its buttons in turn and writes to pad.log the button word the controller read while it was held,
// then ends itself.
#include <SDL.h>

#include <cstdio>

#include "ctrl.h"
#include "display.h"
#include "screen.h"
#include "thread.h"

namespace {

unsigned read_buttons()
{
    SceCtrlData pad;
    sceCtrlReadBufferPositive(&pad, 1);
    return pad.buttons;
}

unsigned word_over(int passes)
{
    unsigned word = 0;
    for (int i = 0; i < passes; i++) {
        sceDisplayWaitVblankStart();
        word |= read_buttons();
    }
    return word;
}

} // namespace

int main()
{
    pspDebugScreenInit();
    pspDebugScreenPrintf("pad probe");
    FILE *log = fopen("pad.log", "w");
    int device = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 6, SDL_CONTROLLER_BUTTON_MAX, 0);
    SDL_Joystick *stick = device < 0 ? nullptr : SDL_JoystickOpen(device);
    if (!stick) {
        fprintf(log, "no virtual gamepad: %s\n", SDL_GetError());
        fclose(log);
        sceKernelExitGame();
    }
    word_over(3);  // the backend sees the pad arrive
    for (int button = 0; button < SDL_CONTROLLER_BUTTON_MAX; button++) {
        const char *name = SDL_GameControllerGetStringForButton((SDL_GameControllerButton)button);
        SDL_JoystickSetVirtualButton(stick, button, SDL_PRESSED);
        unsigned held = word_over(3);
        SDL_JoystickSetVirtualButton(stick, button, SDL_RELEASED);
        unsigned after = word_over(3) & ~held;
        fprintf(log, "%s %04x%s\n", name ? name : "?", held, after ? " stuck" : "");
    }
    fclose(log);
    sceKernelExitGame();
}
