// Audio channels. Each channel has a feeder thread that calls its fill function block by block and
// hands the blocks to the output, which mixes the four channels. In virtual time the main thread's
// vertical blank wait says which blocks are due. In real time the sound device (or a pacer standing
// in for a missing one) asks a channel's feeder for its next block only when it needs it, and
// waits for it: nothing is queued ahead of the device, so a switch is heard as soon as it can be.
#include "audio.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "backend.h"
#include "host.h"
#include "thread.h"

void (*host_trace)(HostTracePoint point, const short *samples, int frames);
void (*host_virtual_output)(const short *samples, int frames);

namespace {

enum { RING_BLOCKS = 8, SAMPLES = AUDIO_BLOCK_FRAMES * 2 };
enum { FEEDER_PRIORITY = 18, FEEDER_STACK = 64 * 1024 };
// How long the device waits for a block before it plays silence for it: a fill takes microseconds,
// so only a starved or stuck feeder takes this long.
const std::chrono::milliseconds FILL_WAIT(4);

struct Channel {
    pspAudioCallback_t fill;
    void *pdata;
    unsigned generation;  // changes whenever the fill function does, so a fill under way is dropped
    long long start_pass;     // virtual time: the pass during which the fill function was set
    long long output_offset;  // virtual time: the output block in which this channel's block 0 plays
    long long filled;         // blocks filled since the fill function was set
    long long wanted;         // fill until filled reaches this (in real time the device raises it)
    short ring[RING_BLOCKS][SAMPLES];
    int ring_first, ring_count;  // blocks filled and not yet mixed
    int played;                  // real time: frames of the first block already played
    bool feeder_started;
    std::condition_variable wake;  // to this channel's feeder
};

std::mutex lock;
// Never destroyed, as the feeders wait on them to the end of the process; made before main runs,
// and first used by pspAudioInit.
std::condition_variable &to_output = *new std::condition_variable;  // a block was filled
std::array<Channel, AUDIO_CHANNELS> &channels = *new std::array<Channel, AUDIO_CHANNELS>();
bool initialised;
FILE *record;          // --audio file, or none
int record_error;      // errno of the first failed write to it, 0 while all went well
long long blocks_mixed;  // virtual time: output blocks written so far
long underruns;          // real time: blocks the device had to play as silence
// Frames a fill gives: the handheld's 1024, or fewer where a sound device asks (real time only), so
// that a switch waits for less of the old clip's block. Set before the device starts pulling.
int fill_frames = AUDIO_BLOCK_FRAMES;

bool feeder_may_fill(const Channel &ch)
{
    return ch.fill && ch.filled < ch.wanted && ch.ring_count < RING_BLOCKS;
}

int feeder(SceSize args, void *argp)
{
    int index = args == sizeof(int) ? *(int *)argp : 0;
    Channel &ch = channels[index];
    short block[SAMPLES];
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
        ch.wake.wait(hold, [&] { return feeder_may_fill(ch); });
        pspAudioCallback_t fill = ch.fill;
        void *pdata = ch.pdata;
        unsigned generation = ch.generation;
        int frames = fill_frames;
        hold.unlock();
        fill(block, (unsigned)frames, pdata);
        if (host_trace)
            host_trace(TRACE_FILL, block, frames);
        hold.lock();
        if (generation != ch.generation)
            continue;
        memcpy(ch.ring[(ch.ring_first + ch.ring_count) % RING_BLOCKS], block, (size_t)frames * 2 * sizeof(short));
        ch.ring_count++;
        ch.filled++;
        to_output.notify_all();
    }
}

short saturate(int v)
{
    return (short)std::min(32767, std::max(-32768, v));
}

void record_samples(const short *samples, int count)
{
    unsigned char bytes[SAMPLES * 2];
    while (record && count > 0) {
        int chunk = std::min(count, (int)SAMPLES);
        for (int i = 0; i < chunk; i++) {  // little-endian whatever the host
            bytes[2 * i] = (unsigned char)(samples[i] & 0xff);
            bytes[2 * i + 1] = (unsigned char)((unsigned short)samples[i] >> 8);
        }
        if (fwrite(bytes, 2, (size_t)chunk, record) != (size_t)chunk && !record_error)
            record_error = errno ? errno : EIO;
        samples += chunk;
        count -= chunk;
    }
}

