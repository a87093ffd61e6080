// earbench release 2.3: the tester as it stood before the sample select room, built as an object
// of its own. The module is this one translation unit: the subsystems shared with release 2.4, and
// the 2.3 forms of what changed (files ending in _2_3.inc), so that its names stay exactly its own.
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

#define RELEASE "2.3"       // in the banner and the log's title
#define ROOM_AT_START ROOM_HOME
#define LOG_GRADE_ROW 29    // where a save shows the grades it writes
#define REFERENCE_CELLS_FIXED 0  // column 0 is drawn from encoder 0's entries like any column
#define FAILED_LOG_REMOVED 0  // remove is no import of 2.3: the next save reuses a partial log

extern "C" {

#include "state.inc"
#include "cues_2_3.inc"
#include "text.inc"
#include "bank.inc"
#include "config.inc"
#include "layout.inc"
#include "draw_rule_2_3.inc"
#include "playback.inc"
#include "result_log.inc"
#include "controller.inc"
#include "controller_actions_2_3.inc"
#include "status_screen.inc"
#include "status_rows_2_3.inc"

// Start-up shows four draws below 4 before the first layout; they seed the generator.
static void show_start_draws(void)
{
    unsigned int a = rand_mt(4);
    unsigned int b = rand_mt(4);
    unsigned int c = rand_mt(4);
    unsigned int d = rand_mt(4);
    pspDebugScreenPrintf("random: %d %d %d %d\n", (int)a, (int)b, (int)c, (int)d);
}

#include "startup.inc"

} // extern "C"
