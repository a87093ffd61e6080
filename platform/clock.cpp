// The clock behind the standard library's time(): the wall clock at start plus the time elapsed,
// virtual time in the headless backend.
#include <ctime>

#include "backend.h"
#include "host.h"

namespace {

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

long long clock_now_seconds(void)
{
    if (!started) {  // a tool or test that never ran the platform's start-up
        timespec wall;
        clock_gettime(CLOCK_REALTIME, &wall);
        return wall.tv_sec;
    }
    return wall_at_start + clock_elapsed_us() / 1000000;
}

// The programs' calls of time() land here rather than in the C library.
extern "C" time_t time(time_t *out)
{
    time_t now = (time_t)clock_now_seconds();
    if (out)
        *out = now;
    return now;
}
