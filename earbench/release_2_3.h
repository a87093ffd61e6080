// Release 2.3: every setting in which it differs from release 2.4. Its code of its own is in
// draw_rule_2_3.inc (the remainder of one output, the warm-up count a global),
// controller_actions_2_3.inc (three rooms; column 0 changes the sound and saves) and
// status_rows_2_3.inc (short labels, the playback state in numbers).
#pragma once
#include "earbench.h"

#define RELEASE "2.3"             // in the banner and the log's title
#define ROOM_AT_START ROOM_HOME
#define LOG_GRADE_ROW 29          // where a save shows the grades it writes
#define REFERENCE_CELLS_FIXED 0   // column 0 is drawn from encoder 0's entries like any column
#define START_DRAWS_SHOWN 1       // start-up shows four draws, which seed the generator
#define FAILED_LOG_REMOVED 0      // remove is no import of 2.3: the next save reuses a partial log

// Cue table: five cue clips in slots 0 to 4, slot 5 stays empty; a refused button sounds NG, as a
// wrong answer does.
const int SND_SILENCE = -1, SND_OK = -2, SND_NG = -3, SND_PERARI = -4, SND_PI = -5, SND_KATAKATA = -6;

// The cue that answers a button the present state refuses.
static const int SND_REFUSED = SND_NG;

enum { CUE_COUNT = 5 };
static const char *const cue_files[CUE_COUNT] = {CUE_FILES_2_3};
