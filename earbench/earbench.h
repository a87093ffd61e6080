// The tester's state: every global that more than one part of the tester uses.
#pragma once
#include <stdio.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { MAX_ENCODERS = 10, MAX_SOUNDS = 30, TEXT_SIZE = 240, MAX_TRIALS = 30, BANK_SLOTS = 310 };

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
extern char encoders_name[MAX_ENCODERS][TEXT_SIZE];
extern char encoders_exte[MAX_ENCODERS][TEXT_SIZE];
extern int enc_num;
extern char sounds[MAX_SOUNDS][TEXT_SIZE];
extern int sounds_num;
extern int abx_criteria;
extern int abx_criteria_full;

// Sample bank.
extern RawClip RBANK[BANK_SLOTS];
extern RawClip *rbank[BANK_SLOTS];

// Navigation and playback selection.
extern int room_select;
extern int test_sample;
extern int test_candi;
extern int now_testing;
extern int is_stopping;
extern int play_raw_index_x;
extern int play_raw_index_y;

// Layout and results, per encoder.
extern int test_align[MAX_ENCODERS];
extern int the_nonref_is[MAX_ENCODERS];
extern int I_think_the_nonref_is[MAX_ENCODERS];
extern int tsp[MAX_ENCODERS];
extern int tac[MAX_ENCODERS];
extern int tcc[MAX_ENCODERS];
extern int test_abx_errata[MAX_ENCODERS][MAX_TRIALS];
extern time_t test_abx_time[MAX_ENCODERS][MAX_TRIALS];

// Training counts of the current column.
extern int test_correct_count;
extern int test_all_count;

// Stream slots of playback: fp[fpi] plays, fp[1 - fpi] is prepared by the switcher.
extern FILE *fp[2];
extern int fpi;

void readline(char *dest, int capacity, FILE *stream);
int init_raw_common(RawClip *clip, const char *path);
unsigned int rand_mt(unsigned int bound);
void init_abchr(void);
void abchr_save_and_setup(void);
void abx_save_and_setup(void);
void check_up_key(void);
void renew_fp(void);
void audioCallback(void *buf, unsigned int reqn, void *pdata);
int setupCallbacks(void);
int callbackThread(unsigned int args, void *argp);
int exitCallback(int arg1, int arg2, void *common);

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
