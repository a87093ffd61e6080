// earbench release 2.4: an ABC/HR listening test with a hidden reference, ABX training and testing
// rooms. The module is this one translation unit: the subsystems shared with release 2.3, and the
// 2.4 forms of what changed (release_2_4.h and the files ending in _2_4.inc), so that its names
// stay exactly its own.
#include "module_info.inc"
#include "release_2_4.h"
#include "parts.h"  // and the state, state.inc

extern "C" {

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
#include "startup.inc"

} // extern "C"
