// The tester's own lines of --help, linked beside the release 2.4 module.
extern "C" const char program_help[] =
    "This is release 2.4 of the tester. Release 2.3 (three rooms, no sample select room) is\n"
    "build/bin/earbench-2.3; tools/run.sh --release 2.3 [FOLDER] starts it.\n";

extern "C" const char program_version[] = "earbench 2.4";

// The legend of the window and the terminal: the keys, and the test's steps on the page F1 leads to.
// Lines of at most 68 characters; \1 to \4 are the square, triangle, cross and circle symbols.
extern "C" const char program_legend[] =
    "\1 A  play the original (A)         \2 B  play the candidate (B)\n"
    "\3 X  play X                        \4 Y  play Y\n"
    "Up/Down  grade the one playing    Left/Right  change column\n"
    "L  Ltrig: change room             R  Rtrig: answer \"this is B\"\n"
    "Enter  Start: pause; in column 0 of the sample select room, save\n"
    "Grades 10 to 50 are 1.0 to 5.0. A switch plays from the beginning.\n"
    "F1  how the test runs             Esc  quit\n";

extern "C" const char program_steps[] =
    "How the test runs                          F1 again hides this\n"
    "1 Sample select room: Up/Down choose the sound; L goes home.\n"
    "2 Home: Right to a candidate. X and Y play a hidden pair, one of\n"
    "  them the candidate: Up/Down grade the one playing (your pick).\n"
    "3 L: training room. Play X or Y, R answers \"this one is B\".\n"
    "  L: testing room, where the answers count; L again: home.\n"
    "4 Left to column 0, L to the sample select room; Enter saves.\n"
    "  Then Up/Down to the next sound, or Esc to quit.\n";

extern "C" const char program_legend_compact[] =
    "A/B play the original/candidate, X/Y the hidden pair; Up/Down grade the one playing "
    "(10-50 is 1.0-5.0); Left/Right column. Ltrig is the L key (change room), Rtrig the R key "
    "(answer), Start is Enter (pause; in column 0 of the sample select room, save). Esc asks "
    "to quit.\n";
