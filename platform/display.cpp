// The vertical blank: one pass of the main loop per frame, and the place where the frame limit ends a run.
#include "display.h"

#include <unistd.h>

#include "backend.h"
#include "host.h"

std::atomic<long long> host_pass{0};
std::atomic<long long> host_passes_begun{0};

namespace {

[[noreturn]] void wait_for_the_end()
{
    for (;;)
        pause();
}

// The system menu's quit: the exit callback ends the program. Without one, the system ends it.
[[noreturn]] void quit_now()
{
    host_request_exit();
    if (!thread_exit_callback_registered())
        host_finish(0);
    wait_for_the_end();
}

} // namespace

extern "C" int sceDisplayWaitVblankStart(void)
{
    long long pass = host_passes_begun.load();
    const Backend *backend = host_options.backend;
    if (host_virtual_time())
        audio_advance_to_pass(pass);
    if ((host_options.frames >= 0 && pass >= host_options.frames) || clock_ends_run(pass))
        quit_now();
    // The frame's order, on which the time from a key to the ear rests: the screen of the pass just
    // ended goes out first; the input is read after the pacing sleep, right before the program's
    // next pass acts on it.
    backend->draw();
    if (!host_virtual_time())
        pace_next_frame();
    backend->read_input();
    if (host_trace)
        host_trace(TRACE_INPUT, nullptr, (int)backend->buttons());
    if (host_exit_requested() && !thread_exit_callback_registered())
        host_finish(0);
    host_pass.store(pass);
    host_passes_begun.store(pass + 1);
    return 0;
}
