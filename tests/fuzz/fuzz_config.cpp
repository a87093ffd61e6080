// Fuzz target: config.txt as start-up reads it, with the line reader under it, and the clip paths
// and log names built from what it read. Input: the bytes of config.txt.
#include "module_in_process.h"

namespace {

fuzz::ModuleState first_state;

// A text of the test definition ends within its array.
void check_text(const char *text, const char *what)
{
    if (!memchr(text, 0, TEXT_SIZE)) {
        fprintf(stderr, "%s is not terminated within %d bytes\n", what, (int)TEXT_SIZE);
        abort();
    }
}

// readline on the same bytes with every capacity from 0 to 12 and the real one: each line ends
// within the capacity and holds no line end, and every call reads something until the end.
void check_readline(const uint8_t *data, size_t size)
{
    for (int capacity : {0, 1, 2, 3, 5, 12, (int)TEXT_SIZE}) {
        FILE *in = fmemopen((void *)data, size, "r");
        if (!in)
            return;
        char line[TEXT_SIZE + 16];
        for (int calls = 0; calls <= (int)size + 1; calls++) {
            memset(line, 'z', sizeof line);
            long before = ftell(in);
            readline(line, capacity, in);
            if (capacity > 0) {
                char *end = (char *)memchr(line, 0, (size_t)capacity);
                if (!end || strchr(line, '\n')) {
                    fprintf(stderr, "readline with capacity %d left no line of it\n", capacity);
                    abort();
                }
            }
            if (line[capacity] != 'z') {
                fprintf(stderr, "readline with capacity %d wrote past it\n", capacity);
                abort();
            }
            if (ftell(in) == before)
                break;  // the end of the bytes, or a capacity too small to read
        }
        fclose(in);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    first_state.restore();
    fuzz::start_platform(1362479467);
    fuzz::InEmptyFolder folder(false);  // config.txt is all it holds
    FILE *config = ::fopen("config.txt", "wb");
    if (!config || fwrite(data, 1, size, config) != size || fclose(config) != 0)
        abort();
    pspDebugScreenInit();
    start_test();
    if (enc_num < 0 || enc_num > MAX_ENCODERS || sounds_num < 0 || sounds_num > MAX_SOUNDS ||
        abx_criteria_full > MAX_TRIALS) {
        fprintf(stderr, "counts out of range: %d encoders, %d sounds, %d trials\n", enc_num, sounds_num,
                abx_criteria_full);
        abort();
    }
    check_text(testname, "the test name");
    for (int i = 0; i < MAX_ENCODERS; i++) {
        check_text(encoders_name[i], "an encoder name");
        check_text(encoders_exte[i], "an encoder suffix");
    }
    for (int i = 0; i < MAX_SOUNDS; i++)
        check_text(sounds[i], "a sound name");
    for (int i = 0; i < BANK_SLOTS; i++)
        check_text(RBANK[i].file_name, "a clip path");
    char name[TEXT_SIZE];
    for (test_sample = 0; test_sample < sounds_num; test_sample++) {
        for (int n : {1, 10, 2147483647}) {
            memset(name, 'z', sizeof name);
            make_log_name(name, n);
            check_text(name, "a log name");
            if (strchr(name, '/')) {
                fprintf(stderr, "a log name outside the folder: %s\n", name);
                abort();
            }
        }
    }
    check_readline(data, size);
    return 0;
}
