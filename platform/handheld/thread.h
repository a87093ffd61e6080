// Threads, callbacks and program exit.
#pragma once
#ifdef __cplusplus
extern "C" {
#endif

typedef int SceUID;
typedef unsigned int SceSize;
typedef int (*SceKernelThreadEntry)(SceSize args, void *argp);       // a thread's body
typedef int (*SceKernelCallbackFunction)(int arg1, int arg2, void *common);  // a callback's handler

SceUID sceKernelCreateThread(const char *name, SceKernelThreadEntry entry, int priority, int stacksize, unsigned int attr, void *option);  // id, or a negative error
int sceKernelStartThread(SceUID thid, SceSize arglen, void *argp);    // run the thread with a copy of arglen bytes of argp; 0 or negative
SceUID sceKernelCreateCallback(const char *name, SceKernelCallbackFunction func, void *arg);  // a callback owned by the calling thread
int sceKernelRegisterExitCallback(SceUID cbid);                      // run this callback when the user quits the program
int sceKernelSleepThreadCB(void);                                    // sleep for ever, running this thread's callbacks when they fire
void sceKernelExitGame(void);                                        // end the program at once

#ifdef __cplusplus
}
#endif
