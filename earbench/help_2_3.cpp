// The tester's own lines of --help, linked beside the release 2.3 module.
extern "C" const char program_help[] =
    "This is release 2.3 of the tester: home, training and testing rooms; in column 0 of\n"
    "every room Up and Down change the sound and Start saves the log. Start it with\n"
    "tools/run.sh --release 2.3 [FOLDER]; build/bin/earbench is release 2.4.\n";

extern "C" const char program_version[] = "earbench 2.3";

// The legend of the window and the terminal: the keys, and the test's steps on the page F1 leads to.
// Lines of at most 68 characters; \1 to \4 are the square, triangle, cross and circle symbols.
extern "C" const char program_legend[] =
    "\1 A  play the original (A)         \2 B  play the candidate (B)\n"
    "\3 X  play X                        \4 Y  play Y\n"
    "Up/Down  grade; column 0: sound   Left/Right  change column\n"
    "L  change room                    R  answer \"this one is B\"\n"
    "Enter  pause; in column 0, save the log\n"
    "Grades 10 to 50 are 1.0 to 5.0. A switch plays from the beginning.\n"
    "F1  how the test runs             Esc  quit\n";

extern "C" const char program_steps[] =
    "How the test runs (release 2.3)            F1 again hides this\n"
    "1 Home, column 0: Up/Down choose the sound.\n"
    "2 Right to a candidate. X and Y play a hidden pair, one of them\n"
    "  the candidate: Up/Down grade the one playing (your pick).\n"
    "3 L: training room. Play X or Y, R answers \"this one is B\".\n"
    "  L: testing room, where the answers count; L again: home.\n"
    "4 Left to column 0, where Enter saves the log, in any room.\n"
    "  Then Up/Down to the next sound, or Esc to quit.\n";

extern "C" const char program_legend_compact[] =
    "A/B play the original/candidate, X/Y the hidden pair; Up/Down grade the one playing "
    "(10-50 is 1.0-5.0), in column 0 change the sound; Left/Right column; L changes room, R "
    "answers, Enter pauses (in column 0 saves). Esc asks to quit.\n";
