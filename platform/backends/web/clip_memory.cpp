// The clips in the web build: the page fetches them while the program runs (platform/backends/web/clips.js),
// a sound at a time, and writes them into this module's memory; the program reads them here, in its
// own threads, without a round trip through the page's thread. A read of frames that have not
// arrived waits for them: never silence or a part of a clip in their place. All clips of a sound
// share one count of frames arrived, so no clip waits where another of its sound would not, and the
// wait tells nothing of which clip is which.
//
// The link wraps the C library's fopen and stat (-Wl,--wrap, cmake/web_programs.cmake): the
// program's own objects stay as they are. A clip opens as a stream of the C library's own
// (fopencookie), so fread, fseek, ftell and fclose are the library's.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE  // fopencookie
#endif
#include <emscripten.h>
#include <emscripten/threading.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "host.h"

extern "C" FILE *__real_fopen(const char *path, const char *mode);
extern "C" int __real_stat(const char *path, struct stat *st);

namespace {

// Read and written by the page with Atomics: the layout is the page's too.
struct WebGroup {
    int ready;   // frames of every clip of the sound that have arrived (up to each clip's end)
};

struct WebClip {
    int data;    // where the page puts the clip's bytes (0 until it has the memory)
    int size;    // bytes
    int frames;  // whole frames
    int group;
};

struct WebClipState {
    int reading;  // the sound read last, so that the page loads it, then the next
    int waiting;  // the sound a read waits for, -1 when none does
    int waits;    // reads that have waited for frames, for tests
};

// Made by take_clip_list, which runs before the ordinary constructors: nothing here needs one.
WebGroup *groups;
WebClip *clips;
int clip_count;
std::unordered_map<std::string, int> *clip_of_path;
WebClipState state = {-1, -1, 0};

struct Stream {
    const WebClip *clip;
    long long at;
};

int load(const int &where)
{
    return __atomic_load_n(&where, __ATOMIC_SEQ_CST);
}

// The bytes of the clip that have arrived.
long long arrived(const WebClip &clip)
{
    int ready = load(groups[clip.group].ready);
    return ready >= clip.frames ? clip.size : 4LL * ready;
}

ssize_t clip_read(void *cookie, char *buf, size_t len)
{
    Stream &s = *(Stream *)cookie;
    const WebClip &clip = *s.clip;
    if (len == 0 || s.at >= clip.size)
        return 0;
    __atomic_store_n(&state.reading, clip.group, __ATOMIC_SEQ_CST);
    for (bool waited = false;; waited = true) {
        int ready = load(groups[clip.group].ready);
        long long have = arrived(clip);
        if (have > s.at) {
            size_t n = (size_t)std::min<long long>((long long)len, have - s.at);
            memcpy(buf, (const char *)(size_t)load(clip.data) + s.at, n);
            s.at += (long long)n;
            __atomic_store_n(&state.waiting, -1, __ATOMIC_SEQ_CST);
            return (ssize_t)n;
        }
        __atomic_store_n(&state.waiting, clip.group, __ATOMIC_SEQ_CST);
        if (!waited)
            __atomic_fetch_add(&state.waits, 1, __ATOMIC_SEQ_CST);
        emscripten_futex_wait(&groups[clip.group].ready, (uint32_t)ready, 1000);
    }
}

int clip_seek(void *cookie, off_t *offset, int whence)
{
    Stream &s = *(Stream *)cookie;
    long long base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s.at : whence == SEEK_END ? s.clip->size : -1;
    if (base < 0 || base + (long long)*offset < 0) {
        errno = EINVAL;
        return -1;
    }
    s.at = base + (long long)*offset;
    *offset = (off_t)s.at;
    return 0;
}

int clip_close(void *cookie)
{
    free(cookie);
    return 0;
}

// The clip the program names PATH (relative to its folder, or under it), or -1.
int clip_named(const char *path)
{
    if (!clip_count)
        return -1;
    std::string name = path;
    const std::string folder = host_options.folder + "/";
    if (name.compare(0, folder.size(), folder) == 0)
        name = name.substr(folder.size());
    while (name.compare(0, 2, "./") == 0)
        name = name.substr(2);
    auto found = clip_of_path->find(name);
    return found == clip_of_path->end() ? -1 : found->second;
}

// The page's list of clips, taken before the program's main; the page learns where they lie.
EM_JS(int, page_clip_count, (), { return Module.webClipList ? Module.webClipList.clips.length : 0; });
EM_JS(int, page_group_count, (), { return Module.webClipList ? Module.webClipList.groups : 0; });
EM_JS(char *, page_clip_path, (int i), { return allocateUTF8(Module.webClipList.clips[i].path); });
EM_JS(int, page_clip_size, (int i), { return Module.webClipList.clips[i].size; });
EM_JS(int, page_clip_group, (int i), { return Module.webClipList.clips[i].group; });
EM_JS(void, page_clips_at, (int group_list, int clip_list, int state_at), {
    Module.webClipsAt({ groups: group_list, clips: clip_list, state: state_at, buffer: wasmMemory.buffer });
});

__attribute__((constructor(150))) void take_clip_list()
{
    int count = page_clip_count();
    if (!count)
        return;
    groups = (WebGroup *)calloc((size_t)page_group_count() + 1, sizeof(WebGroup));
    clips = (WebClip *)calloc((size_t)count, sizeof(WebClip));
    clip_of_path = new std::unordered_map<std::string, int>;
    for (int i = 0; i < count; i++) {
        char *path = page_clip_path(i);
        int size = page_clip_size(i);
        clips[i] = {0, size, size / 4, page_clip_group(i)};
        (*clip_of_path)[path] = i;
        free(path);
    }
    clip_count = count;
    page_clips_at((int)(size_t)groups, (int)(size_t)clips, (int)(size_t)&state);
}

} // namespace

extern "C" {

// Memory for a clip's bytes, asked by the page.
EMSCRIPTEN_KEEPALIVE void *web_clip_memory(int bytes)
{
    return malloc((size_t)std::max(bytes, 1));
}

FILE *__wrap_fopen(const char *path, const char *mode)
{
    int i = clip_named(path);
    if (i < 0 || mode[0] != 'r' || strchr(mode, '+'))
        return __real_fopen(path, mode);
    Stream *s = (Stream *)malloc(sizeof(Stream));
    if (!s) {
        errno = ENOMEM;
        return nullptr;
    }
    *s = {&clips[i], 0};
    FILE *f = fopencookie(s, mode, {clip_read, nullptr, clip_seek, clip_close});
    if (!f) {
        free(s);
        return nullptr;
    }
    setvbuf(f, nullptr, _IONBF, 0);  // a read takes what the program asks, never more (no wait for it)
    return f;
}

int __wrap_stat(const char *path, struct stat *st)
{
    int i = clip_named(path);
    if (i < 0)
        return __real_stat(path, st);
    memset(st, 0, sizeof *st);
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = clips[i].size;
    st->st_blksize = 4096;
    return 0;
}

} // extern "C"
