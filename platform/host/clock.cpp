// The clock behind the standard library's time(): the wall clock at start plus the time elapsed,
// virtual time in the headless backend.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>

#include "backend.h"
#include "host.h"

namespace {

// The end of the year 9999 (UTC), so that every time renders with a year of four digits; or,
// where time_t has 32 bits as on the handheld, the last second it holds (January 2038).
const long long CLOCK_LAST = std::min(253402300799LL, (long long)std::numeric_limits<time_t>::max());

long long wall_at_start;
timespec real_start;
bool started;

long long real_elapsed_us()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - real_start.tv_sec) * 1000000LL + (now.tv_nsec - real_start.tv_nsec) / 1000;
}

} // namespace

void clock_start(void)
{
    timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    wall_at_start = host_options.clock_given ? host_options.clock : (long long)wall.tv_sec;
    clock_gettime(CLOCK_MONOTONIC, &real_start);
    started = true;
}

bool host_virtual_time(void)
{
    return host_options.backend->virtual_time;
}

// 1024 frames at 44,100 a second against 1/60 s: block b is due by pass n when b × 2048 <= n × 1470.
long long virtual_last_block(long long passes)
{
    return passes * 1470 / 2048;
}

long long clock_elapsed_us(void)
{
    if (host_virtual_time())
        return host_pass.load() * 1000000LL / 60;
    return real_elapsed_us();
}

long long clock_last_second(void)
{
    return CLOCK_LAST;
}

std::string clock_utc_text(long long seconds)
{
    time_t t = (time_t)seconds;
    tm utc;
    char text[64];
    if (!gmtime_r(&t, &utc) || !strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc))
        return std::to_string(seconds);
    return text;
}

// A pass that would run with the clock past its last second is not run: the run ends as at the
// frame limit, says why, and ends with status 1. No time past the end is ever written as a date.
bool clock_ends_run(long long pass)
{
    long long elapsed = host_virtual_time() ? pass / 60 : real_elapsed_us() / 1000000;
    if (!started || wall_at_start + elapsed <= CLOCK_LAST)
        return false;
    fprintf(stderr, "%s: the run ends at pass %lld, where the clock would pass its last second, %s (%lld)\n",
            host_options.program.c_str(), pass, clock_utc_text(CLOCK_LAST).c_str(), CLOCK_LAST);
    host_finish_with_failure();
    return true;
}

long long clock_now_seconds(void)
{
    if (!started) {  // a tool or test that never ran the platform's start-up
        timespec wall;
        clock_gettime(CLOCK_REALTIME, &wall);
        return wall.tv_sec;
    }
    return wall_at_start + clock_elapsed_us() / 1000000;
}

// The programs' calls of time() land here rather than in the C library. In real time the clock
// may pass its end within the pass that clock_ends_run ends the run before: it stays at its last second.
extern "C" time_t time(time_t *out)
{
    time_t now = (time_t)std::min(clock_now_seconds(), CLOCK_LAST);
    if (out)
        *out = now;
    return now;
}