// Virtual time: output block k from every channel whose block for k is filled. Lock held.
void mix_output_block(long long k)
{
    int sum[SAMPLES] = {0};
    for (Channel &ch : channels) {
        if (!ch.fill || ch.ring_count == 0)
            continue;
        long long oldest = ch.filled - ch.ring_count;  // channel block index of the ring's first entry
        if (oldest + ch.output_offset != k)
            continue;
        const short *block = ch.ring[ch.ring_first];
        for (int i = 0; i < SAMPLES; i++)
            sum[i] += block[i];
        ch.ring_first = (ch.ring_first + 1) % RING_BLOCKS;
        ch.ring_count--;
    }
    short mix[SAMPLES];
    for (int i = 0; i < SAMPLES; i++)
        mix[i] = saturate(sum[i]);
    record_samples(mix, SAMPLES);
    if (host_virtual_output)
        host_virtual_output(mix, AUDIO_BLOCK_FRAMES);
}

void pacer()
{
    short discard[SAMPLES];
    auto next = std::chrono::steady_clock::now();
    const auto period = std::chrono::microseconds(1000000LL * AUDIO_BLOCK_FRAMES / AUDIO_RATE);
    for (;;) {
        next += period;
        std::this_thread::sleep_until(next);
        audio_mix_pull(discard, AUDIO_BLOCK_FRAMES);
    }
}

bool start_feeder(int channel)
{
    char name[24];
    snprintf(name, sizeof name, "audiot%d", channel);
    SceUID id = sceKernelCreateThread(name, feeder, FEEDER_PRIORITY, FEEDER_STACK, 0, nullptr);
    return id >= 0 && sceKernelStartThread(id, sizeof channel, &channel) >= 0;
}

// Marks the feeders that channels with a fill function need and have not got yet. Lock held.
std::array<bool, AUDIO_CHANNELS> feeders_due()
{
    std::array<bool, AUDIO_CHANNELS> due{};
    for (int i = 0; initialised && i < AUDIO_CHANNELS; i++)
        if (channels[i].fill && !channels[i].feeder_started)
            due[i] = channels[i].feeder_started = true;
    return due;
}

bool start_feeders(const std::array<bool, AUDIO_CHANNELS> &due)
{
    bool all = true;
    for (int i = 0; i < AUDIO_CHANNELS; i++) {
        if (due[i] && !start_feeder(i)) {
            std::lock_guard<std::mutex> hold(lock);
            channels[i].feeder_started = false;
            all = false;
        }
    }
    return all;
}

// Sets a channel's fill function; the feeders to start once the lock is let go.
std::array<bool, AUDIO_CHANNELS> set_fill(Channel &ch, pspAudioCallback_t callback, void *pdata)
{
    std::lock_guard<std::mutex> hold(lock);
    ch.fill = callback;
    ch.pdata = pdata;
    ch.generation++;
    ch.filled = ch.wanted = 0;
    ch.ring_first = ch.ring_count = ch.played = 0;
    // Set during start-up, block 0 is the output's first; set in pass n, the blocks due by n are
    // already mixed, so it is heard from the next output block on.
    long long begun = host_passes_begun.load();
    ch.start_pass = begun == 0 ? 0 : begun - 1;
    ch.output_offset = begun == 0 ? 0 : virtual_last_block(ch.start_pass) + 1;
    ch.wake.notify_one();
    to_output.notify_all();  // a device waiting for the old function's block takes none
    return feeders_due();
}

} // namespace

