// Included by one source file of a fuzz target: the tester's module compiled into the target, its file-scope statics included, so that the
// target drives start-up, the controller, the feed and the screen pass by pass on one thread, and
// puts the module back to its first state before every input.
//
// Every file the module opens for writing must lie in the program's folder: a name holding a path
// separator is a finding, and is never created.
#pragma once
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

extern "C" FILE *fuzz_fopen(const char *path, const char *mode);
extern "C" int fuzz_remove(const char *path);

#define main earbench_module_main
#define fopen fuzz_fopen
#define remove fuzz_remove
#include MODULE_SOURCE
#undef remove
#undef fopen
#undef main

#include "backend.h"
#include "host.h"

// Every input opens streams and folders: without filling new blocks and with a smaller quarantine,
// the sanitizer's allocator costs less than the code under test.
extern "C" const char *__asan_default_options()
{
    return "max_malloc_fill_size=0:quarantine_size_mb=32";
}

namespace fuzz {

// The module's variables as they are when the program starts: every one that EARBENCH_STATE names
// (a test holds that list to the module's objects). The generator, which the list holds too, is
// set by start_platform after a restore.
class ModuleState {
public:
    ModuleState()
    {
#define KEEP(x) keep(&(x), sizeof(x));
        EARBENCH_STATE(KEEP)
#undef KEEP
    }

    // Back to the first state; the streams the last run left open are closed.
    void restore()
    {
        for (FILE *s : {fp[0], fp[1], close_mailbox})
            if (s)
                fclose(s);
        for (Saved &v : saved_)
            memcpy(v.at, v.bytes.data(), v.bytes.size());
    }

private:
    struct Saved {
        void *at;
        std::vector<char> bytes;
    };
    void keep(void *at, size_t size) { saved_.push_back({at, std::vector<char>((char *)at, (char *)at + size)}); }
    std::vector<Saved> saved_;
};

// Removes everything in the current folder, without following links.
inline void empty_current_folder()
{
    DIR *d = opendir(".");
    if (!d)
        abort();
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, ".."))
            names.push_back(e->d_name);
    closedir(d);
    for (const std::string &n : names) {
        struct stat st;
        if (lstat(n.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (chdir(n.c_str()) != 0)
                abort();
            empty_current_folder();
            if (chdir("..") != 0)
                abort();
            rmdir(n.c_str());
        } else {
            unlink(n.c_str());
        }
    }
}

// The program's folder for one input: made once under /tmp, emptied (unless the input only writes
// files over the last input's) and made the current directory for the input, the directory before
// it restored after it; removed when the fuzzer ends.
class InEmptyFolder {
public:
    explicit InEmptyFolder(bool empty = true)
    {
        static std::string path;
        char old[4096];
        if (!getcwd(old, sizeof old))
            abort();
        old_dir_ = old;
        if (path.empty()) {
            char name[] = "/tmp/earbench-fuzz-XXXXXX";
            if (!mkdtemp(name))
                abort();
            path = name;
            atexit([] {
                nftw(path.c_str(), [](const char *p, const struct stat *, int, FTW *) { return ::remove(p); }, 16,
                     FTW_DEPTH | FTW_PHYS);
            });
        }
        if (chdir(path.c_str()) != 0)
            abort();
        if (empty)
            empty_current_folder();
    }
    ~InEmptyFolder()
    {
        if (chdir(old_dir_.c_str()) != 0)
            abort();
    }
    InEmptyFolder(const InEmptyFolder &) = delete;
    InEmptyFolder &operator=(const InEmptyFolder &) = delete;

private:
    std::string old_dir_;
};

// Headless virtual time with a fixed clock, so that time(), the draws and the logs repeat; and
// the generator as the module's first draw leaves it, restored before every input (after the
// module's state).
inline void start_platform(long long clock)
{
    static bool started;
    static SceKernelUtilsMt19937Context first_draws;
    if (!started) {
        host_options.backend = &backend_headless;
        host_options.clock = clock;
        host_options.clock_given = true;
        host_pass.store(0);
        clock_start();
        rand_mt(1);  // seeds the generator and throws away its start, and draws nothing
        first_draws = rand_mt_ctx;
        started = true;
    }
    host_script.clear();
    host_pass.store(0);
    rand_mt_ctx = first_draws;
}

} // namespace fuzz

extern "C" FILE *fuzz_fopen(const char *path, const char *mode)
{
    if (strpbrk(mode, "wa+") && strchr(path, '/')) {
        fprintf(stderr, "the module writes outside its folder: %s\n", path);
        abort();
    }
    return fopen(path, mode);
}

extern "C" int fuzz_remove(const char *path)
{
    if (strchr(path, '/')) {
        fprintf(stderr, "the module removes outside its folder: %s\n", path);
        abort();
    }
    return remove(path);
}
