// The sound device of the interactive backends, through SDL's audio subsystem alone.
#include <SDL.h>

#include "host.h"

namespace {

SDL_AudioDeviceID device;

void pull(void *, Uint8 *stream, int len)
{
    audio_mix_pull((short *)stream, len / (int)(2 * sizeof(short)));
}

} // namespace

bool sound_device_open(void)
{
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");  // the platform owns SIGINT and SIGTERM
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
        return false;
    SDL_AudioSpec want{}, have{};
    want.freq = AUDIO_RATE;
    want.format = AUDIO_S16SYS;
    want.channels = 2;
    want.samples = 512;  // short, so a switch is heard soon after the press
    want.callback = pull;
    device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device == 0) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return false;
    }
    SDL_PauseAudioDevice(device, 0);
    return true;
}

void sound_device_close(void)
{
    if (!device)
        return;
    SDL_CloseAudioDevice(device);
    device = 0;
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}