// A channel's feeder starts with its first fill function: a channel without one plays silence and
// needs none (in a browser each thread is a worker, which costs the page's start its share of
// processor).
extern "C" int pspAudioInit(void)
{
    std::array<bool, AUDIO_CHANNELS> due;
    {
        std::lock_guard<std::mutex> hold(lock);
        if (initialised)
            return -1;
        initialised = true;
        due = feeders_due();
    }
    if (!start_feeders(due))
        return -1;
    if (!host_virtual_time() && !host_options.backend->audio_start())
        std::thread(pacer).detach();  // no sound device: the output is dropped at the pace it would play
    return 0;
}

extern "C" void pspAudioSetChannelCallback(int channel, pspAudioCallback_t callback, void *pdata)
{
    if (channel < 0 || channel >= AUDIO_CHANNELS)
        return;
    start_feeders(set_fill(channels[channel], callback, pdata));
}

// Blocks b of a channel are due before pass n when b * 1024 / 44100 <= (n - start) / 60 s.
void audio_advance_to_pass(long long pass)
{
    std::unique_lock<std::mutex> hold(lock);
    if (initialised) {
        for (Channel &ch : channels) {
            if (ch.fill && pass >= ch.start_pass) {
                ch.wanted = virtual_last_block(pass - ch.start_pass) + 1;
                ch.wake.notify_one();
            }
        }
        to_output.wait(hold, [] {
            for (const Channel &ch : channels)
                if (ch.fill && ch.filled < ch.wanted)
                    return false;
            return true;
        });
    }
    long long due = virtual_last_block(pass) + 1;
    for (; blocks_mixed < due; blocks_mixed++)
        mix_output_block(blocks_mixed);
}

// Real time: ask for the channel's next block when what it holds falls short of the frames the
// device needs and no block is coming. Lock held.
void ask_for_block(Channel &ch, int frames)
{
    int held = ch.ring_count * fill_frames - ch.played;
    if (ch.fill && held < frames && ch.filled == ch.wanted) {
        ch.wanted++;
        ch.wake.notify_one();
    }
}

void audio_mix_pull(short *out, int frames)
{
    std::unique_lock<std::mutex> hold(lock);
    std::fill(out, out + 2 * frames, (short)0);
    for (Channel &ch : channels)  // every feeder that is needed works at once
        ask_for_block(ch, frames);
    auto give_up = std::chrono::steady_clock::now() + FILL_WAIT;
    for (Channel &ch : channels) {
        int done = 0;
        while (ch.fill && done < frames) {
            ask_for_block(ch, frames - done);
            unsigned generation = ch.generation;
            if (!to_output.wait_until(hold, give_up, [&] { return ch.ring_count > 0 || ch.generation != generation; })) {
                underruns++;
                break;  // the rest of this channel's part stays silent
            }
            if (ch.ring_count == 0)
                continue;
            const short *block = ch.ring[ch.ring_first];
            int take = std::min(frames - done, fill_frames - ch.played);
            for (int i = 0; i < 2 * take; i++)
                out[2 * done + i] = saturate(out[2 * done + i] + block[2 * ch.played + i]);
            done += take;
            ch.played += take;
            if (ch.played == fill_frames) {
                ch.played = 0;
                ch.ring_first = (ch.ring_first + 1) % RING_BLOCKS;
                ch.ring_count--;
            }
        }
    }
    record_samples(out, 2 * frames);
}

void audio_fill_frames(int frames)
{
    std::lock_guard<std::mutex> hold(lock);
    if (!host_virtual_time() && frames > 0 && frames <= AUDIO_BLOCK_FRAMES)
        fill_frames = frames;
}

long audio_underruns(void)
{
    std::lock_guard<std::mutex> hold(lock);
    return underruns;
}

bool audio_record_open(const char *path)
{
    std::lock_guard<std::mutex> hold(lock);
    record = fopen(path, "wb");
    return record != nullptr;
}

bool audio_finish(void)
{
    std::lock_guard<std::mutex> hold(lock);
    if (record) {
        errno = 0;
        if (fclose(record) != 0 && !record_error)
            record_error = errno ? errno : EIO;
        record = nullptr;
    }
    errno = record_error;
    return record_error == 0;
}
