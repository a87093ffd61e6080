// earbench: the audio feed per 1024-frame block, one pass of the main loop (controller and screen),
// start-up to the first pass with ten encoders and thirty sounds (306 clips), and the peak memory
// of a headless run of that test.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ctrl.h"
#include "earbench.h"
#include "harness.h"
#include "host.h"
#include "screen.h"

namespace {

enum { BLOCK = 1024 };

// A folder with ten encoders, thirty sounds and the cues: 306 clips of two seconds.
const TempFolder &full_test()
{
    static TempFolder folder;
    static bool made = false;
    if (!made) {
        std::string config = "[testname]\nbench\n[criteria]\n9/10\n[encoders]\n";
        for (int k = 0; k < 10; k++)
            config += (k == 0 ? std::string("orig") : "enc" + std::to_string(k)) + "=_" + std::to_string(k) + "\n";
        config += "[sounds]\n";
        for (int s = 0; s < 30; s++)
            config += "sound" + std::to_string(s) + "\n";
        folder.write("config.txt", config);
        for (const char *cue : {"ok", "ng", "perari", "pi", "katakata", "collision"})
            folder.write_clip(std::string("syssound/") + cue + ".raw", 1, 4410);
        for (int s = 0; s < 30; s++)
            for (int k = 0; k < 10; k++)
                folder.write_clip("sound" + std::to_string(s) + "_" + std::to_string(k) + ".raw", 1000 + k, 88200);
        made = true;
    }
    return folder;
}

// The same program on a test of the original alone with one sound and no clip files: the cost of
// starting a process on this platform, to set against the full test.
const TempFolder &bare_test()
{
    static TempFolder folder;
    static bool made = false;
    if (!made) {
        folder.write("config.txt", "[testname]\nbench\n[criteria]\n9/10\n[encoders]\norig=\n[sounds]\ns\n");
        made = true;
    }
    return folder;
}

struct ChildRun {
    double wall = -1;    // seconds, fork to exit
    double cpu = 0;      // seconds of the child's own user and system time
    long max_rss = 0;    // KiB
};

ChildRun run_headless(const TempFolder &folder, const std::vector<std::string> &extra)
{
    std::vector<std::string> args = {program_path("earbench"), "--backend", "headless", "--clock", "1362479467"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(folder.path());
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    auto end = std::chrono::steady_clock::now();
    ChildRun run;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return run;
    run.wall = std::chrono::duration<double>(end - start).count();
    run.cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.max_rss = usage.ru_maxrss;
    return run;
}

// The module's state for a test of ten encoders with the current sound's clips in the bank.
void set_up_module()
{
    static bool done = false;
    if (done)
        return;
    const TempFolder &folder = full_test();
    for (int i = 0; i < BANK_SLOTS; i++)
        rbank[i] = &RBANK[i];
    for (int k = 0; k < 10; k++)
        snprintf(RBANK[10 + k].file_name, TEXT_SIZE, "%s",
                 folder.file("sound0_" + std::to_string(k) + ".raw").c_str());
    enc_num = 10;
    sounds_num = 30;
    snprintf(sounds[0], TEXT_SIZE, "sound0");
    init_abchr();
    pspDebugScreenInit();
    done = true;
}

void BM_AudioCallbackBlock(benchmark::State &state)
{
    set_up_module();
    short buf[2 * BLOCK];
    now_testing = 0;
    is_stopping = 0;
    renew_fp();
    for (auto _ : state) {
        audioCallback(buf, BLOCK, nullptr);
        benchmark::DoNotOptimize(buf);
        if (!fp[fpi]) {  // the clip ended: start it again
            state.PauseTiming();
            renew_fp();
            state.ResumeTiming();
        }
    }
    now_testing = -1;
    renew_fp();
    renew_fp();
}
BENCHMARK(BM_AudioCallbackBlock);

// One pass: the controller reads the buttons (a press of Left or Right every other pass, which
// switches to silence), then the whole status screen is drawn.
void BM_LoopPass(benchmark::State &state)
{
    set_up_module();
    room_select = 0;
    test_candi = 1;
    bool presses = state.range(0) != 0;
    host_script = presses ? std::vector<ScriptEntry>{{0, PSP_CTRL_RIGHT}, {1, 0}, {2, PSP_CTRL_LEFT}, {3, 0}}
                          : std::vector<ScriptEntry>{};
    long pass = 0;
    for (auto _ : state) {
        host_pass.store(pass++ % 4);
        check_up_key();
        draw_status();
    }
    host_script.clear();
    host_pass.store(0);
}
BENCHMARK(BM_LoopPass)->Arg(0)->Arg(1)->ArgName("presses");

// Start-up to the first pass (--frames 0 ends the program there), whole process included; the
// counter child_cpu_ms is the program's own processor time, which the machine's load does not inflate.
void start_up(benchmark::State &state, const TempFolder &folder)
{
    double cpu = 0;
    for (auto _ : state) {
        ChildRun run = run_headless(folder, {"--frames", "0"});
        if (run.wall < 0) {
            state.SkipWithError("the run failed");
            break;
        }
        state.SetIterationTime(run.wall);
        cpu += run.cpu;
    }
    state.counters["child_cpu_ms"] = benchmark::Counter(cpu * 1000, benchmark::Counter::kAvgIterations);
}
void BM_StartUpFullTest(benchmark::State &state) { start_up(state, full_test()); }
void BM_StartUpBareProcess(benchmark::State &state) { start_up(state, bare_test()); }
BENCHMARK(BM_StartUpFullTest)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartUpBareProcess)->UseManualTime()->Unit(benchmark::kMillisecond);

// Ten seconds of a session: every play button, room changes and answers, all clips of one sound.
void BM_PeakMemoryFullTest(benchmark::State &state)
{
    TempFolder scratch;
    std::string script = "0 -\n";
    const char *presses[] = {"l", "right", "square", "triangle", "cross", "circle", "down", "l", "cross", "r",
                             "l", "circle", "r", "right", "cross", "r", "l", "left", "l", "down", "start"};
    int frame = 10;
    for (const char *p : presses) {
        script += std::to_string(frame) + " " + p + "\n" + std::to_string(frame + 1) + " -\n";
        frame += 25;
    }
    scratch.write("buttons.txt", script);
    long max_rss = 0;
    for (auto _ : state) {
        ChildRun run = run_headless(full_test(), {"--buttons", scratch.file("buttons.txt"), "--frames", "600"});
        if (run.wall < 0) {
            state.SkipWithError("the run failed");
            break;
        }
        state.SetIterationTime(run.wall);
        max_rss = std::max(max_rss, run.max_rss);
    }
    state.counters["peak_rss_MiB"] = (double)max_rss / 1024.0;
}
BENCHMARK(BM_PeakMemoryFullTest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
