// pairtrial's records and globals: the fixed clip bank, the playback handles the audio thread
// shares, and the trial state. The module defines them; its tests include this header.
#pragma once
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { BANK_SLOTS = 44, SOUNDS = 4, VERSIONS = 4, CANDIDATES = 3, BLOCK_ANSWERS = 20 };

typedef struct RawClip {
    double frame_count;
    char file_name[504];
} RawClip;

extern RawClip RBANK[BANK_SLOTS];
extern RawClip *rbank[BANK_SLOTS];

// Playback handles, shared with the audio thread.
extern FILE *fp[2];
extern int fpi;
extern int play_raw_index[2];
extern int play_raw_point[2];
extern FILE *feed_hazard;
extern FILE *deferred_close;
extern unsigned int point_resets[2];

// Trial state, main thread only.
extern int now_testing;
extern int test_sample;
extern int test_candi;
extern int play_raw_index_x;
extern int play_raw_index_y;
extern int is_stopping;
extern int test_correct_count;
extern int test_all_count;
extern int test_correct_count_total;
extern int test_all_count_total;
extern int tcc[SOUNDS][CANDIDATES];
extern int tac[SOUNDS][CANDIDATES];

int init_raw_common(RawClip *record, const char *name);
void renew_fp(void);
void audioCallback(void *buf, unsigned int reqn, void *pdata);
void check_up_key(void);

#ifdef __cplusplus
}
#endif
