// The trainer's legend for the window and the terminal, linked beside its module: the keys, and the
// steps on the page F1 leads to. Lines of at most 68 characters, each key named through the key
// table (keys.h); \1 to \4 are the square, triangle, cross and circle symbols.
#include "keys.h"

extern "C" const char program_legend[] =
    "\1 " KEY_A "  play the original (A)         \2 " KEY_B "  play the candidate (B)\n"
    "\3 " KEY_X "  play X                        \4 " KEY_Y "  play Y\n"
    KEY_R "  answer \"this one is B\"         " KEY_L "  next sound and candidate\n"
    KEY_ENTER "  pause or go on\n"
    KEY_F1 "  how the trainer runs          " KEY_ESC "  quit\n";

extern "C" const char program_steps[] =
    "How the trainer runs                       " KEY_F1 " again hides this\n"
    KEY_A " and " KEY_B " play the original and the candidate; " KEY_X " and " KEY_Y " a hidden\n"
    "pair, one of them the candidate. Play " KEY_X " or " KEY_Y " and press " KEY_R " if it is\n"
    "B: a cue says right or wrong. " KEY_R " while " KEY_A " or " KEY_B " plays clears the block.\n"
    "Twenty answers make a block: the table counts right/all for each\n"
    "sound and candidate, and the next candidate follows. " KEY_L " skips to it.\n";

extern "C" const char program_legend_compact[] =
    "A/B play the original/candidate, X/Y the hidden pair; R answers \"this one is B\"; L "
    "next sound and candidate; Enter pauses. Esc asks to quit.\n";
