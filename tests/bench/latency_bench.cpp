// Press-to-device latency of the tester on the sdl backend. The tester runs on marked clips: the
// first frame of each 1024-frame block holds the clip (left) and the block's number (right), every
// other frame the clip and -1. Key presses are injected into the backend's event queue at random
// moments, alternating Square (the original, clip 1) and Triangle (the candidate, clip 2); the
// platform's trace points time when the backend read the press, when the feeder filled the new
// clip's first block and when the device callback took its first frame. SDL's video and audio
// drivers are "dummy" and "disk" (to /dev/null), so no display or sound card is needed. The disk
// driver sleeps the milliseconds it is told per buffer; the benchmark tells it the buffer's time
// rounded up, so that the device never runs faster than a real one.
//   build/bin/latency_bench                                  idle machine and loaded, about 3 minutes
//   build/bin/latency_bench --benchmark_filter=loaded:1     only the loaded run (2 minutes)
// The loaded run starts, for the length of the run, four processes per core that spin at normal
// priority (a load average of about four times the cores), as a busy machine has.
// Each run is a child process: the platform's exit ends a process.
#include <SDL.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backend.h"
#include "harness.h"
#include "host.h"

extern "C" int earbench_module_main(int argc, char *argv[]);

namespace {

enum { PRESSES = 120, LOADED_PRESSES = 600, SPINNERS_PER_CORE = 4, CLIP_FRAMES = 44100 * 20 };

double now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// One press and the moments after it, in milliseconds; a moment not seen stays 0.
struct Press {
    short clip;
    double pressed, read, filled, device;
    bool from_first_frame;
};

std::mutex trace_lock;
Press current;
bool waiting;  // a press is under way

void trace(HostTracePoint point, const short *samples, int frames)
{
    double t = now_ms();
    std::lock_guard<std::mutex> hold(trace_lock);
    if (!waiting)
        return;
    unsigned key = current.clip == 1 ? 0x8000 : 0x1000;  // Square, Triangle
    if (point == TRACE_INPUT && !current.read && ((unsigned)frames & key))
        current.read = t;
    if (point == TRACE_FILL && !current.filled && samples[0] == current.clip && samples[1] == 0)
        current.filled = t;
    if (point == TRACE_DEVICE) {
        for (int i = 0; i < frames; i++) {
            if (samples[2 * i] != current.clip)
                continue;
            current.device = t + i * 1000.0 / AUDIO_RATE;
            current.from_first_frame = samples[2 * i + 1] == 0;
            waiting = false;
            return;
        }
    }
}

void make_folder(const TempFolder &folder)
{
    folder.write("config.txt", "[testname]\nlatency\n[criteria]\n9/10\n[encoders]\norig=\ncand=_c\n[sounds]\nm\n");
    for (const char *cue : {"ok", "ng", "perari", "pi", "katakata", "collision"})
        folder.write("syssound/" + std::string(cue) + ".raw", std::string(4096, '\0'));
    for (short clip : {1, 2}) {
        std::string data((size_t)CLIP_FRAMES * 4, '\0');
        for (int f = 0; f < CLIP_FRAMES; f++) {
            short right = f % 1024 == 0 ? (short)(f / 1024) : -1;
            data[4 * f] = (char)(clip & 0xff);
            data[4 * f + 1] = (char)(clip >> 8);
            data[4 * f + 2] = (char)(right & 0xff);
            data[4 * f + 3] = (char)((unsigned short)right >> 8);
        }
        folder.write(clip == 1 ? "m.raw" : "m_c.raw", data);
    }
}

void key(SDL_Keycode code, bool down)
{
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.sym = code;
    SDL_PushEvent(&e);
}

void sleep_ms(double ms)
{
    std::this_thread::sleep_for(std::chrono::microseconds((long long)(ms * 1000)));
}

// In the child: presses at random moments, then the results down the pipe and the end.
[[noreturn]] void inject(int out, int count)
{
    sched_param normal{};  // the presses come as a user's do, not at the main loop's priority
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    std::mt19937 random(12345);
    std::uniform_real_distribution<double> gap(120, 260);
    sleep_ms(1500);  // start-up and the device running
    key(SDLK_RIGHT, true);  // to the candidate's column, where Triangle plays it
    sleep_ms(50);
    key(SDLK_RIGHT, false);
    std::vector<Press> presses;
    for (int i = 0; i < count; i++) {
        sleep_ms(gap(random));
        short clip = i % 2 == 0 ? 1 : 2;
        SDL_Keycode code = clip == 1 ? SDLK_a : SDLK_b;
        {
            std::lock_guard<std::mutex> hold(trace_lock);
            current = Press{clip, now_ms(), 0, 0, 0, false};
            waiting = true;
            key(code, true);
        }
        sleep_ms(50);
        key(code, false);
        for (int wait = 0; wait < 100; wait++) {
            {
                std::lock_guard<std::mutex> hold(trace_lock);
                if (!waiting)
                    break;
            }
            sleep_ms(5);
        }
        std::lock_guard<std::mutex> hold(trace_lock);
        waiting = false;
        presses.push_back(current);
    }
    long underruns = audio_underruns();
    if (write(out, &underruns, sizeof underruns) != sizeof underruns ||
        write(out, presses.data(), presses.size() * sizeof(Press)) != (ssize_t)(presses.size() * sizeof(Press)))
        _exit(1);
    _exit(0);
}

[[noreturn]] void run_tester(const TempFolder &folder, int device_frames, int presses, int out)
{
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    // The disk driver sleeps whole milliseconds per buffer: round the buffer's time up, never faster
    // than a real device.
    std::string delay = std::to_string((device_frames * 1000 + AUDIO_RATE - 1) / AUDIO_RATE);
    setenv("SDL_DISKAUDIODELAY", delay.c_str(), 1);
    if (chdir(folder.path().c_str()) != 0)
        _exit(1);
    host_options.program = "latency_bench";
    host_options.backend = &backend_sdl;
    host_options.device_frames = device_frames;
    if (!host_options.backend->open())
        _exit(1);
    clock_start();
    host_trace = trace;
    std::thread(inject, out, presses).detach();
    char name[] = "earbench";
    char *argv[] = {name, nullptr};
    earbench_module_main(1, argv);
    _exit(1);
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (size_t)(p * (double)v.size()))];
}

