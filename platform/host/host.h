// What the pieces of the host platform share among themselves. The programs never include this.
#pragma once
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

struct Backend;
extern const Backend backend_headless;

enum { SCREEN_COLS = 68, SCREEN_ROWS = 34 };
enum { AUDIO_CHANNELS = 4, AUDIO_BLOCK_FRAMES = 1024, AUDIO_RATE = 44100 };

struct HostOptions {
    const Backend *backend = &backend_headless;  // chosen at start-up; headless where none ran
    std::string program = "program";   // the program's name, for messages
    std::string buttons_path;          // button script, empty for none
    std::string screen_path;           // absolute; empty when no screen dump is asked for
    std::string audio_path;            // absolute; empty when no audio file is asked for
    std::string screenshot_path;       // absolute or "-"; empty when no screenshot is asked for (sdl only)
    std::string folder = ".";
    long long frames = -1;             // passes before the exit request; -1 for no limit
    bool clock_given = false;
    long long clock = 0;               // wall clock at start, seconds since 1970
    int device_frames = 256;           // the sound device's buffer: the shorter, the sooner a switch is heard
};
extern HostOptions host_options;

// The pass of the main loop now running: the number of vertical blank waits returned, less one.
// Before the first wait it is 0, so start-up runs at virtual time 0. Passes are counted in 64 bits
// on every build, so that a long run's schedule is the same where long has 32.
extern std::atomic<long long> host_pass;
extern std::atomic<long long> host_passes_begun;  // vertical blank waits returned so far

// Button script: the buttons held from a frame on, until the next entry.
struct ScriptEntry {
    long frame;
    unsigned buttons;
};
enum { SCRIPT_LINE_MAX = 4096 };  // bytes in a line, without its line end
bool script_parse(const std::string &text, std::vector<ScriptEntry> &out, std::string &error);  // error is "LINE: why"
bool script_read(FILE *in, std::vector<ScriptEntry> &out, std::string &error);  // the same, read as a stream
unsigned script_buttons_at(const std::vector<ScriptEntry> &script, long long frame);  // 0 before the first entry
extern std::vector<ScriptEntry> host_script;

// Text screen.
void screen_snapshot(char cells[SCREEN_ROWS][SCREEN_COLS]);  // the cells as written, blanks elsewhere
bool screen_write_file(const char *path);                    // 34 lines of 68 bytes and "\n"

// Time. Virtual in the headless backend: pass n runs at n/60 s, channel block b is due b × 1024/44100 s
// after its fill function was set.
bool host_virtual_time(void);           // is time counted in passes rather than read from a clock
long long virtual_last_block(long long passes);  // the last block due that many passes in: passes × 1470 / 2048

// Clock behind time().
void clock_start(void);                 // fix the wall clock at start and the start of real time
long long clock_now_seconds(void);      // wall clock: the start value plus the whole seconds elapsed
long long clock_elapsed_us(void);       // virtual (headless) or real microseconds since start
long long clock_last_second(void);      // the latest wall clock: the end of 9999 (UTC), or of a 32-bit time_t
std::string clock_utc_text(long long seconds);  // "YYYY-MM-DD hh:mm:ss UTC"
bool clock_ends_run(long long pass);    // the pass would run past the clock's last second: the run ends (said on stderr)

// Audio.
void audio_advance_to_pass(long long pass);  // virtual time: run every fill due before the pass and record it
void audio_mix_pull(short *out, int frames);  // real time: the device takes the next frames of the mix
void audio_fill_frames(int frames);  // real time: frames each fill gives (1024 by default), set before the device pulls
long audio_underruns(void);             // real time: blocks the device played as silence, not filled in time
bool audio_record_open(const char *path);  // record the output to a raw clip file from the first block on
bool audio_finish(void);                // stop recording and close the audio file; false (errno set) if a write failed
// Virtual time: where each output block goes as it is mixed, besides the audio file, for a backend
// that plays it (the web page's worklet); none by default.
extern void (*host_virtual_output)(const short *samples, int frames);

// Interactive backends: pacing, the keys and the sound device.
void pace_next_frame(void);        // sleep to the next 1/60 s tick
void input_down(unsigned button);  // a key went down
void input_repeat(unsigned button);  // a held direction key repeats: a press unless one is waiting
void input_up(unsigned button);    // a key went up
void input_tap(unsigned button);   // a terminal's key press: held a few passes, as no release comes
unsigned input_next_word(void);    // the button word of the pass about to run: at most one press new
// Escape and closing the window ask first (true); any other key (false) answers the question. True
// when the prompt took the key, which is then no button; a quit key with the prompt shown quits.
bool quit_prompt_key(bool quit_key);
bool quit_prompt_shown(void);
extern const char quit_prompt_text[];
bool sound_device_open(void);      // start the default sound device pulling audio_mix_pull
void sound_device_close(void);

// Moments on the way from a key to the sound device, for the latency benchmark; none by default.
// TRACE_INPUT: the backend read its input (frames holds the button word); TRACE_FILL: a feeder
// filled a block; TRACE_DEVICE: the sound device took frames of the mix.
enum HostTracePoint { TRACE_INPUT, TRACE_FILL, TRACE_DEVICE };
extern void (*host_trace)(HostTracePoint point, const short *samples, int frames);

// Start-up: the command line, the folder, the button script and the backend, before the program's
// main; a bad one ends the process with a message (status 2).
void start_platform(int argc, char **argv);

// Exit.
void host_request_exit(void);           // the system menu's quit; safe in a signal handler
void host_request_exit_at_once(void);   // Ctrl-C and the signals: the files do not wait for a whole frame
bool host_exit_requested(void);         // a quit was asked for and not yet handled by an exit callback
bool thread_exit_callback_registered(void);
void thread_raise_main(void);  // the main loop above other programs where allowed, else one line on standard error
[[noreturn]] void host_finish(int status);  // write the screen and audio files, restore the backend, end
// From a thread other than the main loop's: wait (100 ms at most) until the main loop stops at its
// vertical blank, so that the screen is a whole frame.
void display_stop_main_loop(void);
void host_finish_with_failure(void);    // the run could not do all it was asked: it will end with status 1
