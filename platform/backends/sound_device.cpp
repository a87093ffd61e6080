// The sound device of the interactive backends, through SDL's audio subsystem alone.
#include <SDL.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>

#include "host.h"

namespace {

// More urgent than the feeders it waits for, which run at the handheld's priority 18.
enum { DEVICE_PRIORITY = 16 };

SDL_AudioDeviceID device;

// Real-time priority for SDL's audio thread where the system allows it, as the feeders have.
void raise_priority()
{
    sched_param param{};
    param.sched_priority = 100 - DEVICE_PRIORITY;
    pthread_setschedparam(pthread_self(), SCHED_RR, &param);
}

void pull(void *, Uint8 *stream, int len)
{
    static thread_local bool raised;
    if (!raised) {
        raise_priority();
        raised = true;
    }
    int frames = len / (int)(2 * sizeof(short));
    audio_mix_pull((short *)stream, frames);
    if (host_trace)
        host_trace(TRACE_DEVICE, (const short *)stream, frames);
}

// Standard error to nowhere while the sound libraries look for a device: without a sound card they
// write several lines of their own; one line of ours says it instead.
int quieten_stderr()
{
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && null >= 0)
        dup2(null, STDERR_FILENO);
    if (null >= 0)
        close(null);
    return saved;
}

void restore_stderr(int saved)
{
    if (saved < 0)
        return;
    dup2(saved, STDERR_FILENO);
    close(saved);
}

bool no_device()
{
    fprintf(stderr, "%s: no sound device (%s): the sound is off\n", host_options.program.c_str(), SDL_GetError());
    return false;
}

} // namespace

bool sound_device_open(void)
{
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");  // the platform owns SIGINT and SIGTERM
    int saved = quieten_stderr();
    bool ready = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
    restore_stderr(saved);
    if (!ready)
        return no_device();
    SDL_AudioSpec want{}, have{};
    want.freq = AUDIO_RATE;
    want.format = AUDIO_S16SYS;
    want.channels = 2;
    want.samples = (Uint16)host_options.device_frames;
    want.callback = pull;
    saved = quieten_stderr();
    device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    restore_stderr(saved);
    if (device == 0) {
        no_device();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return false;
    }
    audio_fill_frames(have.samples);  // a fill for each pull: a switch waits for no more than the device holds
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
