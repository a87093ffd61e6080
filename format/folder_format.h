// The tester's folder, as the tester reads and writes it and the tools make, check, serve and read
// it: limits, text sizes, file names, config.txt's section tags, the largest clip and the result
// log's title. Enumerators and macros only, no symbols: the tester's module includes it and keeps
// exactly its own names.
#pragma once

enum {
    MAX_ENCODERS = 10,  // encoders in config.txt, the original first
    MAX_SOUNDS = 30,
    MAX_TRIALS = 30,    // testing-room trials per candidate; a larger criteria count is cut to it
    TEXT_SIZE = 240,    // bytes of every text and clip path, the NUL included
    // config.txt is read in lines of at most TEXT_SIZE - 2 characters; what is longer goes on as
    // the next line. A line the reader takes whole with its "\n" has at most this many characters.
    CONFIG_LINE_MAX = TEXT_SIZE - 3,
};

#define CONFIG_FILE "config.txt"

// config.txt's sections, in their order. The reader takes a line as a section's tag when it
// begins with the part of the tag given as _READ.
#define SECTION_TESTNAME_READ "[testname"
#define SECTION_CRITERIA_READ "[criteria"
#define SECTION_ENCODERS_READ "[encoders"
#define SECTION_SOUNDS_READ "[sound"
#define SECTION_TESTNAME SECTION_TESTNAME_READ "]"
#define SECTION_CRITERIA SECTION_CRITERIA_READ "]"
#define SECTION_ENCODERS SECTION_ENCODERS_READ "]"
#define SECTION_SOUNDS SECTION_SOUNDS_READ "s]"

// A sound's clip in an encoder is sound name + encoder suffix + CLIP_EXTENSION: raw PCM, 44,100
// frames per second, two channels of signed 16-bit little-endian samples, 4 bytes a frame.
#define CLIP_EXTENSION ".raw"
enum {
    CLIP_NAME_MAX = TEXT_SIZE - (int)sizeof CLIP_EXTENSION,  // sound name + suffix, the path's NUL left
    CLIP_BYTES_MAX = 0x7fffffff,  // a longer clip is never opened: the feed counts its bytes in 31 bits
};

// The cue clips, in the order of their bank slots; release 2.3 reads the first five.
#define CUE_FOLDER "syssound/"
#define CUE_FILE_OK CUE_FOLDER "ok.raw"                // a right answer
#define CUE_FILE_NG CUE_FOLDER "ng.raw"                // a wrong answer
#define CUE_FILE_PERARI CUE_FOLDER "perari.raw"        // a room or the sound changes
#define CUE_FILE_PI CUE_FOLDER "pi.raw"                // a candidate's testing trials are complete
#define CUE_FILE_KATAKATA CUE_FOLDER "katakata.raw"    // a result log is saved
#define CUE_FILE_COLLISION CUE_FOLDER "collision.raw"  // a refused button (release 2.4)
#define CUE_FILES_2_3 CUE_FILE_OK, CUE_FILE_NG, CUE_FILE_PERARI, CUE_FILE_PI, CUE_FILE_KATAKATA
#define CUE_FILES_2_4 CUE_FILES_2_3, CUE_FILE_COLLISION

// The result log: TESTNAME_SOUND_logN.txt, its first line LOG_TITLE and the release ("2.4").
#define LOG_NAME_TAIL "_log%d.txt"
#define LOG_TITLE "earbench v"
