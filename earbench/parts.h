// The module's inside: what one part (an .inc file) defines and another uses, so that each part
// reads on its own: the state, the hand-over macros, the row constants and the functions. Only
// the module's translation unit includes it, once, and each part read on its own.
#pragma once

#ifndef RELEASE
#include "release_2_4.h"  // a shared part read on its own (an editor, the compile check) is read as 2.4's
#endif
#include "earbench.h"

#include <string.h>
#include <sys/stat.h>

// By their path from here, so that an editor reading a part on its own finds them.
#include "../platform/handheld/audio.h"
#include "../platform/handheld/ctrl.h"
#include "../platform/handheld/display.h"
#include "../platform/handheld/module.h"
#include "../platform/handheld/mt19937.h"
#include "../platform/handheld/screen.h"
#include "../platform/handheld/thread.h"

// What tests drive directly is local to the module except in the build made for tests.
#ifdef EARBENCH_TESTABLE
#define TESTABLE
#else
#define TESTABLE static
#endif

// The stream hand-over between the switcher and the feed (playback.inc): every shared word is
// loaded, stored and exchanged atomically, in one total order.
#define LOAD(p) __atomic_load_n((p), __ATOMIC_SEQ_CST)
#define STORE(p, v) __atomic_store_n((p), (v), __ATOMIC_SEQ_CST)
#define EXCHANGE(p, v) __atomic_exchange_n((p), (v), __ATOMIC_SEQ_CST)

// The column rows of the status screen (status_screen.inc): HEADER, GRADE (other rooms), Y and X
// (home) and BLANK (the row under the grades).
enum { ROW_HEADER, ROW_GRADE, ROW_Y, ROW_X, ROW_BLANK };

#ifdef __cplusplus
extern "C" {
#endif

// text.inc
static int text_length(const char *text);
static void append_text(char *dest, int size, const char *src, int limit);
static int put_text(char *dest, const char *src);

// bank.inc
static FILE *open_regular_file(const char *path, const char *mode);
static void register_cues(void);
static void register_sounds(void);

// config.inc
static void read_config(void);
static int test_playable(void);

// layout.inc
static void seed_once(int *remain);

// playback.inc
static long position_in_play(void);

// controller.inc, and the release's actions
static void random_deal(void);
static void layout_deal(void);
static void play(int selection);
static void save_log(void);
static void pause_or_resume(void);
static void take_answer(void);
static void grade(int up);
static void change_sound(int up);
static void move_column(int step);
static void refuse(void);
static void act(unsigned int button);

// status_screen.inc, and the release's rows
static void draw_column_row(int kind, const char *after);
TESTABLE void draw_status(void);

#ifdef __cplusplus
}
#endif

// The state, which every part reads: C++ declares a variable local to the module only where it
// defines it. (state.inc, read on its own, comes here first.)
#ifndef EARBENCH_STATE_INC
#include "state.inc"
#endif
