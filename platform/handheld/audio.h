// Audio channels: four output channels of 1024-frame stereo blocks at 44,100 frames per second.
#pragma once
#ifdef __cplusplus
extern "C" {
#endif

typedef void (*pspAudioCallback_t)(void *buf, unsigned int reqn, void *pdata);  // fill reqn frames of buf

int pspAudioInit(void);                                                     // reserve the four channels, start their feeder threads; 0 or -1
void pspAudioSetChannelCallback(int channel, pspAudioCallback_t callback, void *pdata);  // give a channel its fill function (0: silence)

#ifdef __cplusplus
}
#endif
