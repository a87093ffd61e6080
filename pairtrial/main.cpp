// pairtrial: ABX trials in blocks of twenty over a fixed set of four sounds and three candidates.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "audio.h"
#include "ctrl.h"
#include "display.h"
#include "module.h"
#include "screen.h"
#include "thread.h"

#include "pairtrial.h"
#include "../format/pairtrial_folder.h"

extern "C" {

const SceModuleInfo module_info = {0, {1, 1}, "PAIRTRIAL", 0, 0, 0, 0, 0};

RawClip RBANK[BANK_SLOTS];
RawClip *rbank[BANK_SLOTS];

const char *const sound_piece[SOUNDS] = {PAIRTRIAL_PIECES};
const char *const version_suffix[VERSIONS] = {PAIRTRIAL_VERSIONS};

// Playback handles, shared with the audio thread. Every access to them goes through the
// atomic helpers below; the main thread writes only the idle handle and publishes it through fpi.
FILE *fp[2];
int fpi;
int play_raw_index[2] = {-1, -1};
int play_raw_point[2];

// The stream the feed is reading during its current call, or none. A switch that takes this
// stream out of its handle must not close it; it keeps it in deferred_close (main thread only)
// and closes it at a later switch, once the feed has let go of it. The tester's hand-over differs
// because its feed differs: it reads on from the stream's own position and closes a clip at its
// end, so there the feed closes too and takes over what a switch could not close. Here a clip
// that ends stays open in its handle and the feed seeks to play_raw_point before every read, so
// every close stays on the main thread and the position is the shared word.
FILE *feed_hazard;
FILE *deferred_close;

// How often each handle's position was set back to the start. A fill that began before such a
// reset takes back what it wrote over the reset (two switches can fall within one fill).
unsigned int point_resets[2];

// Trial state, main thread only.
int now_testing = -1;
int test_sample;
int test_candi = 1;
int play_raw_index_x;
int play_raw_index_y = 1;
int is_stopping;
int test_correct_count;
int test_all_count;
int test_correct_count_total;
int test_all_count_total;
int tcc[SOUNDS][CANDIDATES];
int tac[SOUNDS][CANDIDATES];

// The hand-over's words, in the same terms as the tester's playback.
#define LOAD(p) __atomic_load_n((p), __ATOMIC_SEQ_CST)
#define STORE(p, v) __atomic_store_n((p), (v), __ATOMIC_SEQ_CST)

// ---- Exit callback ----

int exitCallback(int arg1, int arg2, void *common)
{
    (void)arg1;
    (void)arg2;
    (void)common;
    sceKernelExitGame();
    return 0;
}

int callbackThread(SceSize args, void *argp)
{
    (void)args;
    (void)argp;
    int cbid = sceKernelCreateCallback("Exit Callback", exitCallback, 0);
    sceKernelRegisterExitCallback(cbid);
    sceKernelSleepThreadCB();
    return 0;
}

int setupCallbacks(void)
{
    int thid = sceKernelCreateThread("update_thread", callbackThread, 17, 4000, 0, 0);
    if (thid >= 0)
        sceKernelStartThread(thid, 0, 0);
    return thid;
}

// ---- Sample bank ----

// Only a regular file is a clip: a pipe, a device or a folder would hang or never end.
static FILE *open_clip(const char *name)
{
    struct stat st;
    if (stat(name, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    return fopen(name, "rb");
}

int init_raw_common(RawClip *record, const char *name)
{
    snprintf(record->file_name, sizeof record->file_name, "%s", name);
    FILE *probe = open_clip(name);
    if (!probe) {
        pspDebugScreenPrintf("%s not found.\n", name);
        return 1;
    }
    fseek(probe, 0, SEEK_END);
    record->frame_count = (double)(ftell(probe) >> 2);
    fclose(probe);
    return 0;
}

static void setup_bank(void)
{
    for (int i = 0; i < BANK_SLOTS; i++)
        rbank[i] = &RBANK[i];
    init_raw_common(rbank[0], PAIRTRIAL_CUE_OK);
    init_raw_common(rbank[1], PAIRTRIAL_CUE_NG);
    init_raw_common(rbank[2], PAIRTRIAL_CUE_FINISHED);
    init_raw_common(rbank[3], PAIRTRIAL_CUE_NG);
    for (int s = 0; s < SOUNDS; s++) {
        for (int v = 0; v < VERSIONS; v++) {
            char name[1024];
            memset(name, 0, sizeof name);
            strcat(name, sound_piece[s]);
            strcat(name, version_suffix[v]);
            strcat(name, PAIRTRIAL_CLIP_EXTENSION);
            init_raw_common(rbank[4 * (s + 1) + v], name);
        }
    }
}

// ---- Stream switcher ----

static int selected_slot(void)
{
    int base = 4 * (test_sample + 1);
    switch (now_testing) {
    case -1:
        return -1;
    case 0:
        return base;
    case 1:
        return base + test_candi;
    case 2:
        return play_raw_index_x ? base + test_candi : base;
    case 3:
        return play_raw_index_y ? base + test_candi : base;
    default:
        return -2 - now_testing;
    }
}

// Takes the stream out of handle h and closes it, unless the feed is reading it right now.
// Emptying the handle before looking at the hazard pairs with the feed publishing its hazard
// before it checks the handle again: one of the two always sees the other.
static void drop_stream(int h)
{
    FILE *old = LOAD(&fp[h]);
    STORE(&fp[h], 0);
    FILE *busy = LOAD(&feed_hazard);
    if (deferred_close && deferred_close != busy) {
        fclose(deferred_close);
        deferred_close = 0;
    }
    if (!old)
        return;
    if (old == busy)
        deferred_close = old;  // the hazard names one stream, so deferred_close was emptied above
    else
        fclose(old);
}

void renew_fp(void)
{
    int h = 1 - LOAD(&fpi);
    int t = selected_slot();
    STORE(&play_raw_index[h], is_stopping ? -1 : t);
    if (!is_stopping && t >= 0) {
        drop_stream(h);
        FILE *opened = open_clip(rbank[t]->file_name);
        // Unbuffered: the feed seeks before every read, so a buffer would only be thrown away,
        // and the library would allocate it during the feed's first read.
        if (opened)
            setvbuf(opened, 0, _IONBF, 0);
        else
            pspDebugScreenPrintf("%s Not Found.\n", rbank[t]->file_name);
        STORE(&fp[h], opened);
    }
    STORE(&fpi, h);
}

// ---- Audio feed ----

// The stream in handle h, published as the feed's hazard so that no switch closes it meanwhile.
static FILE *feed_hold(int h)
{
    for (;;) {
        FILE *s = LOAD(&fp[h]);
        STORE(&feed_hazard, s);
        if (LOAD(&fp[h]) == s)
            return s;
    }
}

static int shared_swap(int *at, int was, int now)
{
    return __atomic_compare_exchange_n(at, &was, now, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// Stores the fill's result in an entry of handle h unless the switcher changed the entry during
// the fill; undone when the handle was reset meanwhile and the entry only looked unchanged.
static void feed_store(int *at, int was, int now, int h, unsigned int resets)
{
    if (shared_swap(at, was, now) && LOAD(&point_resets[h]) != resets)
        shared_swap(at, now, was);
}

// What one fill works on: a handle, its stream, slot and position, and its reset count.
struct FeedTake {
    int h;
    FILE *s;
    int slot;
    int point;
    unsigned int resets;
};

// Takes the handle to fill with its entries as one consistent set. The reset count is read before
// fpi, so that a reset racing this fill (after a flip the fill did not see) is never in it, and
// checked again once the entries are read, so that a reset finished before them is.
static FeedTake feed_take(void)
{
    for (;;) {
        FeedTake t;
        unsigned int before[2] = {LOAD(&point_resets[0]), LOAD(&point_resets[1])};
        t.h = LOAD(&fpi);
        t.resets = before[t.h];
        t.s = feed_hold(t.h);
        t.slot = LOAD(&play_raw_index[t.h]);
        t.point = LOAD(&play_raw_point[t.h]);
        if (LOAD(&point_resets[t.h]) == t.resets)
            return t;
        STORE(&feed_hazard, 0);
    }
}

void audioCallback(void *buf, unsigned int reqn, void *pdata)
{
    (void)pdata;
    FeedTake t = feed_take();
    unsigned int n = 0;
    if (t.s && t.slot >= 0) {
        fseek(t.s, 4L * t.point, SEEK_SET);
        n = (unsigned int)fread(buf, 4, reqn, t.s);
        if (n < reqn) {
            feed_store(&play_raw_index[t.h], t.slot, -1, t.h, t.resets);
            shared_swap(&play_raw_point[t.h], t.point, 0);  // 0 is also what a reset stores
        } else {
            feed_store(&play_raw_point[t.h], t.point, t.point + (int)n, t.h, t.resets);
        }
    }
    STORE(&feed_hazard, 0);
    memset((char *)buf + 4 * n, 0, 4 * (reqn - n));
}

// ---- Trial controller ----

static void zero_idle_point(void)
{
    int h = 1 - LOAD(&fpi);
    __atomic_add_fetch(&point_resets[h], 1, __ATOMIC_SEQ_CST);
    STORE(&play_raw_point[h], 0);
}

static void select_sample(int which)
{
    zero_idle_point();
    now_testing = which;
    renew_fp();
}

static void pause_or_resume(void)
{
    if (is_stopping)
        is_stopping = 0;
    else if (now_testing >= 0)
        is_stopping = 1;
    renew_fp();
}

static void next_cell(void)
{
    test_candi += 1;
    if (test_candi == 4) {
        test_candi = 1;
        test_sample += 1;
        if (test_sample == 4)
            test_sample = 0;
    }
}

static void finish_block(void)
{
    test_all_count_total += test_all_count;
    test_correct_count_total += test_correct_count;
    tac[test_sample][test_candi - 1] += test_all_count;
    tcc[test_sample][test_candi - 1] += test_correct_count;
    test_all_count = 0;
    test_correct_count = 0;
    now_testing = -4;
    next_cell();
}

static void answer(void)
{
    if (now_testing < 2) {
        test_correct_count = 0;
        test_all_count = 0;
        renew_fp();
        return;
    }
    if (now_testing - 2 == play_raw_index_y) {
        now_testing = -2;
        test_correct_count += 1;
    } else {
        now_testing = -3;
    }
    zero_idle_point();
    int r = rand();
    play_raw_index_x = r & 1;
    play_raw_index_y = 1 - (r & 1);
    test_all_count += 1;
    if (test_all_count == BLOCK_ANSWERS)
        finish_block();
    renew_fp();
}

void check_up_key(void)
{
    static unsigned int oldButtons;
    SceCtrlData pad;
    memset(&pad, 0, sizeof pad);
    sceCtrlReadBufferPositive(&pad, 1);
    unsigned int pressed = pad.buttons & ~oldButtons;
    if (pressed & PSP_CTRL_SQUARE)
        select_sample(0);
    if (pressed & PSP_CTRL_TRIANGLE)
        select_sample(1);
    if (pressed & PSP_CTRL_CROSS)
        select_sample(2);
    if (pressed & PSP_CTRL_CIRCLE)
        select_sample(3);
    if (pressed & PSP_CTRL_START)
        pause_or_resume();
    if (pressed & PSP_CTRL_LTRIGGER) {
        zero_idle_point();
        next_cell();
        renew_fp();
    }
    if (pressed & PSP_CTRL_RTRIGGER)
        answer();
    oldButtons = pad.buttons;
}

// ---- Status screen ----

static void draw_screen(void)
{
    int h = LOAD(&fpi);
    pspDebugScreenSetXY(0, 15);
    pspDebugScreenPrintf("             fpi =   %01d\n", h);
    pspDebugScreenPrintf("  play_raw_index =  %02d\n", LOAD(&play_raw_index[h]));
    pspDebugScreenPrintf("  play_raw_point = %07d\n", LOAD(&play_raw_point[h]));
    pspDebugScreenPrintf("     now_testing =  %02d\n", now_testing);
    pspDebugScreenPrintf("  t_sample,candi =  %02d    %01d\n", test_sample + 10, test_candi);
    pspDebugScreenPrintf("     test_count  =  %02d   %02d\n", test_correct_count, test_all_count);
    pspDebugScreenPrintf("test_count_total = %03d  %03d\n", test_correct_count_total, test_all_count_total);
    for (int r = 0; r < SOUNDS; r++) {
        for (int c = 0; c < CANDIDATES; c++) {
            const char *marker = r == test_sample && c == test_candi - 1 ? "*" : " ";
            pspDebugScreenPrintf("%s%02d/%02d", marker, tcc[r][c], tac[r][c]);
        }
        pspDebugScreenPrintf("\n");
    }
}

// ---- Start-up and main loop ----

int main(void)
{
    pspDebugScreenInit();
    setupCallbacks();
    setup_bank();
    srand((unsigned int)time(NULL));
    pspAudioInit();
    pspAudioSetChannelCallback(0, audioCallback, 0);
    sceCtrlSetSamplingCycle(0);
    sceCtrlSetSamplingMode(0);
    pspDebugScreenPrintf("Pairtrial\n\n");
    for (;;) {
        sceDisplayWaitVblankStart();
        draw_screen();
        check_up_key();
    }
}

} // extern "C"
