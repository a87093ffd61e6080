// The list of a test folder's files with their SHA-256, as `sha256sum` writes and checks it, so
// that the clips a listener hears can be shown to be the clips that were prepared.
#pragma once
#include <string>
#include <vector>

namespace tool_common {

// In the test folder, beside config.txt; `sha256sum -c SHA256SUMS` in the folder checks it.
const char *const FILE_LIST_NAME = "SHA256SUMS";

struct ListedFile {
    std::string name;    // relative to the folder, such as "syssound/pi.raw"
    std::string sha256;  // 64 lowercase hexadecimal digits
};

std::string sha256_hex(const std::string &bytes);

// The SHA-256 of a file's bytes; false with a one-line reason when it cannot be read.
bool sha256_of_file(const std::string &path, std::string &hex, std::string &error);

// The list's text: a "HASH  NAME" line per file, sorted by name (bytewise); a name with a
// backslash or a line feed is written in sha256sum's escaped form.
std::string file_list_text(std::vector<ListedFile> files);

enum class ListState { absent, read, unreadable };

// Reads FOLDER's list. absent when there is none; unreadable, with a one-line reason that names
// the line, when it is not such a list or names a file outside the folder.
ListState read_file_list(const std::string &folder, std::vector<ListedFile> &files, std::string &error);

// Hashes every listed file again: one line per file that is missing, not a regular file, or
// holds other bytes than the list says ("NAME: ..."); none when all match.
std::vector<std::string> verify_file_list(const std::string &folder, const std::vector<ListedFile> &files);

// The digest of every file a listener's page receives: the SHA-256 of the list's text without
// config.txt (which may differ between listeners), that is, of the clips and the cue clips. Pages
// sent it with each log before they sent sound_digest; the report still reads it.
std::string clips_digest(const std::vector<ListedFile> &files);

// The digest that goes with a log of SOUND: the rule of clips_digest over that sound's clips
// alone, "SOUND" + suffix + ".raw" for each of the test's encoder SUFFIXES (the original's first),
// as far as FILES lists them. The page computes the same from the clips of the sound as it
// received them: each clip's SHA-256, the "HASH  NAME\n" lines sorted by name, and the SHA-256
// of those lines. "" when FILES lists none of the sound's clips.
std::string sound_digest(const std::vector<ListedFile> &files, const std::string &sound,
                         const std::vector<std::string> &suffixes);

// 64 lowercase hexadecimal digits.
bool is_sha256_hex(const std::string &text);

} // namespace tool_common
