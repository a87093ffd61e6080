// The trainer's legend for the window and the terminal, linked beside its module: the keys, and the
// steps on the page F1 leads to. Lines of at most 68 characters; \1 to \4 are the square,
// triangle, cross and circle symbols.
extern "C" const char program_legend[] =
    "\1 A  play the original (A)         \2 B  play the candidate (B)\n"
    "\3 X  play X                        \4 Y  play Y\n"
    "R  answer \"this one is B\"         L  next sound and candidate\n"
    "Enter  pause or go on\n"
    "F1  how the trainer runs          Esc  quit\n";

extern "C" const char program_steps[] =
    "How the trainer runs                       F1 again hides this\n"
    "A and B play the original and the candidate; X and Y a hidden\n"
    "pair, one of them the candidate. Play X or Y and press R if it is\n"
    "B: a cue says right or wrong. R while A or B plays clears the block.\n"
    "Twenty answers make a block: the table counts right/all for each\n"
    "sound and candidate, and the next candidate follows. L skips to it.\n";

extern "C" const char program_legend_compact[] =
    "A/B play the original/candidate, X/Y the hidden pair; R answers \"this one is B\"; L "
    "next sound and candidate; Enter pauses. Esc asks to quit.\n";
