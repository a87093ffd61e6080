// earbench: an ABC/HR listening test with a hidden reference, ABX training and testing rooms.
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

extern "C" {

// Declared here rather than through stdlib.h, whose inline form would call strtol instead.
int atoi(const char *text);

extern const SceModuleInfo module_info;
const SceModuleInfo module_info = {0, {1, 1}, "EARBENCH", 0, 0, 0, 0, 0};
unsigned int sce_newlib_attribute = 0x80004000;

// Each cue code c plays bank slot -2 - c: SND_OK (-2) plays slot 0 and SND_COLLISION (-7) plays
// slot 5, the six cue_files in order; SND_SILENCE (-1) gives slot -1, which opens nothing.
const int SND_SILENCE = -1, SND_OK = -2, SND_NG = -3, SND_PERARI = -4, SND_PI = -5, SND_KATAKATA = -6,
          SND_COLLISION = -7;

char testname[TEXT_SIZE];
char encoders_name[MAX_ENCODERS][TEXT_SIZE];
char encoders_exte[MAX_ENCODERS][TEXT_SIZE];
int enc_num = 2;
char sounds[MAX_SOUNDS][TEXT_SIZE];
int sounds_num = 1;
// These two keep their values when the criteria line has no slash in place; read_config always
// overwrites enc_num and sounds_num with the counts it read.
int abx_criteria = 9;
int abx_criteria_full = 10;

RawClip RBANK[BANK_SLOTS];
RawClip *rbank[BANK_SLOTS];

// The run starts in the sample select room with silence selected.
int room_select = -1;
int test_sample;
int test_candi;
int now_testing = -1;
int is_stopping;
int play_raw_index_x;
// Starts as 1 so that y equals 1 - x with x at 0, as every deal keeps it.
int play_raw_index_y = 1;

int test_align[MAX_ENCODERS];
int the_nonref_is[MAX_ENCODERS];
int I_think_the_nonref_is[MAX_ENCODERS];
int tsp[MAX_ENCODERS];
int tac[MAX_ENCODERS];
int tcc[MAX_ENCODERS];
// Each trial is stored as 2 * pick + play_raw_index_y: picking Y (1) when X carried the candidate
// (y 0) stores 2.
int test_abx_errata[MAX_ENCODERS][MAX_TRIALS];
time_t test_abx_time[MAX_ENCODERS][MAX_TRIALS];

int test_correct_count;
int test_all_count;

FILE *fp[2];
int fpi;

SceKernelUtilsMt19937Context rand_mt_ctx;

// ---- Small text helpers ----

static int text_length(const char *text)
{
    int n = 0;
    while (text[n])
        n++;
    return n;
}

// Appends at most limit characters of src to dest, which holds size bytes; always terminates.
static void append_text(char *dest, int size, const char *src, int limit)
{
    int at = text_length(dest);
    for (int i = 0; src[i] && i < limit && at < size - 1; i++)
        dest[at++] = src[i];
    dest[at] = 0;
}

// Copies src to dest and returns its length: the pieces of a screen row.
static int put_text(char *dest, const char *src)
{
    int n = 0;
    for (; src[n]; n++)
        dest[n] = src[n];
    dest[n] = 0;
    return n;
}

// ---- Stream slots shared with the feed ----
//
// Whoever takes a stream out of a slot with an atomic exchange or compare-exchange owns it. The
// feed names the stream it reads in feed_hazard and then checks that its slot still holds it; a
// stream taken out while the feed names it goes to close_mailbox, and the feed closes it once its
// call no longer reads it. The feed publishes the bytes read per slot together with the serial
// that the switcher gave the stream, so the position is never asked of a stream that may close.

#define LOAD(p) __atomic_load_n((p), __ATOMIC_SEQ_CST)
#define STORE(p, v) __atomic_store_n((p), (v), __ATOMIC_SEQ_CST)
#define EXCHANGE(p, v) __atomic_exchange_n((p), (v), __ATOMIC_SEQ_CST)

static FILE *feed_hazard;                   // the stream the feed is reading, or 0
static FILE *close_mailbox;                 // a stream taken out of a slot while the feed read it
static unsigned int slot_serial[2];         // serial of the stream the switcher put in each slot
// Serial 3 with 8000 bytes read is 3 << 32 | 8000; readers compare the high half with slot_serial,
// so a count left by an earlier stream in the slot reads as 0.
static unsigned long long slot_position[2]; // serial << 32 | bytes the feed read from it
static unsigned int last_serial;            // main thread only

// Set by init_raw_common and checked by renew_fp, so a cut path is never opened as though it were
// the clip's.
static unsigned char bank_path_cut[BANK_SLOTS];  // 1 where a clip path did not fit its record

// Closes a stream taken out of its slot, or leaves it to the feed while the feed reads it. A stream
// that was already waiting comes back and is handled the same way; the feed reads one stream at a
// time, so at most one of the two can be in use and the loop ends.
static void retire_stream(FILE *old)
{
    // If the feed does not name old, nothing reads it and it closes here. Otherwise old is parked
    // in the mailbox, and whatever was parked there comes back. The feed names only one stream, so
    // the returned one closes on the next pass.
    while (old) {
        if (LOAD(&feed_hazard) != old) {
            fclose(old);
            return;
        }
        old = EXCHANGE(&close_mailbox, old);
    }
}

// ---- Sample bank ----

int init_raw_common(RawClip *clip, const char *path)
{
    // init_raw_common gets only the record, so it finds the record's slot by comparing pointers in
    // rbank to mark the cut path. frame_count stays as it was on every failure.
    if (text_length(path) >= TEXT_SIZE) {
        // The path does not fit its record: keep what fits and never open it.
        strncpy(clip->file_name, path, TEXT_SIZE - 1);
        clip->file_name[TEXT_SIZE - 1] = 0;
        for (int i = 0; i < BANK_SLOTS; i++)
            if (rbank[i] == clip)
                bank_path_cut[i] = 1;
        pspDebugScreenPrintf("File %s not found.\n", path);
        return 1;
    }
    strcpy(clip->file_name, path);
    FILE *f = fopen(clip->file_name, "rb");
    if (!f) {
        pspDebugScreenPrintf("File %s not found.\n", clip->file_name);
        return 1;
    }
    fseek(f, 0, SEEK_END);
    // Frames are 4 bytes: a 1000-byte file gives 250 frames, and a trailing partial frame is
    // dropped.
    clip->frame_count = (int)(ftell(f) >> 2);
    fclose(f);
    return 0;
}

static const char *const cue_files[6] = {
    "syssound/ok.raw", "syssound/ng.raw",       "syssound/perari.raw",
    "syssound/pi.raw", "syssound/katakata.raw", "syssound/collision.raw",
};

static void register_cues(void)
{
    // Fills slots 0 to 5; slots 6 to 9 stay empty.
    for (int i = 0; i < 6; i++)
        init_raw_common(rbank[i], cue_files[i]);
}

static void register_sounds(void)
{
    // Each of the two names is cut to TEXT_SIZE characters, so the name, the suffix and ".raw"
    // always fit together.
    char path[2 * TEXT_SIZE + 8];  // room for any sound name and suffix, so a long one is reported whole
    for (int s = 0; s < sounds_num; s++) {
        for (int k = 0; k < enc_num; k++) {
            memset(path, 0, sizeof path);
            append_text(path, sizeof path, sounds[s], TEXT_SIZE);
            append_text(path, sizeof path, encoders_exte[k], TEXT_SIZE);
            append_text(path, sizeof path, ".raw", 4);
            // Sound "song" with suffix "_a" becomes "song_a.raw"; sound 0 and encoder 1 go to slot
            // (0 + 1) * 10 + 1 = 11.
            init_raw_common(rbank[(s + 1) * 10 + k], path);
        }
    }
}

// ---- Test configuration file ----

// One line of the stream without its line end; returns 0 at the end of the file (or with no stream).
static int read_text_line(char *dest, int capacity, FILE *stream)
{
    // fgets is given capacity - 1, so room is left for the terminator and a one-byte buffer just
    // gets emptied. With capacity 8 a line keeps at most 6 characters, and the rest of the line is
    // returned by the next call.
    if (capacity < 2) {
        if (capacity > 0)
            dest[0] = 0;
        return 0;
    }
    // With no stream every read gives an empty line and 0, so a missing config.txt reads as an
    // empty file.
    if (!stream || !fgets(dest, capacity - 1, stream)) {
        dest[0] = 0;
        return 0;
    }
    // The CR is cut first, so "abc\r\n" ends as "abc", and a lone LF is cut too.
    char *end = strchr(dest, '\r');
    if (end)
        *end = 0;
    end = strchr(dest, '\n');
    if (end)
        *end = 0;
    return 1;
}

void readline(char *dest, int capacity, FILE *stream)
{
    read_text_line(dest, capacity, stream);
}

// For "9/10" the slash sits at 1, giving abx_criteria 9 and abx_criteria_full 10. When there is no
// slash, or it comes first, or it has more than 8 characters before it, both values are kept. At
// most 9 characters after the slash are read.
static void read_criteria(const char *line)
{
    char number[16];
    const char *slash = strchr(line, '/');
    int before = slash ? (int)(slash - line) : 0;
    if (before < 1 || before > 8) {
        pspDebugScreenPrintf(" xx/yy was not found. %s \n", line);
        return;
    }
    memset(number, 0, sizeof number);
    append_text(number, sizeof number, line, before);
    abx_criteria = atoi(number);
    memset(number, 0, sizeof number);
    append_text(number, sizeof number, slash + 1, 9);
    abx_criteria_full = atoi(number);
    // Capped so that the per-trial arrays indexed by tac stay in range.
    if (abx_criteria_full > MAX_TRIALS)
        abx_criteria_full = MAX_TRIALS;
    pspDebugScreenPrintf("  criteria %d / %d \n", abx_criteria, abx_criteria_full);
}

// The sections are read in a fixed order: testname, criteria, encoders, sound. A header is checked
// only by its prefix, and a wrong one is reported while reading goes on.
static void read_config(void)
{
    char line[TEXT_SIZE];
    FILE *cf = fopen("config.txt", "r");
    if (!cf)
        pspDebugScreenPrintf("config.txt not found.\n");  // then read as an empty file

    read_text_line(line, TEXT_SIZE, cf);
    if (strncmp(line, "[testname", 9) != 0)
        pspDebugScreenPrintf(" config.txt testname error. %s \n", line);
    read_text_line(testname, TEXT_SIZE, cf);
    pspDebugScreenPrintf("  testname = %s \n", testname);

    read_text_line(line, TEXT_SIZE, cf);
    if (strncmp(line, "[criteria", 9) != 0)
        pspDebugScreenPrintf(" config.txt criteria error. %s \n", line);
    read_text_line(line, TEXT_SIZE, cf);
    read_criteria(line);

    read_text_line(line, TEXT_SIZE, cf);
    if (strncmp(line, "[encoders", 9) != 0)
        pspDebugScreenPrintf(" config.txt encoders error. %s \n", line);
    int i = 0;
    // The '[' line that ends this loop is the one the sound header check below reads; at the end
    // of the file that line is empty and gets reported.
    while (read_text_line(line, TEXT_SIZE, cf) && line[0] != '[') {  // the end of the file ends it too
        if (i >= MAX_ENCODERS) {
            pspDebugScreenPrintf(" config.txt too many encoders.\n");
            break;
        }
        char *equal = strchr(line, '=');
        // A line with no '=', or with '=' first, is reported and takes no slot.
        if (!equal || equal == line) {
            pspDebugScreenPrintf(" =equal was not found. %s \n", line);
            continue;
        }
        // strncpy does not terminate a partial copy, so the next line ends the name at the '='.
        strncpy(encoders_name[i], line, equal - line);
        encoders_name[i][equal - line] = 0;
        strcpy(encoders_exte[i], equal + 1);
        i++;
    }
    // Only reported: entry 0 is still played and logged as the original.
    if (strncmp(encoders_name[0], "or", 2) != 0)
        pspDebugScreenPrintf("The first sample must be original.\n");
    // enc_num counts the original, so 3 entries are 2 candidates, as the summary below prints.
    enc_num = i;

    if (strncmp(line, "[sound", 6) != 0)
        pspDebugScreenPrintf(" config.txt error. %s \n", line);
    int c = 0;
    // A blank line, a '[' line or the end of the file ends the sound list.
    while (read_text_line(line, TEXT_SIZE, cf) && line[0] != '[' && line[0] != 0) {
        if (c >= MAX_SOUNDS) {
            pspDebugScreenPrintf(" config.txt too many sounds.\n");
            break;
        }
        strcpy(sounds[c], line);
        c++;
    }
    if (cf)
        fclose(cf);
    sounds_num = c;
    pspDebugScreenPrintf("  %d encoders %d sounds \n", enc_num - 1, sounds_num);
}

// A test without the original or without a sound has nothing to play or to log.
static int test_playable(void)
{
    return enc_num >= 1 && sounds_num >= 1;
}

// ---- Random draws and layout ----

unsigned int rand_mt(unsigned int bound)
{
    // On the first call the generator is seeded with the time, and its draws are discarded until
    // 32000 nonzero ones have come out; the static counter then stays 0, so this runs only once.
    static int rand_mt_init_remain = 32000;
    if (rand_mt_init_remain != 0) {
        sceKernelUtilsMt19937Init(&rand_mt_ctx, (unsigned int)time(NULL));
        while (rand_mt_init_remain != 0)
            if (sceKernelUtilsMt19937UInt(&rand_mt_ctx) != 0)
                rand_mt_init_remain--;
    }
    // The mask covers bound - 1 and draws above the bound are drawn again. For bound 5, 4 spreads
    // to 7: draws 5 to 7 are rejected, so 0 to 4 are equally likely.
    if (bound >= 3) {
        unsigned int mask = bound - 1;
        mask |= mask >> 1;
        mask |= mask >> 2;
        mask |= mask >> 4;
        mask |= mask >> 8;
        mask |= mask >> 16;
        for (;;) {
            unsigned int r = sceKernelUtilsMt19937UInt(&rand_mt_ctx) & mask;
            if (r < bound)
                return r;
        }
    }
    // Bound 2 takes the low bit, and bounds 0 and 1 give 0, though they still seed the generator.
    if (bound == 2)
        return sceKernelUtilsMt19937UInt(&rand_mt_ctx) & 1;
    return 0;
}

// Column 0 always stays the original. test_abx_errata and test_abx_time are not cleared; tac at 0
// keeps them unread.
void init_abchr(void)
{
    test_align[0] = 0;
    for (int i = 1; i < enc_num; i++) {
        tcc[i] = 0;
        tsp[i] = 50;
        tac[i] = 0;
        I_think_the_nonref_is[i] = 0;
        the_nonref_is[i] = (int)rand_mt(2);
        test_align[i] = i;
    }
    // A shuffle over columns 1 to enc_num - 1 only. With enc_num 4, column 3 swaps with a column
    // from 1 to 3, then column 2 with column 1 or 2.
    for (int n = enc_num - 1; n >= 2; n--) {
        int j = 1 + (int)rand_mt((unsigned int)n);
        int t = test_align[j];
        test_align[j] = test_align[n];
        test_align[n] = t;
    }
}

// ---- Stream switcher, audio feed and position ----

static int selected_slot(void)
{
    // Sound 2 with column 1 showing encoder 3 gives base 30 and candidate 33; X with
    // play_raw_index_x 0 plays 30. Selections above 3 select nothing.
    int v = now_testing;
    if (v >= 0) {
        if (v > 3 || !test_playable())
            return -1;
        int base = (test_sample + 1) * 10;
        int candidate = base + test_align[test_candi];
        if (v == 0)
            return base;
        if (v == 1)
            return candidate;
        if (v == 2)
            return play_raw_index_x ? candidate : base;
        return play_raw_index_y ? candidate : base;
    }
    int slot = -2 - v;
    return slot < BANK_SLOTS ? slot : -1;
}

void renew_fp(void)
{
    // Only the idle slot is changed. The feed may still be reading the stream the slot holds from
    // an earlier switch, so it goes through retire_stream.
    int idle = 1 - LOAD(&fpi);
    int slot = is_stopping ? -1 : selected_slot();
    FILE *old = EXCHANGE(&fp[idle], (FILE *)0);
    if (old)
        retire_stream(old);
    if (slot >= 0) {
        RawClip *clip = rbank[slot];
        // A slot with no usable clip leaves the idle slot empty, and after the switch below that
        // plays silence.
        FILE *f = bank_path_cut[slot] ? 0 : fopen(clip->file_name, "rb");
        if (f) {
            fseek(f, 0, SEEK_SET);  // gives the stream its buffer here: the feed must not allocate
            // Serials run 1, 2, … and skip 0 after wrapping; 0 is what slot words hold before any
            // stream.
            if (++last_serial == 0)
                last_serial = 1;
            // The serial is stored before the stream, so a feed that sees the new stream reads its
            // serial.
            STORE(&slot_serial[idle], last_serial);
            STORE(&fp[idle], f);
        } else {
            pspDebugScreenPrintf("%s Not Found.\n", clip->file_name);
        }
    }
    // The flip happens even when nothing opened. The stream that was playing stays in the now idle
    // slot until the next call retires it.
    STORE(&fpi, idle);
}

void audioCallback(void *buf, unsigned int reqn, void *pdata)
{
    (void)pdata;
    // fpi is read once, so a switch during this call affects only the next block.
    int i = LOAD(&fpi);
    FILE *s;
    // The feed names the stream and then checks that the slot still holds it. A switcher that
    // takes the stream after that check sees the name and parks the stream instead of closing it;
    // if the check fails, the loop tries again.
    for (;;) {
        s = LOAD(&fp[i]);
        if (!s)
            break;
        STORE(&feed_hazard, s);
        if (LOAD(&fp[i]) == s)
            break;
    }
    unsigned int n = 0;
    if (s) {
        unsigned int serial = LOAD(&slot_serial[i]);
        int tracked = LOAD(&fp[i]) == s;  // the serial read is the one of s
        n = (unsigned int)fread(buf, 4, reqn, s);
        if (tracked) {
            unsigned long long word = LOAD(&slot_position[i]);
            // A word from another serial counts from 0, so the first block of a new stream starts
            // its position afresh.
            unsigned int bytes = (unsigned int)(word >> 32) == serial ? (unsigned int)word : 0;
            // Adds 4 bytes per frame and stops at 0xfffffffc instead of wrapping: reading 512
            // frames adds 2048.
            bytes = bytes <= 0xfffffffcu - 4 * n ? bytes + 4 * n : 0xfffffffcu;
            STORE(&slot_position[i], (unsigned long long)serial << 32 | bytes);
        }
        // A short read means the end of the stream. The compare-exchange lets only one of feed and
        // switcher take the stream out; if the switcher took it first, it is closed through the
        // mailbox below.
        if (n < reqn) {
            FILE *expected = s;
            if (__atomic_compare_exchange_n(&fp[i], &expected, (FILE *)0, false, __ATOMIC_SEQ_CST,
                                            __ATOMIC_SEQ_CST)) {
                STORE(&feed_hazard, (FILE *)0);
                fclose(s);
            }
        }
    }
    // With reqn 1024 and n 300, bytes 1200 to 4095 are zeroed.
    if (n < reqn)
        memset((char *)buf + 4 * n, 0, 4 * (reqn - n));
    // The name is cleared before the mailbox is emptied, so a stream parked there is no longer
    // being read when it is closed.
    STORE(&feed_hazard, (FILE *)0);
    FILE *left = EXCHANGE(&close_mailbox, (FILE *)0);
    if (left)
        fclose(left);
}

// Returns 0 when the playing slot is empty or its word still carries an earlier serial, for
// example before the first block of a new stream has been fed.
long play_position(void)
{
    int i = LOAD(&fpi);
    if (!LOAD(&fp[i]))
        return 0;
    unsigned int serial = LOAD(&slot_serial[i]);
    unsigned long long word = LOAD(&slot_position[i]);
    return (unsigned int)(word >> 32) == serial ? (long)(unsigned int)word : 0;
}

// ---- Result log ----

static int log_saved;           // the last save wrote its whole log
static int log_failure_shown;   // a failed save is reported on the screen

// The grade counts only when the pick matches the hidden truth; any other pick scores 50, the
// reference grade.
static int score_of(int i)
{
    return I_think_the_nonref_is[i] == the_nonref_is[i] ? tsp[i] : 50;
}

// "%s_%s_log%d.txt" in 240 bytes; a test and sound name too long together are shortened.
static void make_log_name(char *name, int n)
{
    char tail[32];
    int tail_length = sprintf(tail, "_log%d.txt", n);
    const char *sound = sounds[test_sample];
    int a = text_length(testname), b = text_length(sound);
    int room = TEXT_SIZE - 1 - tail_length - 1;
    if (a + b > room) {
        int half = room / 2;
        if (a > half && b > half) {
            a = half;
            b = room - half;
        } else if (a > half) {
            a = room - b;
        } else {
            b = room - a;
        }
    }
    name[0] = 0;
    append_text(name, TEXT_SIZE, testname, a);
    append_text(name, TEXT_SIZE, "_", 1);
    append_text(name, TEXT_SIZE, sound, b);
    append_text(name, TEXT_SIZE, tail, tail_length);
}

// Creates the first free log file; never opens one that exists.
static FILE *create_log(char *name)
{
    // Numbers in use are skipped. "wx" creates only a file that is new. If that fails while the
    // name is still free, 0 is returned and name holds the attempt for the message.
    struct stat st;
    for (int n = 1;; n++) {
        make_log_name(name, n);
        if (stat(name, &st) == 0)
            continue;
        FILE *f = fopen(name, "wx");
        if (f || stat(name, &st) != 0)
            return f;  // 0: the file cannot be created; a name taken meanwhile tries the next one
    }
}

// On the bottom row, which the frame never reaches, even with wrapped column rows and a long sound name.
static void show_log_failure(const char *name)
{
    // The buffer holds a full name and the fixed words. "%-67.67s" pads and cuts to 67 columns, so
    // a new message covers an older one.
    char text[TEXT_SIZE + 64];
    memset(text, 0, sizeof text);
    sprintf(text, "Log not saved: cannot write %s", name);
    pspDebugScreenSetXY(0, 33);
    pspDebugScreenPrintf("%-67.67s", text);
    log_failure_shown = 1;
}

// ok keeps the result of every write, so one failed write fails the save while the rest is still
// written.
static int write_log(FILE *log, time_t now)
{
    int ok = 1;
    int base = (test_sample + 1) * 10;
    ok &= fprintf(log, "earbench v2.4\r\n") >= 0;
    // The first line joins two-digit scores in encoder order: 50 and 35 give "5035".
    for (int i = 1; i < enc_num; i++)
        ok &= fprintf(log, "%02d", score_of(i)) >= 0;
    // ctime's text ends in its own newline.
    ok &= fprintf(log, "\r\nFinished time: %s\r\n", ctime(&now)) >= 0;
    ok &= fprintf(log, "testname: %s\r\n", testname) >= 0;
    ok &= fprintf(log, "tested sound: %s\r\n", sounds[test_sample]) >= 0;
    ok &= fprintf(log, "tested encoders: ") >= 0;
    // Encoder names in column order, which records the layout that was shown.
    for (int c = 1; c < enc_num; c++)
        ok &= fprintf(log, "%s,", encoders_name[test_align[c]]) >= 0;
    ok &= fprintf(log, "\r\n\r\n") >= 0;
    ok &= fprintf(log, "5_ 00/00 %s\r\n", encoders_name[0]) >= 0;
    for (int i = 1; i < enc_num; i++) {
        ok &= fprintf(log, "%02d %02d/%02d ", score_of(i), tcc[i], tac[i]) >= 0;
        ok &= fprintf(log, "%s  %s\r\n", encoders_name[i], rbank[base + i]->file_name) >= 0;
        // Also prints the grades on screen row 28, seven columns apart.
        pspDebugScreenSetXY(7 * i + 2, 28);
        pspDebugScreenPrintf("%d", tsp[test_align[i]]);
    }
    ok &= fprintf(log, "\r\n\r\n") >= 0;
    for (int j = 1; j < enc_num; j++) {
        ok &= fprintf(log, "original vs %s\r\n", encoders_name[j]) >= 0;
        ok &= fprintf(log, "%d/%d\r\n", tcc[j], tac[j]) >= 0;
        // Trials are capped at MAX_TRIALS, matching the size of the arrays.
        for (int k = 0; k < tac[j] && k < MAX_TRIALS; k++) {
            ok &= fprintf(log, "%02d ", test_abx_errata[j][k]) >= 0;
            ok &= fprintf(log, "%s \r\n", ctime(&test_abx_time[j][k])) >= 0;
        }
        ok &= fprintf(log, "\r\n") >= 0;
    }
    return ok;
}

void abchr_save_and_setup(void)
{
    time_t now = time(NULL);
    char name[TEXT_SIZE];
    // Cleared first, so press_start sees 0 on every failure path.
    log_saved = 0;
    FILE *log = create_log(name);
    if (!log) {
        show_log_failure(name);
        return;
    }
    int ok = write_log(log, now);
    ok &= fclose(log) == 0;
    if (!ok) {
        show_log_failure(name);
        return;
    }
    // Logged trials are marked -1.
    for (int j = 1; j < enc_num; j++)
        for (int k = 0; k < tac[j] && k < MAX_TRIALS; k++)
            test_abx_errata[j][k] = -1;
    if (log_failure_shown) {
        pspDebugScreenSetXY(0, 33);
        pspDebugScreenPrintf("%67s", "");
        log_failure_shown = 0;
    }
    log_saved = 1;
    // A fresh layout is dealt only after a whole log was written; a failed save keeps every result
    // for another attempt.
    init_abchr();
}

// ---- Test controller ----

static void random_deal(void)
{
    // The training and testing rooms deal X and Y at random; y always stays 1 - x.
    int r = (int)rand_mt(2);
    play_raw_index_x = r;
    play_raw_index_y = 1 - r;
}

// Home plays the hidden truth of the column's encoder: a value of 1 makes Y carry the candidate.
static void layout_deal(void)
{
    int t = the_nonref_is[test_align[test_candi]];
    play_raw_index_y = t;
    play_raw_index_x = 1 - t;
}

// L moves between rooms. From sample select it goes home. From home, column 0 goes to sample
// select and the other columns go to training. Training in column 0 only deals again; with trials
// left it goes to testing, and with all trials done it goes home. Testing, or any other value,
// goes home. The training counts are reset in every case.
void abx_save_and_setup(void)
{
    int e = test_align[test_candi];
    if (room_select == -1) {
        room_select = 0;
        now_testing = SND_PERARI;
        layout_deal();
    } else if (room_select == 0) {
        room_select = test_candi == 0 ? -1 : 1;
        now_testing = SND_PERARI;
        random_deal();
    } else if (room_select == 1) {
        if (test_candi == 0) {
            random_deal();
        } else if (tac[e] < abx_criteria_full) {
            room_select = 2;
            now_testing = SND_PERARI;
            random_deal();
        } else {
            room_select = 0;
            now_testing = SND_PERARI;
            layout_deal();
        }
    } else {
        room_select = 0;
        now_testing = SND_PERARI;
        layout_deal();
    }
    test_correct_count = 0;
    test_all_count = 0;
}

// When nothing can play, the collision cue plays; otherwise playing also ends a pause.
static void play(int selection)
{
    if (!test_playable()) {
        now_testing = SND_COLLISION;
    } else {
        now_testing = selection;
        is_stopping = 0;
    }
    renew_fp();
}

// In column 0 of the sample select room Start saves, playing KATAKATA on success and COLLISION on
// failure. Elsewhere it resumes a pause, or pauses only while A, B, X or Y plays, not a cue;
// renew_fp then gives silence.
static void press_start(void)
{
    if (test_candi == 0 && room_select == -1) {
        if (test_playable()) {
            abchr_save_and_setup();
            now_testing = log_saved ? SND_KATAKATA : SND_COLLISION;
        } else {
            now_testing = SND_COLLISION;
        }
        renew_fp();
    } else if (is_stopping) {
        is_stopping = 0;
        renew_fp();
    } else if (now_testing >= 0) {
        is_stopping = 1;
        renew_fp();
    }
}

// Answers count only while X or Y plays, unpaused, in a candidate column of the training or
// testing room.
static void press_answer(void)
{
    if ((now_testing != 2 && now_testing != 3) || test_candi == 0 || is_stopping ||
        (room_select != 1 && room_select != 2))
        return;
    int e = test_align[test_candi];
    // pick is 0 for X and 1 for Y. It is right when it equals play_raw_index_y: with y 1, Y
    // carries the candidate.
    int pick = now_testing - 2;
    if (room_select == 2) {
        int n = tac[e];
        // Once a column has MAX_TRIALS trials, further answers are ignored.
        if (n >= MAX_TRIALS)
            return;
        test_abx_errata[e][n] = 2 * pick + play_raw_index_y;
        test_abx_time[e][n] = time(NULL);
    }
    if (pick == play_raw_index_y) {
        if (room_select == 1)
            test_correct_count++;
        else
            tcc[e]++;
        now_testing = SND_OK;
    } else {
        now_testing = SND_NG;
    }
    // Every answer deals the pair again, so one trial tells nothing about the next.
    random_deal();
    if (room_select == 1) {
        test_all_count++;
    } else {
        tac[e]++;
        // Completing the required trials sets the pick to the hidden truth and leaves the testing
        // room for home, with the PI cue in place of PERARI.
        if (tac[e] >= abx_criteria_full) {
            I_think_the_nonref_is[e] = the_nonref_is[e];
            abx_save_and_setup();
            now_testing = SND_PI;
        }
    }
    renew_fp();
}

// Up (step -1 through the sounds, +1 on the grade) or Down.
static void press_up_down(int up)
{
    if (test_candi != 0) {
        int e = test_align[test_candi];
        if (room_select == -1 || (room_select == 0 && now_testing != 2 && now_testing != 3))
            return;
        if (up && tsp[e] < 50)
            tsp[e]++;
        if (!up && tsp[e] > 10)
            tsp[e]--;
        if (room_select == 0)
            I_think_the_nonref_is[e] = now_testing - 2;
        return;
    }
    // Column 0 outside the sample select room refuses with the collision cue.
    if (room_select != -1) {
        now_testing = SND_COLLISION;
        renew_fp();
        return;
    }
    // Every step, even one refused at an edge, deals a fresh layout for the sound.
    init_abchr();
    now_testing = SND_PERARI;
    if (up) {
        test_sample--;
        if (test_sample < 0) {
            test_sample = 0;
            now_testing = SND_COLLISION;
        }
    } else {
        test_sample++;
        if (test_sample >= sounds_num) {
            test_sample = sounds_num > 0 ? sounds_num - 1 : 0;
            now_testing = SND_COLLISION;
        }
    }
    renew_fp();
}

static void press_left_right(int step)
{
    // Testing-room trials stay with their column, so changing column there is refused.
    is_stopping = 0;
    if (room_select == 2) {
        now_testing = SND_COLLISION;
        renew_fp();
        return;
    }
    test_candi += step;
    if (test_candi > enc_num - 1)
        test_candi = enc_num - 1;
    if (test_candi < 0)
        test_candi = 0;
    // A new column gets a fresh deal: home plays the hidden truth, other rooms a random pair.
    // Silence follows and the training counts restart.
    if (room_select == 0)
        layout_deal();
    else
        random_deal();
    now_testing = SND_SILENCE;
    test_all_count = 0;
    test_correct_count = 0;
    renew_fp();
}

static void act(unsigned int button)
{
    switch (button) {
    case PSP_CTRL_SQUARE:
        play(0);
        break;
    case PSP_CTRL_TRIANGLE:
    case PSP_CTRL_CROSS:
    case PSP_CTRL_CIRCLE:
        // Triangle, cross and circle play B, X and Y, only in candidate columns.
        if (test_candi != 0)
            play(button == PSP_CTRL_TRIANGLE ? 1 : button == PSP_CTRL_CROSS ? 2 : 3);
        break;
    case PSP_CTRL_START:
        press_start();
        break;
    case PSP_CTRL_LTRIGGER:
        // L does nothing while paused.
        if (!is_stopping) {
            abx_save_and_setup();
            renew_fp();
        }
        break;
    case PSP_CTRL_RTRIGGER:
        press_answer();
        break;
    case PSP_CTRL_UP:
    case PSP_CTRL_DOWN:
        press_up_down(button == PSP_CTRL_UP);
        break;
    case PSP_CTRL_LEFT:
    case PSP_CTRL_RIGHT:
        press_left_right(button == PSP_CTRL_LEFT ? -1 : 1);
        break;
    }
}

// The buttons in the order they are handled when several are new in one frame.
static const unsigned int button_order[11] = {
    PSP_CTRL_SQUARE,    PSP_CTRL_TRIANGLE,  PSP_CTRL_CROSS, PSP_CTRL_CIRCLE, PSP_CTRL_START, PSP_CTRL_LTRIGGER,
    PSP_CTRL_RTRIGGER, PSP_CTRL_UP,        PSP_CTRL_DOWN,  PSP_CTRL_LEFT,   PSP_CTRL_RIGHT,
};

void check_up_key(void)
{
    // Only newly pressed buttons act, one per call in button_order. The handled button is added to
    // oldButtons so the others stay new: square and Start pressed together act on two frames,
    // square first. Only a call with no new button records the held buttons as they are.
    static unsigned int oldButtons;
    SceCtrlData pad;
    memset(&pad, 0, sizeof pad);
    sceCtrlReadBufferPositive(&pad, 1);
    unsigned int fresh = pad.buttons & ~oldButtons;
    for (int i = 0; i < 11; i++) {
        if (fresh & button_order[i]) {
            act(button_order[i]);
            oldButtons |= button_order[i];
            return;
        }
    }
    oldButtons = pad.buttons;
}

// ---- Status screen ----

static const char *room_label(void)
{
    // The labels have fixed widths so a shorter one covers a longer one drawn before.
    switch (room_select) {
    case -1:
        return "sample select room";
    case 0:
        return "home              ";
    case 1:
        return "training room     ";
    case 2:
        return "testing room      ";
    }
    return "";
}

static const char *playing_label(void)
{
    switch (now_testing) {
    case 0:
        return "Playing A(ref) []";
    case 1:
        return "Playing B      /\\";
    case 2:
        return "Playing X      X ";
    case 3:
        return "Playing Y      O ";
    }
    // Cues clear the 17 columns, and other values print nothing.
    return now_testing < 0 ? "                 " : "";
}

// Mirrors abx_save_and_setup's transitions, so the hint names where L leads.
static const char *l_label(void)
{
    if (is_stopping)
        return "            ";
    switch (room_select) {
    case -1:
        return "go home     ";
    case 0:
        return test_candi != 0 ? "go training " : "samp select ";
    case 1:
        if (test_candi == 0)
            return "            ";
        return tac[test_align[test_candi]] < abx_criteria_full ? "go testing  " : "back home   ";
    case 2:
        return "back home   ";
    }
    return "UNEXPECTED  ";
}

// Mirrors press_up_down: a hint appears only where Up would change something.
static const char *up_label(void)
{
    if (test_candi == 0)
        return test_sample > 0 && room_select == -1 ? "back sample " : "            ";
    if (tsp[test_align[test_candi]] < 50 && (room_select > 0 || (room_select == 0 && now_testing >= 2)))
        return "more score  ";
    return "            ";
}

static const char *r_label(void)
{
    if ((now_testing == 2 || now_testing == 3) && test_candi != 0 && room_select > 0 && !is_stopping)
        return now_testing == 2 ? " X is B   " : " Y is B   ";
    return "           ";
}

static const char *start_label(void)
{
    if (test_candi != 0) {
        if (is_stopping)
            return "restart  ";
        return now_testing < 0 ? "         " : "pause    ";
    }
    return room_select == -1 ? "save log " : "         ";
}

// The column rows: HEADER, GRADE (other rooms), Y and X (home) and BLANK (the row under the grades).
enum { ROW_HEADER, ROW_GRADE, ROW_Y, ROW_X, ROW_BLANK };

// Each column takes 7 characters. At home the Y row shows the grade under Y when the pick is Y and
// 50 otherwise, and the X row does the opposite.
static void draw_column_row(int kind, const char *after)
{
    char row[MAX_ENCODERS * 7 + 8];
    int at = 0;
    for (int c = 0; c < enc_num && c < MAX_ENCODERS; c++) {
        int e = test_align[c];
        int here = c == test_candi;
        switch (kind) {
        case ROW_HEADER:
            at += put_text(row + at, here ? " *" : "  ");
            at += c == 0 ? put_text(row + at, " ref ") : sprintf(row + at, "%2d/%2d", tcc[e], tac[e]);
            break;
        case ROW_GRADE:
            at += put_text(row + at, here ? " *" : "  ");
            at += c == 0 ? put_text(row + at, "50.  ") : sprintf(row + at, "%2d   ", tsp[e]);
            break;
        case ROW_Y:
            at += put_text(row + at, here && now_testing == 3 ? "    *" : "     ");
            at += c == 0 ? put_text(row + at, "50")
                         : sprintf(row + at, "%2d", I_think_the_nonref_is[e] != 0 ? tsp[e] : 50);
            break;
        case ROW_X:
            at += put_text(row + at, here && now_testing == 2 ? " *" : "  ");
            at += c == 0 ? put_text(row + at, "     ")
                         : sprintf(row + at, "%2d   ", I_think_the_nonref_is[e] == 0 ? tsp[e] : 50);
            break;
        default:
            at += put_text(row + at, "       ");
            break;
        }
    }
    row[at] = 0;
    pspDebugScreenPrintf("%s%s", row, after);
}

void draw_status(void)
{
    pspDebugScreenSetXY(0, 0);
    pspDebugScreenPrintf("%s", room_label());
    pspDebugScreenSetXY(44, 9);
    pspDebugScreenPrintf("%s", playing_label());
    pspDebugScreenSetXY(2, 31);
    pspDebugScreenPrintf("Ltrig:%sUp:%sRtrig:%sStart:%s", l_label(), up_label(), r_label(), start_label());
    long p = play_position();
    pspDebugScreenSetXY(0, 12);
    // p 441000 prints 441000 / 176400 = 2 and (441000 / 17640) % 10 = 5, that is "2.5".
    pspDebugScreenPrintf("              play =%4ld.%1ld\n\n", p / 176400, (p / 17640) % 10);
    pspDebugScreenPrintf("       test_sample =  %s\n\n", sounds[test_sample]);
    pspDebugScreenPrintf("  training_counter =  %2d/%2d\n\n\n", test_correct_count, test_all_count);
    draw_column_row(ROW_HEADER, "\n\n");
    if (room_select == 0) {
        draw_column_row(ROW_Y, "\n\n");
        draw_column_row(ROW_X, "");
    } else {
        draw_column_row(ROW_GRADE, "\n\n");
        draw_column_row(ROW_BLANK, "");
    }
}

// ---- Exit callback ----

int exitCallback(int arg1, int arg2, void *common)
{
    (void)arg1;
    (void)arg2;
    (void)common;
    sceKernelExitGame();
    return 0;
}

int callbackThread(unsigned int args, void *argp)
{
    (void)args;
    (void)argp;
    // The thread sleeps with callbacks enabled, so the exit callback runs on it.
    int cbid = sceKernelCreateCallback("Exit Callback", exitCallback, 0);
    sceKernelRegisterExitCallback(cbid);
    sceKernelSleepThreadCB();
    return 0;
}

int setupCallbacks(void)
{
    // Returns the thread id, or a negative value when the thread could not be made; only a made
    // thread is started.
    int thid = sceKernelCreateThread("update_thread", callbackThread, 17, 4000, 0, 0);
    if (thid >= 0)
        sceKernelStartThread(thid, 0, 0);
    return thid;
}

// ---- Start-up and main loop ----

int main(int argc, char *argv[])
{
    (void)argc;
    (void)argv;
    pspDebugScreenInit();
    setupCallbacks();
    pspDebugScreenSetXY(0, 3);
    pspDebugScreenPrintf(" EARBENCH v2.4 http://earbench.example/\n\n");
    // rbank must point at the records before any registration, since init_raw_common finds a slot
    // through it.
    for (int i = 0; i < BANK_SLOTS; i++)
        rbank[i] = &RBANK[i];
    register_cues();
    // The config must be read before init_abchr and register_sounds, which use enc_num and
    // sounds_num.
    read_config();
    if (enc_num < 1)
        pspDebugScreenPrintf(" The test has no encoder: nothing to play.\n");
    if (sounds_num < 1)
        pspDebugScreenPrintf(" The test has no sound: nothing to play.\n");
    init_abchr();
    register_sounds();
    pspAudioInit();
    // The feed is installed only once the bank and the layout are ready.
    pspAudioSetChannelCallback(0, audioCallback, 0);
    sceCtrlSetSamplingCycle(0);
    sceCtrlSetSamplingMode(0);
    for (;;) {
        // One frame per vertical blank: the controller, then the screen.
        sceDisplayWaitVblankStart();
        check_up_key();
        draw_status();
    }
}

} // extern "C"
