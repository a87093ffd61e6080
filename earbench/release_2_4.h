// Release 2.4: every setting in which it differs from release 2.3. Its code of its own is in
// draw_rule_2_4.inc (a bound met by masking and rejecting), controller_actions_2_4.inc
// (the sample select room, L and R held while paused) and status_rows_2_4.inc (labels, hint line).
#pragma once
#include "earbench.h"

#define RELEASE "2.4"             // in the banner and the log's title
#define ROOM_AT_START ROOM_SAMPLE_SELECT
#define LOG_GRADE_ROW 28          // where a save shows the grades it writes
#define REFERENCE_CELLS_FIXED 1   // column 0 shows " ref " and fixed grades on the status screen
#define START_DRAWS_SHOWN 0       // start-up shows no draws of its own
#define FAILED_LOG_REMOVED 1      // a save cut short by a full medium removes its partial log

// Cue table: six cue clips, the last one the collision cue for a refused button.
const int SND_SILENCE = -1, SND_OK = -2, SND_NG = -3, SND_PERARI = -4, SND_PI = -5, SND_KATAKATA = -6,
          SND_COLLISION = -7;

// The cue that answers a button the present state refuses.
static const int SND_REFUSED = SND_COLLISION;

enum { CUE_COUNT = 6 };
static const char *const cue_files[CUE_COUNT] = {CUE_FILES_2_4};
