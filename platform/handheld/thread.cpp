// Threads, callbacks and the exit path, over POSIX threads.
#include "thread.h"

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "backend.h"
#include "host.h"

namespace {

enum { MAX_THREADS = 32, MAX_CALLBACKS = 16, UID_BASE = 0x1000, ERROR_NO_UID = -1, ERROR_BAD_ARG = -2 };
enum { HOST_STACK_FLOOR = 256 * 1024 };  // host C libraries and sanitizers need more than a handheld
enum { MAIN_PRIORITY = 32 };                // the handheld's main thread

struct Thread {
    char name[32];
    SceKernelThreadEntry entry;
    int priority;
    int stack_size;  // as asked; the host stack is at least this big
    unsigned attr;
    bool started;
    pthread_t handle;
    SceSize arglen;
    void *args;
};

struct Callback {
    char name[32];
    SceKernelCallbackFunction func;
    void *arg;
    SceUID owner;  // the thread whose callback sleep runs it
};

std::mutex table_lock;
Thread threads[MAX_THREADS];
int thread_count;
Callback callbacks[MAX_CALLBACKS];
int callback_count;
std::atomic<int> exit_callback{0};  // the registered callback's uid, 0 for none
std::atomic<bool> exit_asked{false};
std::atomic<bool> exit_at_once{false};  // Ctrl-C or a signal: no wait for the frame
sem_t exit_signal;
std::atomic<bool> finishing{false};
std::atomic<bool> failed{false};  // the run ends with status 1 whatever ends it
thread_local SceUID current_thread = 0;  // 0 on threads this layer did not start, such as the main thread

// Ready before the start-up installs the signal handlers that post to it.
struct SemInit {
    SemInit() { sem_init(&exit_signal, 0, 0); }
} sem_init_once __attribute__((init_priority(101)));

void *thread_main(void *p)
{
    Thread *t = (Thread *)p;
    current_thread = (SceUID)(UID_BASE + (t - threads));
    t->entry(t->arglen, t->args);
    return nullptr;
}

// Map the handheld's priorities (smaller is more urgent) onto the host's real-time range, where allowed.
bool start_with_priority(Thread *t, bool real_time)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t stack = t->stack_size > HOST_STACK_FLOOR ? (size_t)t->stack_size : (size_t)HOST_STACK_FLOOR;
    pthread_attr_setstacksize(&attr, stack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (real_time) {
        sched_param param{};
        param.sched_priority = 100 - t->priority;
        if (param.sched_priority < 1)
            param.sched_priority = 1;
        pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&attr, SCHED_RR);
        pthread_attr_setschedparam(&attr, &param);
    }
    int rc = pthread_create(&t->handle, &attr, thread_main, t);
    pthread_attr_destroy(&attr);
    return rc == 0;
}

} // namespace

extern "C" SceUID sceKernelCreateThread(const char *name, SceKernelThreadEntry entry, int priority, int stacksize,
                                        unsigned int attr, void *option)
{
    (void)option;
    if (!name || !entry || stacksize <= 0)
        return ERROR_BAD_ARG;
    std::lock_guard<std::mutex> hold(table_lock);
    if (thread_count >= MAX_THREADS)
        return ERROR_NO_UID;
    Thread *t = &threads[thread_count];
    snprintf(t->name, sizeof t->name, "%s", name);
    t->entry = entry;
    t->priority = priority;
    t->stack_size = stacksize;
    t->attr = attr;
    return UID_BASE + thread_count++;
}

extern "C" int sceKernelStartThread(SceUID thid, SceSize arglen, void *argp)
{
    std::lock_guard<std::mutex> hold(table_lock);
    int index = thid - UID_BASE;
    if (index < 0 || index >= thread_count || threads[index].started)
        return ERROR_BAD_ARG;
    Thread *t = &threads[index];
    t->arglen = arglen;
    t->args = nullptr;
    if (arglen > 0 && argp) {
        t->args = malloc(arglen);  // the thread owns its copy for its whole life
        memcpy(t->args, argp, arglen);
    }
    bool real_time = !host_virtual_time();
    if (!(real_time && start_with_priority(t, true)) && !start_with_priority(t, false))
        return ERROR_NO_UID;
    pthread_setname_np(t->handle, t->name);
    t->started = true;
    return 0;
}

