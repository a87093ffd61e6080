// The tester's module is built to be linked on the handheld too: it may refer to no name outside
// its list of imports from the standard library, the kit and the system, and to no C++ runtime.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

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

// Lines of "nm -P OPTIONS OBJECT" ("NAME TYPE ...") as (type, name).
std::vector<std::pair<char, std::string>> symbols(const char *options)
{
    std::string command = std::string(NM_PROGRAM) + " -P " + options + " " + EARBENCH_MODULE_OBJECT;
    FILE *p = popen(command.c_str(), "r");
    std::vector<std::pair<char, std::string>> out;
    if (!p)
        return out;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        char type = 0;
        char name[400] = "";
        if (sscanf(line, "%399s %c", name, &type) == 2)
            out.push_back({type, name});
    }
    EXPECT_EQ(0, pclose(p)) << command;
    return out;
}

TEST(ModuleImports, OnlyTheListedNamesAreLeftToTheLink)
{
    auto undefined = symbols("-u");
    ASSERT_FALSE(undefined.empty());
    for (const auto &s : undefined)
        EXPECT_TRUE(imports.count(s.second)) << "the module needs " << s.second;
}

TEST(ModuleImports, EveryDefinedNameIsPlainAndNoRuntimeSectionIsEmitted)
{
    std::set<std::string> defined;
    for (const auto &s : symbols("--defined-only"))
        if (s.first >= 'A' && s.first <= 'Z')
            defined.insert(s.second);
    for (const char *name : {"main", "renew_fp", "readline", "init_raw_common", "rand_mt", "abx_save_and_setup",
                             "init_abchr", "abchr_save_and_setup", "check_up_key", "audioCallback",
                             "setupCallbacks", "callbackThread", "exitCallback", "module_info",
                             "sce_newlib_attribute", "SND_SILENCE", "SND_COLLISION", "rand_mt_ctx", "RBANK", "rbank", "fp", "fpi", "test_abx_errata"})
        EXPECT_TRUE(defined.count(name)) << name;
    for (const std::string &name : defined)
        EXPECT_NE(0u, name.find("_Z")) << "mangled, so not plain C linkage: " << name;
    std::string command = std::string(OBJDUMP_PROGRAM) + " -h " + EARBENCH_MODULE_OBJECT;
    FILE *p = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::string sections;
    char line[512];
    while (fgets(line, sizeof line, p))
        sections += line;
    pclose(p);
    EXPECT_EQ(std::string::npos, sections.find(".gcc_except_table")) << sections;
    EXPECT_EQ(std::string::npos, sections.find(".init_array")) << "no static constructors";
}

} // namespace
