// What the keys do in each program, for the sdl window's legend.
#include "legend.h"

#include <cstring>

namespace {

// Two columns of 34 characters; \1 to \4 are the square, triangle, cross and circle symbols.
const char *const tester[LEGEND_LINES] = {
    "\1 A  play the original (A)         \2 B  play the candidate (B)",
    "\3 X  play X                        \4 Y  play Y",
    "L  change room                    R  answer: this one is B",
    "Up/Down  grade                    Left/Right  change column",
    "Enter  pause; in the reference column, save the log",
    "F1  hide this legend              Esc  quit",
};

const char *const trainer[LEGEND_LINES] = {
    "\1 A  play the original (A)         \2 B  play the candidate (B)",
    "\3 X  play X                        \4 Y  play Y",
    "L  next sound and candidate       R  answer: this one is B",
    "Enter  pause or go on",
    "",
    "F1  hide this legend              Esc  quit",
};

const char *const keys_only[LEGEND_LINES] = {
    "\1 A  Square                        \2 B  Triangle",
    "\3 X  Cross                         \4 Y  Circle",
    "L  L trigger                      R  R trigger",
    "Arrows  directions                Enter  Start   Backspace  Select",
    "",
    "F1  hide this legend              Esc  quit",
};

} // namespace

const char *const *legend_lines(const char *program)
{
    if (strncmp(program, "earbench", 8) == 0)
        return tester;
    if (strncmp(program, "pairtrial", 9) == 0)
        return trainer;
    return keys_only;
}
