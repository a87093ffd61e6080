// The tester's own lines of --help, linked beside the release 2.4 module.
#include "keys.h"

extern "C" const char program_help[] =
    "This is release 2.4 of the tester. Release 2.3 (three rooms, no sample select room) is\n"
    "build/bin/earbench-2.3; tools/run.sh --release 2.3 [FOLDER] starts it.\n";

extern "C" const char program_version[] = "earbench 2.4";

// The legend of the window and the terminal: the keys, and the test's steps on the page F1 leads to.
// Lines of at most 68 characters, each key named through the key table (keys.h); \1 to \4 are the square, triangle, cross and circle symbols.
extern "C" const char program_legend[] =
    "\1 " KEY_A "  play the original (A)         \2 " KEY_B "  play the candidate (B)\n"
    "\3 " KEY_X "  play X                        \4 " KEY_Y "  play Y\n"
    KEY_UP "/" KEY_DOWN "  grade the one playing    " KEY_LEFT "/" KEY_RIGHT "  change column\n"
    KEY_L "  Ltrig: change room             " KEY_R "  Rtrig: answer \"this is B\"\n"
    KEY_ENTER "  Start: pause; in column 0 of the sample select room, save\n"
    "Grades 10 to 50 are 1.0 to 5.0. A switch plays from the beginning.\n"
    KEY_F1 "  how the test runs             " KEY_ESC "  quit\n";

extern "C" const char program_steps[] =
    "How the test runs                          " KEY_F1 " again hides this\n"
    "1 Sample select room: " KEY_UP "/" KEY_DOWN " choose the sound; " KEY_L " goes home.\n"
    "2 Home: " KEY_RIGHT " to a candidate. " KEY_X " and " KEY_Y " play a hidden pair, one of\n"
    "  them the candidate: " KEY_UP "/" KEY_DOWN " grade the one playing (your pick).\n"
    "3 " KEY_L ": training room. Play " KEY_X " or " KEY_Y ", " KEY_R " answers \"this one is B\".\n"
    "  " KEY_L ": testing room, where the answers count; " KEY_L " again: home.\n"
    "4 " KEY_LEFT " to column 0, " KEY_L " to the sample select room; " KEY_ENTER " saves.\n"
    "  Then " KEY_UP "/" KEY_DOWN " to the next sound, or " KEY_ESC " to quit.\n";

extern "C" const char program_legend_compact[] =
    "A/B play the original/candidate, X/Y the hidden pair; Up/Down grade the one playing "
    "(10-50 is 1.0-5.0); Left/Right column. Ltrig is the L key (change room), Rtrig the R key "
    "(answer), Start is Enter (pause; in column 0 of the sample select room, save). Esc asks "
    "to quit.\n";