extern "C" SceUID sceKernelCreateCallback(const char *name, SceKernelCallbackFunction func, void *arg)
{
    if (!name || !func)
        return ERROR_BAD_ARG;
    std::lock_guard<std::mutex> hold(table_lock);
    if (callback_count >= MAX_CALLBACKS)
        return ERROR_NO_UID;
    Callback *c = &callbacks[callback_count];
    snprintf(c->name, sizeof c->name, "%s", name);
    c->func = func;
    c->arg = arg;
    c->owner = current_thread;
    return UID_BASE + MAX_THREADS + callback_count++;
}

extern "C" int sceKernelRegisterExitCallback(SceUID cbid)
{
    int index = cbid - UID_BASE - MAX_THREADS;
    std::lock_guard<std::mutex> hold(table_lock);
    if (index < 0 || index >= callback_count)
        return ERROR_BAD_ARG;
    exit_callback.store(cbid);
    if (exit_asked.load())  // a quit that came before the callback existed
        sem_post(&exit_signal);
    return 0;
}

extern "C" int sceKernelSleepThreadCB(void)
{
    for (;;) {
        while (sem_wait(&exit_signal) != 0 && errno == EINTR)
            ;
        int cbid = exit_callback.load();
        if (cbid == 0)
            continue;
        Callback c;
        {
            std::lock_guard<std::mutex> hold(table_lock);
            c = callbacks[cbid - UID_BASE - MAX_THREADS];
        }
        if (c.owner != current_thread) {  // not ours to run: pass the wake-up on
            sem_post(&exit_signal);
            usleep(1000);
            continue;
        }
        exit_asked.store(false);
        c.func(0, 0, c.arg);
    }
}

extern "C" void sceKernelExitGame(void)
{
    host_finish(0);
}

// The main loop reads the keys, runs the controller and draws: on a busy machine it must not wait
// behind other programs for longer than a pass, or presses come late. Real-time priority where the
// system allows it, below the feeders and the sound device, as the handheld's main thread is.
void thread_raise_main(void)
{
    sched_param param{};
    param.sched_priority = 100 - MAIN_PRIORITY;
    int rc = pthread_setschedparam(pthread_self(), SCHED_RR, &param);
    if (rc != 0)
        fprintf(stderr, "%s: no real-time priority here (%s): on a busy machine presses and sound may come late\n",
                host_options.program.c_str(), strerror(rc));
}

bool thread_exit_callback_registered(void)
{
    return exit_callback.load() != 0;
}

void host_request_exit(void)
{
    exit_asked.store(true);
    sem_post(&exit_signal);
}

void host_request_exit_at_once(void)
{
    exit_at_once.store(true);
    host_request_exit();
}

bool host_exit_requested(void)
{
    return exit_asked.load();
}

void host_finish_with_failure(void)
{
    failed.store(true);
}

void host_finish(int status)
{
    if (finishing.exchange(true)) {  // somebody else is already ending the program
        for (;;)
            pause();
    }
    if (!exit_at_once.load())
        display_stop_main_loop();
    bool ok = true;
    if (!host_options.screen_path.empty() && !screen_write_file(host_options.screen_path.c_str())) {
        fprintf(stderr, "%s: cannot write the screen to %s: %s\n", host_options.program.c_str(),
                host_options.screen_path.c_str(), strerror(errno));
        ok = false;
    }
    if (!host_options.screenshot_path.empty() && !host_options.backend->screenshot(host_options.screenshot_path.c_str())) {
        fprintf(stderr, "%s: cannot write the screenshot to %s: %s\n", host_options.program.c_str(),
                host_options.screenshot_path.c_str(), strerror(errno));
        ok = false;
    }
    if (!audio_finish()) {
        fprintf(stderr, "%s: cannot write the audio to %s: %s\n", host_options.program.c_str(),
                host_options.audio_path.c_str(), strerror(errno));
        ok = false;
    }
    host_options.backend->close();
    fflush(stdout);
    fflush(stderr);
    _exit(ok && !failed.load() ? status : 1);
}
