// earbench: an ABC/HR listening test with a hidden reference, ABX training and testing rooms.
#include "earbench.h"

#include "audio.h"
#include "ctrl.h"
#include "display.h"
#include "module.h"
#include "screen.h"
#include "thread.h"

extern "C" {

const SceModuleInfo module_info = {0, {1, 1}, "EARBENCH", 0, 0, 0, 0, 0};
unsigned int sce_newlib_attribute = 0x80004000;

const int SND_SILENCE = -1, SND_OK = -2, SND_NG = -3, SND_PERARI = -4, SND_PI = -5, SND_KATAKATA = -6,
          SND_COLLISION = -7;

char testname[TEXT_SIZE];
char encoders_name[MAX_ENCODERS][TEXT_SIZE];
char encoders_exte[MAX_ENCODERS][TEXT_SIZE];
int enc_num = 2;
char sounds[MAX_SOUNDS][TEXT_SIZE];
int sounds_num = 1;
int abx_criteria = 9;
int abx_criteria_full = 10;

RawClip RBANK[BANK_SLOTS];
RawClip *rbank[BANK_SLOTS];

int room_select = -1;
int test_sample;
int test_candi;
int now_testing = -1;
int is_stopping;
int play_raw_index_x;
int play_raw_index_y = 1;

int test_align[MAX_ENCODERS];
int the_nonref_is[MAX_ENCODERS];
int I_think_the_nonref_is[MAX_ENCODERS];
int tsp[MAX_ENCODERS];
int tac[MAX_ENCODERS];
int tcc[MAX_ENCODERS];
int test_abx_errata[MAX_ENCODERS][MAX_TRIALS];
time_t test_abx_time[MAX_ENCODERS][MAX_TRIALS];

int test_correct_count;
int test_all_count;

FILE *fp[2];
int fpi;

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

// ---- Audio feed ----

void audioCallback(void *buf, unsigned int reqn, void *pdata)
{
    (void)pdata;
    short *out = (short *)buf;
    for (unsigned int i = 0; i < 2 * reqn; i++)
        out[i] = 0;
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
    for (int i = 0; i < BANK_SLOTS; i++)
        rbank[i] = &RBANK[i];
    pspAudioInit();
    pspAudioSetChannelCallback(0, audioCallback, 0);
    sceCtrlSetSamplingCycle(0);
    sceCtrlSetSamplingMode(0);
    for (;;) {
        sceDisplayWaitVblankStart();
    }
}

} // extern "C"
