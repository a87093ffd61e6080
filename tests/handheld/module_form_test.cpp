// The module for the handheld as its loader takes it: a 32-bit little-endian MIPS32 relocatable
// object with absolute addressing only (no position-independent code, no abicalls, nothing reached
// through the global pointer), which the loader relocates itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string output_of(const std::string &command)
{
    // popen runs the command through the shell; if it cannot start, the empty output makes the
    // field checks fail rather than crash.
    FILE *p = popen(command.c_str(), "r");
    std::string out;
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // pclose gives the command's exit status; a nonzero status fails the test, but the output read
    // so far is still returned.
    EXPECT_EQ(0, pclose(p)) << command;
    return out;
}

std::vector<std::string> modules()
{
    std::vector<std::string> out;
    // The list is separated by whitespace; an empty list gives no modules.
    std::istringstream in(HANDHELD_MODULES);
    for (std::string path; in >> path;)
        out.push_back(path);
    return out;
}

// The value of "Field:" in readelf's header listing.
std::string header_field(const std::string &header, const std::string &field)
{
    std::istringstream in(header);
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find(field + ":");
        if (at != std::string::npos) {
            // The blanks after the colon are skipped, so "  Class:    ELF32" gives "ELF32". Only
            // the first line holding the field counts, and a field with nothing after its colon
            // gives "".
            size_t value = line.find_first_not_of(' ', at + field.size() + 1);
            return value == std::string::npos ? "" : line.substr(value);
        }
    }
    return "";
}

void expect_relocatable_32_bit_little_endian_mips32(const std::string &object)
{
    std::string header = output_of(std::string(READELF_PROGRAM) + " -h " + object);
    EXPECT_EQ("ELF32", header_field(header, "Class"));
    EXPECT_EQ("2's complement, little endian", header_field(header, "Data"));
    EXPECT_EQ("REL (Relocatable file)", header_field(header, "Type"));
    EXPECT_EQ("MIPS R3000", header_field(header, "Machine"));
    std::string flags = header_field(header, "Flags");
    std::set<std::string> words;
    std::istringstream in(flags);
    // The Flags value is a comma-separated list; each word has its leading blanks removed before
    // it is looked up.
    for (std::string w; std::getline(in, w, ',');)
        words.insert(w.substr(w.find_first_not_of(' ')));
    EXPECT_TRUE(words.count("mips32")) << flags;
    EXPECT_TRUE(words.count("o32")) << flags;
    EXPECT_FALSE(words.count("pic")) << flags;
    // readelf lists abicalls among the flags as "cpic".
    EXPECT_FALSE(words.count("cpic")) << "abicalls: " << flags;
}

void expect_absolute_addressing_without_small_data(const std::string &object)
{
    std::string sections = output_of(std::string(OBJDUMP_PROGRAM) + " -h " + object);
    // Small-data, literal-pool and GOT sections are reached through the global pointer, so none of
    // them may appear in the section table.
    for (const char *name : {".sdata", ".sbss", ".scommon", ".lit4", ".lit8", ".got"})
        EXPECT_EQ(std::string::npos, sections.find(std::string(" ") + name)) << name << " in\n" << sections;
    // Jumps, words and address halves: what a loader of absolute code relocates.
    const std::set<std::string> absolute = {"R_MIPS_26", "R_MIPS_32", "R_MIPS_HI16", "R_MIPS_LO16"};
    std::istringstream in(output_of(std::string(READELF_PROGRAM) + " -rW " + object));
    int relocations = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string offset, info, type;
        // Only rows whose third field starts with R_MIPS_ are counted as relocations; header and
        // title lines fail this test.
        if (fields >> offset >> info >> type && type.rfind("R_MIPS_", 0) == 0) {
            relocations++;
            EXPECT_TRUE(absolute.count(type)) << line;
        }
    }
    // At least one relocation is required, so an empty or unreadable listing cannot pass.
    EXPECT_GT(relocations, 0);
}

TEST(HandheldModules, AreRelocatable32BitLittleEndianMips32ObjectsWithoutPicOrAbicalls)
{
    // Exactly two modules are expected; any other count stops the test before the checks.
    ASSERT_EQ(2u, modules().size());
    for (const std::string &object : modules()) {
        SCOPED_TRACE(object);
        expect_relocatable_32_bit_little_endian_mips32(object);
    }
}

TEST(HandheldModules, AddressEverythingAbsolutelyWithoutSmallData)
{
    for (const std::string &object : modules()) {
        SCOPED_TRACE(object);
        expect_absolute_addressing_without_small_data(object);
    }
}

} // namespace
