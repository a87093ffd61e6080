// Pacing of the interactive backends: 60 passes a second against absolute deadlines.
#include <time.h>

#include <cerrno>

#include "host.h"

namespace {

long long pace_start_ns;
long pace_ticks = -1;

} // namespace

void pace_next_frame(void)
{
    const long long second = 1000000000LL;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long now_ns = now.tv_sec * second + now.tv_nsec;
    // First frame, or stopped for a while (a debugger, a suspended machine): count again from now
    // rather than racing through the frames that were missed.
    if (pace_ticks < 0 || now_ns > pace_start_ns + (pace_ticks + 4) * second / 60) {
        pace_start_ns = now_ns;
        pace_ticks = 0;
    }
    pace_ticks++;
    long long deadline = pace_start_ns + pace_ticks * second / 60;
#ifdef __EMSCRIPTEN__
    // This C library's clock_nanosleep takes every time as a span, TIMER_ABSTIME or not.
    timespec span = {(time_t)((deadline - now_ns) / second), (long)((deadline - now_ns) % second)};
    if (deadline > now_ns)
        clock_nanosleep(CLOCK_MONOTONIC, 0, &span, nullptr);
#else
    timespec until = {(time_t)(deadline / second), (long)(deadline % second)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR)
        ;
#endif
}
