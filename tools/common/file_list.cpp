/*
 * Writes, reads and checks a folder's list of files with their SHA-256, in the line form sha256sum
 * uses, and derives digests from parts of that list. file_list_text sorts the entries and writes
 * each as hash, two blanks and name, escaping awkward names. read_file_list reverses that and
 * checks each name, and verify_file_list hashes every listed file again. clips_digest and
 * sound_digest hash the text file_list_text makes of the entries they pick, so the entries' order
 * does not matter.
 */
#include "file_list.h"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "folder_format.h"

namespace tool_common {

namespace {

const size_t LIST_BYTES_MAX = 1 << 20;  // a test of 30 sounds and 10 clips each lists about 300 files

// Two digits per byte, high half first, so 0xa7 gives "a7" and a whole digest gives the 64
// lowercase digits is_sha256_hex accepts.
std::string hex_of(const uint8_t *digest)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < SHA256_DIGEST_SIZE; i++) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

// sha256sum's form of a name that holds a backslash, a line feed or a carriage return: the line
// begins with a backslash and those characters are written as \\, \n and \r.
bool needs_escape(const std::string &name)
{
    return name.find_first_of("\\\n\r") != std::string::npos;
}

std::string escaped(const std::string &name)
{
    std::string out;
    for (char c : name)
        out += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : std::string(1, c);
    return out;
}

// Undoes escaped: a backslash must be followed by another backslash, n or r. A backslash at the
// end or before anything else makes it false, with NAME only partly built.
bool unescaped(const std::string &text, std::string &name)
{
    name.clear();
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\\') {
            name += text[i];
            continue;
        }
        if (++i == text.size())
            return false;
        char c = text[i];
        if (c != '\\' && c != 'n' && c != 'r')
            return false;
        name += c == '\\' ? '\\' : c == 'n' ? '\n' : '\r';
    }
    return true;
}

// A name the list may hold: relative, inside the folder, without empty, "." or ".." parts.
bool inside_folder(const std::string &name)
{
    if (name.empty() || name[0] == '/')
        return false;
    // Each slash-separated part is checked in turn: "syssound/pi.raw" passes, "a//b" and "a/" fail
    // on an empty part, and "../x" fails on its first part.
    size_t start = 0;
    while (true) {
        size_t slash = name.find('/', start);
        std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

// Reads a regular file whole (up to `limit` bytes); false with errno set, EFBIG past the limit,
// EISDIR or EINVAL for what is not a regular file.
bool read_regular(const std::string &path, size_t limit, std::string &bytes)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO, which the regular-file check then refuses.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int saved = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        close(fd);
        errno = saved;
        return false;
    }
    char buffer[65536];
    ssize_t n;
    bytes.clear();
    while ((n = read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        // A file of exactly LIMIT bytes is read whole; one byte more gives EFBIG.
        if (n < 0 || bytes.size() + (size_t)n > limit) {
            int saved = n < 0 ? errno : EFBIG;
            close(fd);
            errno = saved;
            return false;
        }
        bytes.append(buffer, (size_t)n);
    }
    close(fd);
    return true;
}

} // namespace

bool is_sha256_hex(const std::string &text)
{
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string sha256_hex(const std::string &bytes)
{
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, bytes.size(), (const uint8_t *)bytes.data());
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, sizeof digest, digest);
    return hex_of(digest);
}

bool sha256_of_file(const std::string &path, std::string &hex, std::string &error)
{
    // The bytes are hashed as each 64 KiB piece arrives, so no size limit applies and the file is
    // never held whole.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = fd < 0 ? strerror(errno) : "not a regular file";
        if (fd >= 0)
            close(fd);
        return false;
    }
    sha256_ctx context;
    sha256_init(&context);
    uint8_t buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = strerror(errno);
            close(fd);
            return false;
        }
        sha256_update(&context, (size_t)n, buffer);
    }
    close(fd);
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, sizeof digest, digest);
    hex = hex_of(digest);
    return true;
}

std::string file_list_text(std::vector<ListedFile> files)
{
    // FILES is a copy, so sorting leaves the caller's vector alone. An escaped line puts its
    // backslash before the hash, not before the name.
    std::sort(files.begin(), files.end(), [](const ListedFile &a, const ListedFile &b) { return a.name < b.name; });
    std::string text;
    for (const ListedFile &f : files)
        text += needs_escape(f.name) ? "\\" + f.sha256 + "  " + escaped(f.name) + "\n" : f.sha256 + "  " + f.name + "\n";
    return text;
}

