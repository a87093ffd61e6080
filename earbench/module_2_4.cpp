// earbench release 2.4: an ABC/HR listening test with a hidden reference, ABX training and testing
// rooms. The module is this one translation unit: the subsystems shared with release 2.3, and the
// 2.4 forms of what changed (files ending in _2_4.inc), so that its names stay exactly its own.
#include "earbench.h"

#include <string.h>
#include <sys/stat.h>

#include "audio.h"
#include "ctrl.h"
#include "display.h"
#include "module.h"
#include "mt19937.h"
#include "screen.h"
#include "thread.h"

#define RELEASE "2.4"       // in the banner and the log's title
#define ROOM_AT_START ROOM_SAMPLE_SELECT
#define LOG_GRADE_ROW 28    // where a save shows the grades it writes
#define REFERENCE_CELLS_FIXED 1  // column 0 shows " ref " and fixed grades on the status screen
#define FAILED_LOG_REMOVED 1  // a save cut short by a full medium removes its partial log

extern "C" {

#include "state.inc"
#include "cues_2_4.inc"
#include "text.inc"
#include "bank.inc"
#include "config.inc"
#include "layout.inc"
#include "draw_rule_2_4.inc"
#include "playback.inc"
#include "result_log.inc"
#include "controller.inc"
#include "controller_actions_2_4.inc"
#include "status_screen.inc"
#include "status_rows_2_4.inc"

// Start-up shows no draws of its own: the first draws are the start-up layout's.
static void show_start_draws(void)
{
}

#include "startup.inc"

} // extern "C"
