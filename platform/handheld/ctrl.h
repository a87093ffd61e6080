// Controller: one sample of the buttons held now.
#pragma once
#ifdef __cplusplus
extern "C" {
#endif

typedef struct SceCtrlData {
    unsigned int timestamp;  // when the sample was taken, in microseconds
    unsigned int buttons;    // the button word: a bit set while its button is held
    unsigned char lx, ly;    // analog stick, 128 at rest
    unsigned char reserved[6];
} SceCtrlData;

enum {
    PSP_CTRL_SELECT = 0x0001,
    PSP_CTRL_START = 0x0008,
    PSP_CTRL_UP = 0x0010,
    PSP_CTRL_RIGHT = 0x0020,
    PSP_CTRL_DOWN = 0x0040,
    PSP_CTRL_LEFT = 0x0080,
    PSP_CTRL_LTRIGGER = 0x0100,
    PSP_CTRL_RTRIGGER = 0x0200,
    PSP_CTRL_TRIANGLE = 0x1000,
    PSP_CTRL_CIRCLE = 0x2000,
    PSP_CTRL_CROSS = 0x4000,
    PSP_CTRL_SQUARE = 0x8000,
};

int sceCtrlSetSamplingCycle(int cycle);                // 0: sample once per vertical blank; returns the previous cycle
int sceCtrlSetSamplingMode(int mode);                  // 0: digital buttons only; returns the previous mode
int sceCtrlReadBufferPositive(SceCtrlData *pad, int count);  // fill count samples of the buttons now held; returns count

#ifdef __cplusplus
}
#endif