ListState read_file_list(const std::string &folder, std::vector<ListedFile> &files, std::string &error)
{
    files.clear();
    std::string text;
    const std::string path = folder + "/" + FILE_LIST_NAME;
    // Only ENOENT means absent. Any other failure, including a list over LIST_BYTES_MAX, is
    // unreadable.
    if (!read_regular(path, LIST_BYTES_MAX, text)) {
        if (errno == ENOENT)
            return ListState::absent;
        error = std::string(FILE_LIST_NAME) + ": cannot read: " + strerror(errno);
        return ListState::unreadable;
    }
    size_t start = 0;
    // Every line, the last one too, must end in a line feed, and an empty list reads as no files.
    // The first bad line returns at once, and FILES keeps the lines read before it.
    for (int line_number = 1; start < text.size(); line_number++) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            error = std::string(FILE_LIST_NAME) + ":" + std::to_string(line_number) + ": the list ends inside a line";
            return ListState::unreadable;
        }
        std::string line = text.substr(start, end - start);
        start = end + 1;
        const bool escaped_line = !line.empty() && line[0] == '\\';
        if (escaped_line)
            line.erase(0, 1);
        ListedFile f;
        f.sha256 = line.substr(0, 64);
        // "HASH  NAME" (text mode) or "HASH *NAME" (binary mode): the same bytes on this system
        bool well_formed = line.size() > 66 && is_sha256_hex(f.sha256) && line[64] == ' ' &&
                           (line[65] == ' ' || line[65] == '*');
        // The size test leaves at least one byte of name. Only a well-formed escaped line is
        // unescaped, so a backslash in a plain line stays in its name. The escaped line "\HASH
        // a\nb" gives the name a, line feed, b.
        std::string name = well_formed ? line.substr(66) : "";
        if (well_formed && escaped_line)
            well_formed = unescaped(name, f.name);
        else
            f.name = name;
        if (!well_formed) {
            error = std::string(FILE_LIST_NAME) + ":" + std::to_string(line_number) +
                    ": not a line of sha256sum's list (64 lowercase hexadecimal digits, two blanks, a name)";
            return ListState::unreadable;
        }
        if (!inside_folder(f.name)) {
            error = std::string(FILE_LIST_NAME) + ":" + std::to_string(line_number) +
                    ": names a file outside the folder: " + f.name;
            return ListState::unreadable;
        }
        files.push_back(f);
    }
    return ListState::read;
}

// Problems follow the list's order, and a name listed twice is checked twice. The exact comparison
// fits the lowercase digests that read_file_list admits.
std::vector<std::string> verify_file_list(const std::string &folder, const std::vector<ListedFile> &files)
{
    std::vector<std::string> problems;
    for (const ListedFile &f : files) {
        std::string hex, error;
        if (!sha256_of_file(folder + "/" + f.name, hex, error))
            problems.push_back(f.name + ": " + error + " (listed in " + FILE_LIST_NAME + ")");
        else if (hex != f.sha256)
            problems.push_back(f.name + ": changed since " + FILE_LIST_NAME + " was written (its SHA-256 differs)");
    }
    return problems;
}

std::string clips_digest(const std::vector<ListedFile> &files)
{
    // Every entry named CONFIG_FILE is dropped, and the rest are hashed as the lines
    // file_list_text writes for them.
    std::vector<ListedFile> clips;
    for (const ListedFile &f : files)
        if (f.name != CONFIG_FILE)
            clips.push_back(f);
    return sha256_hex(file_list_text(clips));
}

std::string sound_digest(const std::vector<ListedFile> &files, const std::string &sound,
                         const std::vector<std::string> &suffixes)
{
    // A set, so a suffix given twice adds only one name. The hashed text is sorted, so the order
    // of SUFFIXES and FILES does not change the digest.
    std::set<std::string> names;
    for (const std::string &suffix : suffixes)
        names.insert(sound + suffix + CLIP_EXTENSION);
    std::vector<ListedFile> clips;
    for (const ListedFile &f : files)
        if (names.count(f.name))
            clips.push_back(f);
    return clips.empty() ? "" : sha256_hex(file_list_text(clips));
}

} // namespace tool_common
