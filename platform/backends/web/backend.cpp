// The web backend: the program as WebAssembly in a browser page (platform/backends/web/). The program's
// main loop and the feeders run in workers (pthreads); the page draws the text screen, turns keys
// and gamepads into button events and plays the output through an AudioWorklet. They meet in the
// WebShared record below, in the module's shared memory, through 32-bit atomics.
//
// web: real time, 60 passes a second; a device thread keeps the worklet's ring a few quanta ahead.
// web-virtual: virtual time as headless runs have it; the page grants the passes (a test steps it
// pass by pass and injects keys between them), and every output block goes to the worklet.
#include <emscripten.h>
#include <emscripten/threading.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "backend.h"
#include "font.h"
#include "host.h"
#include "keys.h"
#include "legend.h"

void start_platform(int argc, char **argv);

namespace {

enum { EVENT_SLOTS = 256, RING_FRAMES = 16384, QUANTUM = 128 };
// Frames kept ahead of the worklet by default: the largest share of a key's way to the worklet
// (docs/performance.md). The device thread and the feeders are workers of ordinary priority, but
// their reads of the clips no longer wait for the page's thread (clip_memory.cpp): with 512 frames a
// loaded machine left the worklet without frames in about 3 % of its quanta (as 1024 did), with 384
// in 14 %, with 256, as the window keeps, in 30 %.
enum { DEVICE_FRAMES = 512 };
// An event: the button's bit, EVENT_DOWN when pressed; EVENT_QUIT for Escape, which asks before
// quitting as in the window. A press of no button (0 with EVENT_DOWN) only answers the question.
enum : unsigned { EVENT_DOWN = 0x10000, EVENT_QUIT = 0x20000, EVENT_BUTTONS = 0xffff };

// Counters only grow (modulo 2^32); the page reads and writes them with Atomics.
struct WebShared {
    int cells_version;               // raised after each change of cells
    int pass_waiting;                // virtual: the pass held at its start, waiting to be granted
    int granted;                     // virtual: the last pass the page lets run
    int events_written, events_read; // the page's button events: bit of the button, EVENT_DOWN when pressed
    int ring_written, ring_read;     // output frames handed to the worklet and taken by it
    int ended;                       // the program has ended
    int device_frames;               // real time: frames kept ahead of the worklet (the page may change it)
    int keys_taken;                  // the program has read the controller: presses reach it from now on
    int quit_asked;                  // the question before quitting is shown
    int events[EVENT_SLOTS];
    char cells[SCREEN_ROWS][SCREEN_COLS];
    short ring[RING_FRAMES * 2];
};

WebShared shared;
unsigned held;  // the buttons the events have pressed and not yet released
std::atomic<unsigned> button_word{0};
std::atomic<bool> controller_read{false};

int load(int &where)
{
    return __atomic_load_n(&where, __ATOMIC_SEQ_CST);
}

void store(int &where, int value)
{
    __atomic_store_n(&where, value, __ATOMIC_SEQ_CST);
}

// Sleeps until where no longer holds seen, or for at most ms.
void wait_change(int &where, int seen, double ms)
{
    emscripten_futex_wait(&where, (uint32_t)seen, ms);
}

void publish_screen()
{
    char cells[SCREEN_ROWS][SCREEN_COLS];
    screen_snapshot(cells);
    if (memcmp(cells, shared.cells, sizeof cells) == 0)
        return;
    memcpy(shared.cells, cells, sizeof cells);
    __atomic_fetch_add(&shared.cells_version, 1, __ATOMIC_SEQ_CST);
}

// Every press is one press of its button, in a pass of its own, and a release between two presses of
// the same button lasts a pass: the events are applied in order until one would hide another.
// Until the program first reads the controller they wait, so that no press made while it starts is
// lost; the page says "Running" from then on.
void take_events()
{
    if (!controller_read.load())
        return;
    if (!load(shared.keys_taken))
        store(shared.keys_taken, 1);
    unsigned pressed = 0, released = 0;
    int read = load(shared.events_read);
    int written = load(shared.events_written);
    for (; read != written; read++) {
        unsigned event = (unsigned)shared.events[(unsigned)read % EVENT_SLOTS];
        unsigned button = event & EVENT_BUTTONS;
        if (event & EVENT_QUIT) {
            quit_prompt_key(true);
            continue;
        }
        if ((event & EVENT_DOWN) && quit_prompt_key(false))
            continue;  // the answer to the question, no button
        if (event & EVENT_DOWN) {
            if (pressed || (released & button))
                break;
            held |= button;
            pressed |= button;
        } else {
            if (pressed & button)
                break;
            held &= ~button;
            released |= button;
        }
    }
    store(shared.events_read, read);
    store(shared.quit_asked, quit_prompt_shown());
    button_word.store(held);
}

// The page lets pass `pass` begin once it has granted it.
void wait_for_grant(long long pass)
{
    store(shared.pass_waiting, (int)pass);
    for (;;) {
        int granted = load(shared.granted);
        if (granted >= pass)
            return;
        wait_change(shared.granted, granted, 1000);
    }
}

// Hands frames to the worklet's ring, waiting while it is full.
void ring_put(const short *samples, int frames)
{
    while (frames > 0) {
        int written = load(shared.ring_written);
        int read = load(shared.ring_read);
        int room = RING_FRAMES - (written - read);
        if (room <= 0) {
            wait_change(shared.ring_read, read, 100);
            continue;
        }
        int take = std::min(frames, room);
        for (int i = 0; i < take; i++) {
            unsigned at = (unsigned)(written + i) % RING_FRAMES;
            shared.ring[2 * at] = samples[2 * i];
            shared.ring[2 * at + 1] = samples[2 * i + 1];
        }
        store(shared.ring_written, written + take);
        samples += 2 * take;
        frames -= take;
    }
}

// Real time: mixes a quantum whenever the worklet holds fewer than device_frames ahead.
void device()
{
    short quantum[QUANTUM * 2];
    for (;;) {
        int read = load(shared.ring_read);
        if (load(shared.ring_written) - read >= load(shared.device_frames)) {
            wait_change(shared.ring_read, read, 50);
            continue;
        }
        audio_mix_pull(quantum, QUANTUM);
        if (host_trace)
            host_trace(TRACE_DEVICE, quantum, QUANTUM);
        ring_put(quantum, QUANTUM);
    }
}

void virtual_output(const short *samples, int frames)
{
    ring_put(samples, frames);
}

bool usable()
{
    return true;
}

// Runs on the page's thread, in the start-up: tells the page where the shared record lies.
bool open()
{
    shared.device_frames = DEVICE_FRAMES;
    shared.pass_waiting = -1;
    shared.granted = -1;
    if (host_virtual_time())
        host_virtual_output = virtual_output;
    static unsigned char font[256][GLYPH_HEIGHT];
    for (int c = 0; c < 256; c++)
        for (int y = 0; y < GLYPH_HEIGHT; y++)
            font[c][y] = font_row((unsigned char)c, y);
    // Where each part lies, in the order the page reads them.
    const void *const where[] = {&shared.cells_version, &shared.pass_waiting, &shared.granted,
                                 &shared.events_written, &shared.events_read, &shared.ring_written,
                                 &shared.ring_read, &shared.ended, shared.events, shared.cells, shared.ring, font,
                                 host_options.program.c_str(), legend_keys_marked(), &shared.device_frames,
                                 legend_steps_marked(), &shared.keys_taken, &shared.quit_asked, quit_prompt_text,
                                 host_keys};
    const int sizes[] = {EVENT_SLOTS, SCREEN_ROWS, SCREEN_COLS, RING_FRAMES, GLYPH_WIDTH, GLYPH_HEIGHT,
                         host_key_count, host_virtual_time(), sizeof(HostKey), KEY_ASKS_TO_QUIT,
                         KEY_TURNS_LEGEND_PAGE, EVENT_DOWN, EVENT_QUIT};
    static_assert(sizeof(HostKey) == 24 && sizeof(void *) == 4, "the page reads the key table as six 32-bit words");
    EM_ASM({
        const at = (i) => HEAPU32[($0 >> 2) + i];
        const size = (i) => HEAP32[($1 >> 2) + i];
        const keys = [];
        for (let i = 0; i < size(6); i++) {
            const k = (at(19) + i * size(8)) >> 2;
            const role = HEAP32[k];
            keys.push({
                button: HEAPU32[k + 1], key: UTF8ToString(HEAPU32[k + 2]), pad: HEAP32[k + 3], symbol: HEAP32[k + 4],
                name: UTF8ToString(HEAPU32[k + 5]), quits: role == size(9), legendPage: role == size(10)
            });
        }
        Module.webShared({
            cellsVersion: at(0), passWaiting: at(1), granted: at(2), eventsWritten: at(3), eventsRead: at(4),
            ringWritten: at(5), ringRead: at(6), ended: at(7), events: at(8), cells: at(9), ring: at(10),
            font: at(11), program: UTF8ToString(at(12)), legend: UTF8ToString(at(13)), deviceFrames: at(14),
            steps: UTF8ToString(at(15)), keysTaken: at(16), quitAsked: at(17), quitQuestion: UTF8ToString(at(18)),
            keys: keys, eventSlots: size(0), rows: size(1), cols: size(2), ringFrames: size(3), glyphWidth: size(4),
            glyphHeight: size(5), virtualTime: !!size(7), eventDown: size(11), eventQuit: size(12),
            buffer: HEAPU8.buffer
        });
    }, where, sizes);
    return true;
}

void draw()
{
    publish_screen();
}

// In virtual time the page grants each pass before its input is read.
void read_input()
{
    if (host_virtual_time())
        wait_for_grant(host_passes_begun.load());
    take_events();
}

unsigned buttons()
{
    controller_read.store(true);
    return button_word.load();
}

bool audio_start()
{
    if (!host_virtual_time())
        audio_fill_frames(QUANTUM);  // a fill for each pull: a switch waits for no more than a quantum of the old clip
    std::thread(device).detach();
    return true;
}

bool no_screenshot(const char *)
{
    return false;
}

// The page learns of the end once the worklet has taken every frame (virtual time) and the last
// screen is out.
void close()
{
    for (int tries = 0; host_virtual_time() && tries < 100; tries++) {
        int read = load(shared.ring_read);
        if (load(shared.ring_written) == read)
            break;
        wait_change(shared.ring_read, read, 50);
    }
    publish_screen();
    store(shared.ended, 1);
    emscripten_futex_wake(&shared.ended, 1 << 30);
}

// The page's arguments (Module.arguments after Module.thisProgram), as a command line.
EM_JS(int, page_argument_count, (), { return Module.arguments.length + 1; });
EM_JS(char *, page_argument, (int i), {
    return allocateUTF8(i == 0 ? Module.thisProgram : Module.arguments[i - 1]);
});

// Runs before main, on the page's thread, as the platform's start-up does on the PC.
__attribute__((constructor(200))) void web_entry()
{
    static std::vector<char *> argv;
    int argc = page_argument_count();
    for (int i = 0; i < argc; i++)
        argv.push_back(page_argument(i));
    argv.push_back(nullptr);
    start_platform(argc, argv.data());
}

} // namespace

// The platform names its threads; this C library has no such call, and a worker keeps no name.
extern "C" int pthread_setname_np(pthread_t, const char *)
{
    return 0;
}

const Backend backend_web = {"web", false, usable, open, draw, read_input, buttons, audio_start, no_screenshot, close};
const Backend backend_web_virtual = {"web-virtual", true, usable, open, draw, read_input, buttons, audio_start, no_screenshot, close};
