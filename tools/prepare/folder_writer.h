// The tester's folder: config.txt within what its reader accepts, the cue clips, and writing it
// all beside the target first so that a failure leaves nothing half-written.
#pragma once
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "file_list.h"
#include "folder_format.h"

namespace prepare {

// The tester's limits are in folder_format.h.
const int MAX_CANDIDATES = MAX_ENCODERS - 1;  // the first encoder being the original
const size_t MAX_FOLDER_NAME = 255; // bytes in a name of a folder on the file systems we meet

const char *const ORIGINAL_LABEL = "original";

struct TestDefinition {
    std::string name;
    int pass = 9, trials = 10;
    std::vector<std::string> labels;    // candidates, in order
    std::vector<std::string> suffixes;  // one per candidate
    std::vector<std::string> sounds;
};

// Why a text cannot be a label / test name / sound name of the tester, or "" when it can.
std::string label_problem(const std::string &label);
std::string name_problem(const std::string &name);
std::string sound_problem(const std::string &sound);

// Parses PASS/TRIALS; false with a one-line reason.
bool parse_criteria(const std::string &text, int &pass, int &trials, std::string &error);

// File-name suffixes for the labels: "_" and the label's safe characters, made distinct.
std::vector<std::string> suffixes_for(const std::vector<std::string> &labels);

// Why the definition does not fit the tester (lengths of lines and clip names), or "".
std::string definition_problem(const TestDefinition &def);

std::string config_text(const TestDefinition &def);

// The six cue clips: path in the folder (CUE_FILE_*) and raw bytes.
struct Cue {
    const char *file;
    std::string bytes;
};
std::vector<Cue> cue_clips();

// Files that make a test folder (and are replaced with --force): config.txt, syssound/, the
// clips at its top and the list of their SHA-256. Result logs and everything else stay.
bool is_test_file(const std::string &name);

// Why a path cannot be an OUTPUT-FOLDER ("", ".", ".." or "/" as its last part, or a name the
// file system cannot hold), or "" when it can.
std::string target_problem(const std::string &target);

// Holds off every signal while it lives, so that a signal handler sees the writer's record of
// what it made whole.
class SignalsHeld {
public:
    SignalsHeld();
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;

private:
    sigset_t saved_;
};

// A folder written beside its target and moved into place by commit(). Destroying it before
// commit removes everything it wrote.
class FolderWriter {
public:
    FolderWriter() = default;
    ~FolderWriter();
    FolderWriter(const FolderWriter &) = delete;
    FolderWriter &operator=(const FolderWriter &) = delete;

    // Checks the target (refused when it holds test files, unless force) and makes the
    // temporary folder. False with a one-line message; exit_status tells 1 or 2.
    bool begin(const std::string &target, bool force, std::string &error);
    bool write(const std::string &relative, const std::string &bytes, std::string &error);
    // The list of every file written so far with its SHA-256 (tool_common::FILE_LIST_NAME).
    bool write_file_list(std::string &error);
    bool commit(std::string &error);
    void discard();  // removes what was written
    // The same from a signal handler: unlink and rmdir only, on what is recorded.
    void discard_now() const;

private:
    void record(const std::string &path);
    std::string target_, temp_;
    std::vector<std::string> made_;  // inside temp_, in the order made
    std::vector<tool_common::ListedFile> written_;  // relative to the folder, with their SHA-256
    bool target_exists_ = false;
};

// Removes a folder and what is in it.
void remove_tree(const std::string &path);

} // namespace prepare
