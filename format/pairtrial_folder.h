// The trainer's folder, as pairtrial reads it and the tools make and serve it: three cue clips and
// four sounds in four versions each. Macros only, like folder_format.h: pairtrial's module
// includes it too.
#pragma once

#define PAIRTRIAL_CUE_OK "ok.raw"              // a right answer
#define PAIRTRIAL_CUE_NG "ng.raw"              // a wrong answer
#define PAIRTRIAL_CUE_FINISHED "finished.raw"  // a block of answers is complete
#define PAIRTRIAL_CUE_FILES PAIRTRIAL_CUE_OK, PAIRTRIAL_CUE_NG, PAIRTRIAL_CUE_FINISHED

// A sound's clip in a version is piece + version suffix + PAIRTRIAL_CLIP_EXTENSION; the first
// version is the original, the other three the candidates.
#define PAIRTRIAL_PIECES "10xh", "11ff", "12at", "13by"
#define PAIRTRIAL_VERSIONS "_", "_v23", "_cbrn192k", "_go192k"
#define PAIRTRIAL_CLIP_EXTENSION ".32b.wav.raw"
