// Display: the vertical blank paces the programs' main loops, one pass per frame.
#pragma once
#ifdef __cplusplus
extern "C" {
#endif

int sceDisplayWaitVblankStart(void);  // block until the next vertical blank starts; returns 0

#ifdef __cplusplus
}
#endif