// Processes that spin at normal priority on every core until they are killed.
std::vector<pid_t> start_load()
{
    std::vector<pid_t> spinners;
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    for (long i = 0; i < SPINNERS_PER_CORE * (cores > 0 ? cores : 1); i++) {
        pid_t pid = fork();
        if (pid == 0) {
            for (volatile unsigned long n = 0;; n++)
                ;
        }
        if (pid > 0)
            spinners.push_back(pid);
    }
    return spinners;
}

void stop_load(const std::vector<pid_t> &spinners)
{
    for (pid_t pid : spinners) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// Args: the device's buffer in frames, and 1 for a machine loaded by the benchmark itself. "heard"
// adds the device buffer to the moment its callback took the frame, as the device plays it after
// the frames it holds.
void BM_PressToDevice(benchmark::State &state)
{
    int device_frames = (int)state.range(0);
    bool loaded = state.range(1) != 0;
    int count = loaded ? LOADED_PRESSES : PRESSES;
    TempFolder folder;
    make_folder(folder);
    std::vector<Press> presses;
    long underruns = 0;
    for (auto _ : state) {
        std::vector<pid_t> spinners = loaded ? start_load() : std::vector<pid_t>();  // before the pipe, which they must not hold
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) {
            stop_load(spinners);
            state.SkipWithError("no pipe");
            return;
        }
        pid_t pid = fork();
        if (pid == 0) {
            close(pipe_fds[0]);
            run_tester(folder, device_frames, count, pipe_fds[1]);
        }
        close(pipe_fds[1]);
        std::string bytes;
        char buf[4096];
        ssize_t n;
        while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0)
            bytes.append(buf, (size_t)n);
        close(pipe_fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        stop_load(spinners);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || bytes.size() < sizeof underruns) {
            state.SkipWithError("the tester did not run");
            return;
        }
        memcpy(&underruns, bytes.data(), sizeof underruns);
        presses.resize((bytes.size() - sizeof underruns) / sizeof(Press));
        memcpy(presses.data(), bytes.data() + sizeof underruns, presses.size() * sizeof(Press));
    }
    double buffer_ms = device_frames * 1000.0 / AUDIO_RATE;
    std::vector<double> heard, input, fill, device;
    int missed = 0, not_first = 0, over_50 = 0;
    for (const Press &p : presses) {
        if (!p.read || !p.filled || !p.device) {
            missed++;
            continue;
        }
        not_first += !p.from_first_frame;
        heard.push_back(p.device + buffer_ms - p.pressed);
        over_50 += heard.back() > 50;
        input.push_back(p.read - p.pressed);
        fill.push_back(p.filled - p.read);
        device.push_back(p.device - p.filled);
    }
    state.counters["median_ms"] = percentile(heard, 0.5);
    state.counters["p95_ms"] = percentile(heard, 0.95);
    state.counters["max_ms"] = percentile(heard, 1.0);
    state.counters["over_50ms"] = over_50;
    state.counters["input_read_ms"] = percentile(input, 0.5);
    state.counters["pass_to_fill_ms"] = percentile(fill, 0.5);
    state.counters["fill_to_device_ms"] = percentile(device, 0.5);
    state.counters["device_buffer_ms"] = buffer_ms;
    state.counters["presses"] = (double)presses.size();
    state.counters["lost"] = missed;
    state.counters["not_from_first_frame"] = not_first;
    state.counters["underruns"] = (double)underruns;
}
BENCHMARK(BM_PressToDevice)
    ->Args({512, 0})
    ->Args({256, 0})
    ->Args({256, 1})
    ->ArgNames({"device_frames", "loaded"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
