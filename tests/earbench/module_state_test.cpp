// EARBENCH_STATE, which the fuzz targets reset the module with, names every variable of each
// release's module: a variable added to the module and not to the list fails here, by its name.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "earbench.h"

namespace {

#define NAME(x) #x,
const std::set<std::string> listed = {EARBENCH_STATE(NAME)};
#undef NAME

// Kept apart from the list, each for its reason.
const std::set<std::string> apart = {
    "sce_newlib_attribute",              // the loader's, never written
    "module_info",                       // read-only: the loader's record and the cue table, among
    "cue_files",                         // the data where position-independent code relocates them
    "check_up_key::oldButtons",          // the controller's; an empty pass resets it
    "rand_mt_init_remain",               // release 2.3's draw rule: seeded once, then 0 for good
    "rand_mt::rand_mt_init_remain",      // release 2.4's, the same inside rand_mt
};

// The names of the variables an object defines (data and zeroed data, local or not), demangled.
std::set<std::string> variables(const char *object)
{
    std::string command = std::string(NM_PROGRAM) + " -P -C --defined-only " + object;
    FILE *p = popen(command.c_str(), "r");
    std::set<std::string> out;
    if (!p)
        return out;
    char line[512];
    while (fgets(line, sizeof line, p)) {  // "NAME TYPE VALUE SIZE"
        char name[400] = "";
        char type = 0;
        if (sscanf(line, "%399s %c", name, &type) == 2 && strchr("bBdD", type))
            out.insert(name);
    }
    EXPECT_EQ(0, pclose(p)) << command;
    return out;
}

TEST(ModuleState, TheListNamesEveryVariableOfEachRelease)
{
    for (const char *object : {EARBENCH_MODULE_OBJECT, EARBENCH_MODULE_2_3_OBJECT}) {
        std::set<std::string> found = variables(object);
        ASSERT_FALSE(found.empty()) << object;
        for (const std::string &name : found)
            EXPECT_TRUE(listed.count(name) || apart.count(name))
                << object << " defines " << name << ", which EARBENCH_STATE does not name";
        for (const std::string &name : listed)
            EXPECT_TRUE(found.count(name)) << "EARBENCH_STATE names " << name << ", which " << object << " lacks";
    }
}

} // namespace
