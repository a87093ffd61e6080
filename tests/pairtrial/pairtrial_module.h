// The pairtrial module's own functions and globals, for tests that link the module itself.
#pragma once
#include <stdio.h>

extern "C" {

typedef struct RawClip {
    double frame_count;
    char file_name[504];
} RawClip;

extern RawClip RBANK[44];
extern RawClip *rbank[44];

extern FILE *fp[2];
extern int fpi;
extern int play_raw_index[2];
extern int play_raw_point[2];
extern FILE *deferred_close;

extern int now_testing;
extern int test_sample;
extern int test_candi;
extern int play_raw_index_x;
extern int play_raw_index_y;
extern int is_stopping;

int init_raw_common(RawClip *record, const char *name);
void renew_fp(void);
void audioCallback(void *buf, unsigned int reqn, void *pdata);
void check_up_key(void);
}
