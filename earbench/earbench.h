// The tester's state and exported names: every global of the module that more than one part uses,
// each defined in state.inc. Those the module keeps local (static) cannot be declared apart from
// their definition in C++; state.inc defines them too: bank_never_open, the feed's hand-over words,
// log_saved, log_failure_shown and partial_log_number. The names are frozen: stored objects and
// the handheld's link use them.
#pragma once
#include <stdio.h>
#include <time.h>

#include "../format/folder_format.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { BANK_SLOTS = 310 };  // 10 per sound for 30 sounds, after 10 for the cue clips

// Values of room_select (release 2.3 has no sample select room).
enum { ROOM_SAMPLE_SELECT = -1, ROOM_HOME = 0, ROOM_TRAINING = 1, ROOM_TESTING = 2 };

// Non-negative values of now_testing: what plays; X and Y are the hidden pair.
enum { SEL_A = 0, SEL_B = 1, SEL_X = 2, SEL_Y = 3 };

// The bank slot of a sound's clip in one encoder; slots below 10 hold the cue clips.
static inline int bank_slot(int sound, int encoder)
{
    return (sound + 1) * 10 + encoder;
}

// Cue codes: a negative now_testing plays the cue clip in bank slot -2 - code. SND_COLLISION is
// release 2.4's alone; release 2.3 has five cues and sounds NG for a refused button.
extern const int SND_SILENCE, SND_OK, SND_NG, SND_PERARI, SND_PI, SND_KATAKATA, SND_COLLISION;

// A clip in the sample bank.
typedef struct RawClip {
    int frame_count;           // whole frames in the file; 0 until it was found
    char file_name[TEXT_SIZE]; // path relative to the program's folder
} RawClip;

// Test definition, from config.txt.
extern char testname[TEXT_SIZE];
extern char encoders_name[MAX_ENCODERS][TEXT_SIZE];  // encoder e's display name; 0 is the original
extern char encoders_exte[MAX_ENCODERS][TEXT_SIZE];  // encoder e's clip suffix: sound + suffix + ".raw"
extern int enc_num;                                  // encoders in use, the original included
extern char sounds[MAX_SOUNDS][TEXT_SIZE];
extern int sounds_num;
extern int abx_criteria;                             // the criteria line's first number, only shown
extern int abx_criteria_full;                        // testing-room trials that complete a candidate

// Sample bank.
extern RawClip RBANK[BANK_SLOTS];
extern RawClip *rbank[BANK_SLOTS];  // rbank[i] is &RBANK[i]; all access goes through it

// Navigation and playback selection.
extern int room_select;       // ROOM_*
extern int test_sample;       // the current sound
extern int test_candi;        // the current column; column c shows encoder test_align[c]
extern int now_testing;       // SEL_* (what plays) or a cue code
extern int is_stopping;       // paused: the switcher gives silence
extern int play_raw_index_x;  // 1 when X plays the candidate, 0 when the original
extern int play_raw_index_y;  // 1 when Y plays the candidate; always 1 - play_raw_index_x

// Layout and results, per encoder (test_align per column).
extern int test_align[MAX_ENCODERS];             // column -> encoder; test_align[0] is 0
extern int the_nonref_is[MAX_ENCODERS];          // hidden truth in the home room: 0 X, 1 Y carries it
extern int I_think_the_nonref_is[MAX_ENCODERS];  // the listener's pick by grading: 0 X, 1 Y
extern int tsp[MAX_ENCODERS];                    // the grade in tenths, 10 to 50 (1.0 to 5.0)
extern int tac[MAX_ENCODERS];                    // testing-room trials answered
extern int tcc[MAX_ENCODERS];                    // testing-room trials answered correctly
extern int test_abx_errata[MAX_ENCODERS][MAX_TRIALS];  // per trial 2 * pick + play_raw_index_y; -1 once logged
extern time_t test_abx_time[MAX_ENCODERS][MAX_TRIALS]; // per trial the time of the answer

// Training counts of the current column.
extern int test_correct_count;
extern int test_all_count;

// Stream slots of playback: fp[fpi] plays, fp[1 - fpi] is prepared by the switcher.
extern FILE *fp[2];
extern int fpi;  // the index of the slot that plays

// The generator behind rand_mt, seeded on its first draw.
extern struct SceKernelUtilsMt19937Context rand_mt_ctx;

// A line of the stream without its line end, cut to capacity - 2 characters.
void readline(char *dest, int capacity, FILE *stream);
// Registers a clip in the bank: its path and frame count; 1 (and a message) when it is not there.
int init_raw_common(RawClip *clip, const char *path);
// A uniform draw below bound (the release's draw rule); seeds the generator on the first call.
unsigned int rand_mt(unsigned int bound);
// Deals a fresh hidden-reference layout for the current sound: X/Y per candidate, column order, grades 5.0, no trials.
void init_abchr(void);
// Writes the current sound's result log, then deals a fresh layout.
void abchr_save_and_setup(void);
// L: changes the room (or deals afresh) and resets the training counts.
void abx_save_and_setup(void);
// The test controller: handles at most one newly pressed button.
void check_up_key(void);
// The stream switcher: opens what now_testing selects in the idle slot and makes it the playing one.
void renew_fp(void);
// The audio feed: fills a block of reqn frames from the playing stream, silence after its end.
void audioCallback(void *buf, unsigned int reqn, void *pdata);
// Starts the thread that registers the exit callback.
int setupCallbacks(void);
int callbackThread(unsigned int args, void *argp);
int exitCallback(int arg1, int arg2, void *common);

// Every variable of the module that lives for the run, exported or local to it (state.inc): X(name)
// for each, for what puts the module back to its first state (the fuzz targets). A test holds it to
// the module's objects. Not in it: the loader's record (module_info.inc), and the draw rule's
// warm-up count and the controller's record of held buttons, which live with their functions.
#define EARBENCH_STATE(X)                                                                               \
    X(testname) X(encoders_name) X(encoders_exte) X(enc_num) X(sounds) X(sounds_num) X(abx_criteria)       \
    X(abx_criteria_full) X(RBANK) X(rbank) X(room_select) X(test_sample) X(test_candi) X(now_testing)      \
    X(is_stopping) X(play_raw_index_x) X(play_raw_index_y) X(test_align) X(the_nonref_is)                 \
    X(I_think_the_nonref_is) X(tsp) X(tac) X(tcc) X(test_abx_errata) X(test_abx_time)                     \
    X(test_correct_count) X(test_all_count) X(fp) X(fpi) X(rand_mt_ctx) X(bank_never_open) X(feed_hazard)  \
    X(close_mailbox) X(slot_serial) X(last_serial) X(position_sequence) X(position_serial)                \
    X(position_bytes) X(log_saved) X(log_failure_shown) X(partial_log_number)

#ifdef EARBENCH_TESTABLE
// Only in the module built for tests, where they are not local.
// Byte offset of the stream in play, 0 when nothing plays (main thread).
long play_position(void);
// One frame of the status screen, drawn from the state as it stands.
void draw_status(void);
#endif

#ifdef __cplusplus
}
#endif
