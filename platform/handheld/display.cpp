// The vertical blank: one pass of the main loop per frame, and the place where the frame limit ends a run.
#include "display.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "backend.h"
#include "host.h"

std::atomic<long long> host_pass{0};
std::atomic<long long> host_passes_begun{0};

namespace {

enum { STOP_WAIT_MS = 100 };  // a program stuck outside its loop still quits

thread_local bool on_main_loop = false;  // this thread waits for the vertical blank
std::atomic<bool> main_loop_running{false};
std::atomic<bool> stop_asked{false};
std::mutex stop_lock;
std::condition_variable stopped_signal;
bool stopped = false;  // the main loop waits for the end at its vertical blank

// The screen stays as the pass left it, for the files written at exit.
[[noreturn]] void wait_for_the_end()
{
    {
        std::lock_guard<std::mutex> hold(stop_lock);
        stopped = true;
    }
    stopped_signal.notify_all();
    for (;;)
        pause();
}

void stop_if_asked()
{
    if (stop_asked.load())
        wait_for_the_end();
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

// The end comes on another thread (the exit callback's) while the main loop may be drawing a pass:
// the main loop stops at its vertical blank first, so that the files hold a whole frame.
void display_stop_main_loop(void)
{
    if (on_main_loop || !main_loop_running.load())
        return;
    std::unique_lock<std::mutex> hold(stop_lock);
    stop_asked.store(true);
    stopped_signal.wait_for(hold, std::chrono::milliseconds(STOP_WAIT_MS), [] { return stopped; });
}

extern "C" int sceDisplayWaitVblankStart(void)
{
    on_main_loop = true;
    main_loop_running.store(true);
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
    stop_if_asked();
    if (!host_virtual_time())
        pace_next_frame();
    backend->read_input();
    if (host_trace)
        host_trace(TRACE_INPUT, nullptr, (int)backend->buttons());
    if (host_exit_requested() && !thread_exit_callback_registered())
        host_finish(0);
    stop_if_asked();
    host_pass.store(pass);
    host_passes_begun.store(pass + 1);
    return 0;
}
