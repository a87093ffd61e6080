// Fuzz target: a whole headless run of the tester on a folder made from the input: config.txt,
// the clips it names (regular files of many sizes, missing ones and special files) and a short
// button script, pass by pass as the main loop runs them, with the feed's blocks due before each
// pass. Start presses save logs. Input: config.txt, a NUL byte, then a count n of clip kinds
// (one byte, taken modulo 65), n kind bytes, and pairs of bytes (frames to wait, button) for the
// script. With no kinds every clip is a regular file of 8195 bytes.
#include "module_in_process.h"

#include <fcntl.h>

namespace {

fuzz::ModuleState first_state;

enum { KINDS_MAX = 64, PRESSES_MAX = 64, WAIT_MAX = 16, FRAMES = 1024 };

const unsigned buttons_of[13] = {0, PSP_CTRL_SQUARE, PSP_CTRL_TRIANGLE, PSP_CTRL_CROSS, PSP_CTRL_CIRCLE,
                                 PSP_CTRL_START, PSP_CTRL_SELECT, PSP_CTRL_LTRIGGER, PSP_CTRL_RTRIGGER,
                                 PSP_CTRL_UP, PSP_CTRL_DOWN, PSP_CTRL_LEFT, PSP_CTRL_RIGHT};

// What a clip's name is in the folder, by its kind byte.
void make_clip(const std::string &path, int kind)
{
    if (path.find('/') != std::string::npos && path.compare(0, sizeof CUE_FOLDER - 1, CUE_FOLDER) != 0)
        return;  // the harness makes no folders of its own for clips in sub-folders
    struct stat st;
    if (path.size() >= TEXT_SIZE || path.find("..") != std::string::npos || lstat(path.c_str(), &st) == 0)
        return;  // a name that two clips share is made once, as the first of them asks
    switch (kind) {
    case 0:  // missing
        return;
    case 1:
        mkdir(path.c_str(), 0755);
        return;
    case 2:
        symlink("nowhere", path.c_str());
        return;
    case 3:
        mkfifo(path.c_str(), 0644);
        return;
    case 4:
        symlink("/dev/zero", path.c_str());
        return;
    case 5:
        symlink(".", path.c_str());
        return;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (fd < 0)
        return;
    // kind 6: past 2 GiB, sparse; else up to about a second and a half, never a whole number of frames
    off_t size = kind == 6 ? (2LL << 30) + 8 : (off_t)(kind - 7) * 2053 + kind % 4;
    if (ftruncate(fd, size) != 0)
        abort();
    close(fd);
}

int kind_of(int clip, const std::vector<int> &kinds)
{
    return kinds.empty() ? 7 + 4 : kinds[(size_t)clip % kinds.size()];
}

void check_state()
{
    if ((fpi != 0 && fpi != 1) || test_sample < 0 || test_sample >= MAX_SOUNDS || test_candi < 0 ||
        test_candi >= MAX_ENCODERS) {
        fprintf(stderr, "state out of range: fpi %d, sound %d, column %d\n", fpi, test_sample, test_candi);
        abort();
    }
    for (int i = 0; i < MAX_ENCODERS; i++) {
        if (tac[i] < 0 || tac[i] > MAX_TRIALS || test_align[i] < 0 || test_align[i] >= MAX_ENCODERS) {
            fprintf(stderr, "encoder %d: %d trials, column of %d\n", i, tac[i], test_align[i]);
            abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint8_t *nul = (const uint8_t *)memchr(data, 0, size);
    size_t config_size = nul ? (size_t)(nul - data) : size;
    size_t at = nul ? config_size + 1 : size;
    std::vector<int> kinds;
    if (at < size) {
        size_t n = data[at++] % (KINDS_MAX + 1);
        for (; n > 0 && at < size; n--)
            kinds.push_back(data[at++]);
    }
    std::vector<ScriptEntry> script;
    long frame = 0;
    for (int presses = 0; at + 1 < size && presses < PRESSES_MAX; presses++, at += 2) {
        frame += 1 + data[at] % WAIT_MAX;
        script.push_back({frame, buttons_of[data[at + 1] % 13]});
    }
    script.push_back({frame + 1, 0});

    first_state.restore();
    fuzz::start_platform(1362479467);
    fuzz::InEmptyFolder folder;
    FILE *config = ::fopen("config.txt", "wb");
    if (!config || fwrite(data, 1, config_size, config) != config_size || fclose(config) != 0)
        abort();
    mkdir(CUE_FOLDER, 0755);
    for (int i = 0; i < CUE_COUNT; i++)
        make_clip(cue_files[i], kind_of(i, kinds));

    // The clips of the sounds, named as config.txt read by the module names them; then the module
    // back to its first state, and its own start-up on the folder.
    pspDebugScreenInit();
    read_config();
    for (int s = 0; s < sounds_num; s++)
        for (int k = 0; k < enc_num; k++)
            make_clip(std::string(sounds[s]) + encoders_exte[k] + CLIP_EXTENSION,
                      kind_of(CUE_COUNT + s * enc_num + k, kinds));
    first_state.restore();
    fuzz::start_platform(1362479467);
    pspDebugScreenInit();
    start_test();

    host_script = script;
    static short block[2 * FRAMES];
    long blocks = 0;
    for (long pass = 0; pass <= frame + 1; pass++) {
        host_pass.store(pass);
        for (; blocks * 2048 <= pass * 1470; blocks++)
            audioCallback(block, FRAMES, 0);
        check_up_key();
        draw_status();
        check_state();
    }
    host_script.clear();
    check_up_key();  // forgets the buttons held last, for the next input
    return 0;
}
