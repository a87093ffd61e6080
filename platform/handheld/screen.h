// Text screen: 68 columns by 34 rows of character cells, white on black.
#pragma once
#ifdef __cplusplus
extern "C" {
#endif

void pspDebugScreenInit(void);                       // clear the screen, cursor to column 0, row 0
void pspDebugScreenSetXY(int x, int y);              // move the cursor; a coordinate off the grid is ignored
int pspDebugScreenPrintf(const char *format, ...)    // printf-format into 2048 bytes, write at the cursor
    __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif
