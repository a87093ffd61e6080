// The list of a test folder's files with their SHA-256: what sha256sum writes and checks, read
// back, verified, and the clips' digest that a listener's page computes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "file_list.h"
#include "harness.h"

using namespace tool_common;

namespace {

std::vector<ListedFile> list_of(const TempFolder &folder, const std::vector<std::string> &names)
{
    std::vector<ListedFile> files;
    for (const std::string &name : names)
        files.push_back({name, sha256_hex(folder.read(name))});
    return files;
}

int shell(const std::string &command)
{
    int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Names as a test folder has them, and the ones sha256sum writes in its escaped form.
const std::vector<std::string> NAMES = {"config.txt", "syssound/pi.raw", "bells.raw", "bells_mp3.raw",
                                        "back\\slash.raw", "line\nfeed.raw", "carriage\rreturn.raw"};

void write_files(const TempFolder &folder)
{
    for (size_t i = 0; i < NAMES.size(); i++)
        folder.write(NAMES[i], "clip " + std::to_string(i) + std::string(i * 1000, 'x'));
}

TEST(FileList, WrittenAsSha256sumWritesItAndCheckedByIt)
{
    TempFolder folder;
    write_files(folder);
    EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", sha256_hex(""));
    const std::string ours = file_list_text(list_of(folder, NAMES));
    // sha256sum given the same names in the same (bytewise) order writes the same bytes
    TempFolder scratch;
    std::string names;
    for (const std::string &name : NAMES)
        names += name + std::string(1, '\0');
    scratch.write("names", names);
    ASSERT_EQ(0, shell("cd '" + folder.path() + "' && LC_ALL=C sort -z '" + scratch.file("names") +
                       "' | xargs -0 sha256sum > '" + scratch.file("theirs") + "'"));
    const std::string theirs = scratch.read("theirs");
    EXPECT_EQ(theirs, ours);
    folder.write(FILE_LIST_NAME, ours);
    EXPECT_EQ(0, shell("cd '" + folder.path() + "' && sha256sum --quiet -c " + FILE_LIST_NAME));

    std::vector<ListedFile> read;
    std::string error;
    ASSERT_EQ(ListState::read, read_file_list(folder.path(), read, error)) << error;
    EXPECT_EQ(ours, file_list_text(read));
    EXPECT_EQ(std::vector<std::string>{}, verify_file_list(folder.path(), read));
}

TEST(FileList, ChangedMissingAndOtherFilesNamed)
{
    TempFolder folder;
    write_files(folder);
    folder.write(FILE_LIST_NAME, file_list_text(list_of(folder, NAMES)));
    folder.write("bells_mp3.raw", folder.read("bells_mp3.raw") + "!");
    unlink(folder.file("syssound/pi.raw").c_str());
    ASSERT_EQ(0, mkdir(folder.file("syssound/pi.raw").c_str(), 0755));
    unlink(folder.file("bells.raw").c_str());
    std::vector<ListedFile> read;
    std::string error;
    ASSERT_EQ(ListState::read, read_file_list(folder.path(), read, error)) << error;
    EXPECT_EQ((std::vector<std::string>{
                  "bells.raw: No such file or directory (listed in SHA256SUMS)",
                  "bells_mp3.raw: changed since SHA256SUMS was written (its SHA-256 differs)",
                  "syssound/pi.raw: not a regular file (listed in SHA256SUMS)",
              }),
              verify_file_list(folder.path(), read));
    // sha256sum agrees that these are the files that fail
    EXPECT_NE(0, shell("cd '" + folder.path() + "' && sha256sum --quiet -c SHA256SUMS 2>/dev/null >/dev/null"));
}

TEST(FileList, WhatIsNotSuchAListIsRefusedWithItsLine)
{
    const std::string hash(64, 'a');
    struct {
        const char *what;
        std::string text, error;
    } cases[] = {
        {"uppercase digits", std::string(64, 'A') + "  a.raw\n", "SHA256SUMS:1: not a line of sha256sum's list"},
        {"one blank", hash + " a.raw\n", "SHA256SUMS:1: not a line of sha256sum's list"},
        {"no name", hash + "  \n", "SHA256SUMS:1: not a line of sha256sum's list"},
        {"a short hash on line 2", hash + "  a.raw\n" + hash.substr(1) + "  b.raw\n", "SHA256SUMS:2: not a line"},
        {"an unknown escape", "\\" + hash + "  a\\tb.raw\n", "SHA256SUMS:1: not a line"},
        {"cut short", hash + "  a.raw", "SHA256SUMS:1: the list ends inside a line"},
        {"a parent", hash + "  ../secret\n", "SHA256SUMS:1: names a file outside the folder: ../secret"},
        {"inside a parent", hash + "  syssound/../../secret\n", "SHA256SUMS:1: names a file outside the folder"},
        {"an absolute name", hash + "  /etc/passwd\n", "SHA256SUMS:1: names a file outside the folder: /etc/passwd"},
    };
    for (const auto &c : cases) {
        TempFolder folder;
        folder.write(FILE_LIST_NAME, c.text);
        std::vector<ListedFile> files;
        std::string error;
        EXPECT_EQ(ListState::unreadable, read_file_list(folder.path(), files, error)) << c.what;
        EXPECT_EQ(0u, error.find(c.error)) << c.what << ": " << error;
    }
    TempFolder empty;
    std::vector<ListedFile> files;
    std::string error;
    EXPECT_EQ(ListState::absent, read_file_list(empty.path(), files, error));
    // binary mode, as sha256sum -b writes it, is the same on this system
    empty.write(FILE_LIST_NAME, hash + " *a.raw\n");
    ASSERT_EQ(ListState::read, read_file_list(empty.path(), files, error)) << error;
    EXPECT_EQ("a.raw", files.at(0).name);
}

// The clips' digest leaves config.txt out (it may differ between listeners) and changes with any
// clip; it is the SHA-256 of the list's lines of the clips, which the page computes alike.
TEST(FileList, ClipsDigestCoversEveryClipButNotConfig)
{
    const std::vector<ListedFile> files = {{"config.txt", std::string(64, '1')},
                                           {"s.raw", std::string(64, '2')},
                                           {"syssound/pi.raw", std::string(64, '3')}};
    const std::string digest = clips_digest(files);
    EXPECT_EQ(sha256_hex(std::string(64, '2') + "  s.raw\n" + std::string(64, '3') + "  syssound/pi.raw\n"), digest);
    std::vector<ListedFile> other_config = files, other_clip = files, other_order = {files[2], files[1], files[0]};
    other_config[0].sha256 = std::string(64, '4');
    other_clip[2].sha256 = std::string(64, '4');
    EXPECT_EQ(digest, clips_digest(other_config));
    EXPECT_EQ(digest, clips_digest(other_order));
    EXPECT_NE(digest, clips_digest(other_clip));
}

// A log's digest covers its sound's clips and nothing else: not config.txt, the cues, another
// sound's clips, nor a file that merely begins with the sound's name; any of its own clips changes it.
TEST(FileList, SoundDigestCoversTheSoundsClipsAlone)
{
    const std::vector<std::string> suffixes = {"", "_1"};
    const std::vector<ListedFile> files = {{"config.txt", std::string(64, '1')},      {"s.raw", std::string(64, '2')},
                                           {"s_1.raw", std::string(64, '3')},         {"s_2.raw", std::string(64, '4')},
                                           {"syssound/pi.raw", std::string(64, '5')}, {"t_1.raw", std::string(64, '6')}};
    const std::string digest = sound_digest(files, "s", suffixes);
    EXPECT_EQ(sha256_hex(std::string(64, '2') + "  s.raw\n" + std::string(64, '3') + "  s_1.raw\n"), digest);
    struct Case {
        const char *changed;
        bool counts;
    } cases[] = {{"config.txt", false}, {"s_2.raw", false}, {"syssound/pi.raw", false}, {"t_1.raw", false},
                 {"s.raw", true},       {"s_1.raw", true}};
    for (const Case &c : cases) {
        std::vector<ListedFile> changed = files;
        for (ListedFile &f : changed)
            if (f.name == c.changed)
                f.sha256 = std::string(64, 'f');
        EXPECT_EQ(c.counts, digest != sound_digest(changed, "s", suffixes)) << c.changed;
    }
    std::vector<ListedFile> reversed(files.rbegin(), files.rend());
    EXPECT_EQ(digest, sound_digest(reversed, "s", suffixes)) << "the list's order";
    EXPECT_EQ("", sound_digest(files, "u", suffixes)) << "a sound the list does not name";
}

} // namespace
