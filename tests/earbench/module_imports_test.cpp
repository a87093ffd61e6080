// The tester's module is built to be linked on the handheld too: each release's object defines
// exactly the module's own names and leaves exactly its list of imports from the standard library,
// the kit, the system and the linker to the link, and carries no C++ runtime.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

const std::set<std::string> imports = {
    // standard library
    "fopen", "fclose", "fread", "fwrite", "fseek", "ftell", "fgets", "fprintf", "sprintf", "stat", "time", "ctime",
    "strchr", "strcpy", "strncmp", "strncpy", "atoi", "memset",
    // kit
    "pspDebugScreenInit", "pspDebugScreenSetXY", "pspDebugScreenPrintf", "pspAudioInit",
    "pspAudioSetChannelCallback",
    // system
    "sceCtrlSetSamplingCycle", "sceCtrlSetSamplingMode", "sceCtrlReadBufferPositive", "sceDisplayWaitVblankStart",
    "sceKernelCreateThread", "sceKernelStartThread", "sceKernelCreateCallback", "sceKernelRegisterExitCallback",
    "sceKernelSleepThreadCB", "sceKernelExitGame", "sceKernelUtilsMt19937Init", "sceKernelUtilsMt19937UInt",
    // linker
    "_gp",
};

// Release 2.4 adds one import to the list: remove, for a log that a full medium cut short.
std::set<std::string> imports_of(const std::string &release)
{
    std::set<std::string> names = imports;
    if (release == "2.4")
        names.insert("remove");
    return names;
}

// How a defined name is kept, as nm shows it: code, initialised data, data that starts at 0, read-only.
// module_info is read-only but holds addresses, so position-independent code puts it among the data.
const std::string CODE = "T", DATA = "D", ZERO = "B", READ_ONLY = "R", RELOCATED_READ_ONLY = "RD";

std::map<std::string, std::string> exports_2_3()
{
    std::map<std::string, std::string> e;
    for (const char *f : {"renew_fp", "readline", "init_raw_common", "rand_mt", "abx_save_and_setup", "init_abchr",
                          "abchr_save_and_setup", "check_up_key", "audioCallback", "setupCallbacks", "main",
                          "callbackThread", "exitCallback"})
        e[f] = CODE;
    for (const char *d : {"now_testing", "play_raw_index_y", "enc_num", "sounds_num", "abx_criteria",
                          "abx_criteria_full", "rand_mt_init_remain", "sce_newlib_attribute"})
        e[d] = DATA;
    for (const char *z : {"test_sample", "test_candi", "room_select", "fpi", "is_stopping", "play_raw_index_x",
                          "test_correct_count", "test_all_count", "fp", "rbank", "RBANK", "test_align",
                          "the_nonref_is", "I_think_the_nonref_is", "tsp", "tac", "tcc", "test_abx_errata",
                          "test_abx_time", "testname", "encoders_name", "encoders_exte", "sounds", "rand_mt_ctx"})
        e[z] = ZERO;
    for (const char *r : {"SND_SILENCE", "SND_OK", "SND_NG", "SND_PERARI", "SND_PI", "SND_KATAKATA"})
        e[r] = READ_ONLY;
    e["module_info"] = RELOCATED_READ_ONLY;
    return e;
}

// Release 2.4 starts in the sample select room, has the collision cue and keeps the warm-up count
// inside rand_mt.
std::map<std::string, std::string> exports_2_4()
{
    std::map<std::string, std::string> e = exports_2_3();
    e.erase("rand_mt_init_remain");
    e["room_select"] = DATA;
    e["SND_COLLISION"] = READ_ONLY;
    return e;
}

struct Module {
    const char *release;
    const char *object;
    std::map<std::string, std::string> exports;
};

std::vector<Module> modules()
{
    return {{"2.4", EARBENCH_MODULE_OBJECT, exports_2_4()}, {"2.3", EARBENCH_MODULE_2_3_OBJECT, exports_2_3()}};
}

// Lines of "nm -P OPTIONS OBJECT" ("NAME TYPE ...") as name -> type.
std::map<std::string, char> symbols(const char *object, const char *options)
{
    std::string command = std::string(NM_PROGRAM) + " -P " + options + " " + object;
    FILE *p = popen(command.c_str(), "r");
    std::map<std::string, char> out;
    if (!p)
        return out;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        char type = 0;
        char name[400] = "";
        if (sscanf(line, "%399s %c", name, &type) == 2)
            out[name] = type;
    }
    EXPECT_EQ(0, pclose(p)) << command;
    return out;
}

std::string listed(const std::set<std::string> &names)
{
    std::string s;
    for (const std::string &n : names)
        s += " " + n;
    return s.empty() ? " (none)" : s;
}

TEST(ModuleNames, EachReleaseLeavesExactlyTheImportsToTheLink)
{
    for (const Module &m : modules()) {
        std::set<std::string> undefined;
        for (const auto &s : symbols(m.object, "-u"))
            undefined.insert(s.first);
        std::set<std::string> extra, missing, own_imports = imports_of(m.release);
        for (const std::string &n : undefined)
            if (!own_imports.count(n))
                extra.insert(n);
        for (const std::string &n : own_imports)
            if (!undefined.count(n))
                missing.insert(n);
        EXPECT_TRUE(extra.empty()) << m.release << " needs names outside its imports:" << listed(extra);
        EXPECT_TRUE(missing.empty()) << m.release << " no longer refers to:" << listed(missing);
    }
}

TEST(ModuleNames, EachReleaseDefinesExactlyItsOwnNamesEachKeptAsItStarts)
{
    for (const Module &m : modules()) {
        std::map<std::string, char> defined;
        for (const auto &s : symbols(m.object, "--defined-only"))
            if (s.second >= 'A' && s.second <= 'Z')
                defined.insert(s);
        std::set<std::string> extra, missing;
        for (const auto &d : defined) {
            auto want = m.exports.find(d.first);
            if (want == m.exports.end())
                extra.insert(d.first);
            else
                EXPECT_NE(std::string::npos, want->second.find(d.second))
                    << m.release << ": " << d.first << " is of kind " << d.second << ", expected " << want->second;
        }
        for (const auto &e : m.exports)
            if (!defined.count(e.first))
                missing.insert(e.first);
        EXPECT_TRUE(extra.empty()) << m.release << " defines names of its own beyond the list:" << listed(extra);
        EXPECT_TRUE(missing.empty()) << m.release << " lacks:" << listed(missing);
    }
}

TEST(ModuleNames, NoRuntimeSectionIsEmitted)
{
    for (const Module &m : modules()) {
        std::string command = std::string(OBJDUMP_PROGRAM) + " -h " + m.object;
        FILE *p = popen(command.c_str(), "r");
        ASSERT_NE(nullptr, p);
        std::string sections;
        char line[512];
        while (fgets(line, sizeof line, p))
            sections += line;
        pclose(p);
        EXPECT_EQ(std::string::npos, sections.find(".gcc_except_table")) << m.release << "\n" << sections;
        EXPECT_EQ(std::string::npos, sections.find(".init_array")) << m.release << ": no static constructors";
    }
}

} // namespace
