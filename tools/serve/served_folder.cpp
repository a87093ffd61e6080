/*
 * Builds the ServedTest for a folder. It decides whether the folder holds an earbench or a
 * pairtrial test, lists the file names that program reads, and keeps those that are regular files
 * inside the folder with no link on the way. open_served_test resolves the folder first, because
 * add_file compares each file's resolved path with it. The other functions turn a ServedTest into
 * what the page asks for. served_file looks a file up by name, manifest_json writes the JSON
 * description using json_string and percent_encode, and read_introduction reads the optional
 * introduction text.
 */
#include "served_folder.h"
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdio>
#include <cstdlib>

#include "check.h"
#include "folder_format.h"
#include "pairtrial_folder.h"
#include "no_links.h"

namespace serve {

namespace {

const size_t TESTER_PATH_MAX = TEXT_SIZE - 1;  // the tester's path record
const char *const CUES_2_4[] = {CUE_FILES_2_4};
const char *const PAIRTRIAL_CUE_NAMES[] = {PAIRTRIAL_CUE_FILES};
const char *const PAIRTRIAL_PIECE_NAMES[] = {PAIRTRIAL_PIECES};
const char *const PAIRTRIAL_VERSION_SUFFIXES[] = {PAIRTRIAL_VERSIONS};

// lstat does not follow a link, so a dangling link still counts as present.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> pairtrial_files()
{
    // Pairtrial's cue clips come first, then each piece in each version. Two pieces and three
    // versions give six clip names.
    std::vector<std::string> names(std::begin(PAIRTRIAL_CUE_NAMES), std::end(PAIRTRIAL_CUE_NAMES));
    for (const char *piece : PAIRTRIAL_PIECE_NAMES)
        for (const char *version : PAIRTRIAL_VERSION_SUFFIXES)
            names.push_back(std::string(piece) + version + PAIRTRIAL_CLIP_EXTENSION);
    return names;
}

// The files earbench reads, in its order: the cue clips, config.txt, each sound in each encoder.
std::vector<std::string> earbench_files(const std::string &release, const prepare::ConfigReading &config)
{
    // Release 2.3 reads one cue fewer, so the last of the 2.4 cues is dropped.
    std::vector<std::string> names(std::begin(CUES_2_4), std::end(CUES_2_4) - (release == "2.3" ? 1 : 0));
    names.push_back(CONFIG_FILE);
    for (const std::string &sound : config.sounds)
        for (const std::string &suffix : config.suffixes)
            names.push_back(sound + suffix + CLIP_EXTENSION);
    return names;
}

// Adds PATH when the program would read it and it is a regular file inside the folder.
void add_file(ServedTest &test, const std::string &path)
{
    for (const ServedFile &f : test.files)
        if (f.path == path)
            return;  // two encoders with one suffix share a clip
    if (path.size() > TESTER_PATH_MAX)
        return;  // never opened
    std::string full = test.folder + "/" + path;
    char resolved[PATH_MAX];
    struct stat st;
    // realpath and stat follow links. A file reached through a link that stays inside the folder
    // passes here and is caught by open_without_links below.
    if (!realpath(full.c_str(), resolved) || stat(resolved, &st) != 0)
        return;  // missing: the program reports it itself
    std::string real = resolved;
    // The comparison is with the folder plus '/', so a sibling such as /t/a2 does not pass as
    // inside /t/a.
    if (real.compare(0, test.folder.size() + 1, test.folder + "/") != 0) {
        test.left_out.push_back(path + ": not served, it leads outside the folder");
        return;
    }
    // O_NONBLOCK keeps a FIFO from making the open wait. The descriptor is only a check and is
    // closed at once.
    int fd = open_without_links(full, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        test.left_out.push_back(path + ": not served, it is a link or lies behind one (the server follows none)");
        return;
    }
    close(fd);
    // The type and size checked here come from the stat of the resolved path.
    if (!S_ISREG(st.st_mode))
        return;  // the program reads only regular files
    // config.txt is exempt from the clip size limit.
    if (path != CONFIG_FILE && st.st_size > CLIP_BYTES_MAX)
        return;  // the program never opens it
    test.files.push_back({path, full, (long long)st.st_size});
}

} // namespace

bool open_served_test(const std::string &folder, const std::string &release, ServedTest &test,
                      std::string &error)
{
    char resolved[PATH_MAX];
    struct stat st;
    // The folder must still be a folder after its links are resolved.
    if (!realpath(folder.c_str(), resolved) || stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = folder + ": no such folder";
        return false;
    }
    // The test is reset, so nothing from an earlier call remains.
    test = ServedTest();
    test.folder = resolved;
    std::vector<std::string> names;
    // config.txt decides. With it the folder is earbench's, and an empty release defaults to 2.4.
    if (exists(test.folder + "/config.txt")) {
        prepare::ConfigReading config = prepare::read_config(test.folder);
        test.program = "earbench";
        test.release = release.empty() ? "2.4" : release;
        test.title = config.testname;
        test.sounds = config.sounds;
        test.encoders = config.names;
        test.suffixes = config.suffixes;
        names = earbench_files(test.release, config);
    } else {
        names = pairtrial_files();
        bool any = false;
        // Only names containing pairtrial's clip extension count. At least one of them must be
        // present for the folder to be taken as pairtrial's.
        for (const std::string &name : names)
            any = any || (name.find(PAIRTRIAL_CLIP_EXTENSION) != std::string::npos && exists(test.folder + "/" + name));
        if (!any) {
            error = folder + ": neither a test for earbench (no config.txt) nor for pairtrial (none of its clips)";
            return false;
        }
        if (!release.empty()) {
            error = folder + ": a folder for pairtrial, which has no releases: leave out --release";
            return false;
        }
        test.program = "pairtrial";
    }
    for (const std::string &name : names)
        add_file(test, name);
    return true;
}

bool read_introduction(const ServedTest &test, std::string &text, std::string &error)
{
    text.clear();
    std::string path = test.folder + "/" + INTRODUCTION_FILE;
    int fd = open_without_links(path, O_RDONLY | O_NONBLOCK);
    // A missing file means no introduction, which is not an error.
    if (fd < 0 && errno == ENOENT)
        return true;
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // strerror is added only when open failed. A folder or a device gets the message without
        // it.
        error = path + ": not a plain text file the server can read" + (fd < 0 ? std::string(" (") + strerror(errno) + ")" : "");
        if (fd >= 0)
            close(fd);
        return false;
    }
    if ((size_t)st.st_size > INTRODUCTION_MAX) {
        close(fd);
        error = path + ": over " + std::to_string(INTRODUCTION_MAX / 1024) + " KiB; the page shows a short text";
        return false;
    }
    text.resize((size_t)st.st_size);
    // The text is cut to the count read_at returns.
    text.resize(read_at(fd, 0, &text[0], text.size()));
    close(fd);
    return true;
}

const ServedFile *served_file(const ServedTest &test, const std::string &path)
{
    // A linear search in the program's reading order. The first entry with the name wins, and
    // add_file never adds a name twice.
    for (const ServedFile &f : test.files)
        if (f.path == path)
            return &f;
    return nullptr;
}

std::string json_string(const std::string &text)
{
    std::string out = "\"";
    const unsigned char *s = (const unsigned char *)text.data();
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned c = s[i];
        if (c < 0x80) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += (char)c;
            } else if (c < 0x20 || c == 0x7f) {
                char hex[8];
                snprintf(hex, sizeof hex, "\\u%04x", c);
                out += hex;
            } else {
                out += (char)c;
            }
            i++;
            continue;
        }
        // A whole, shortest-form UTF-8 sequence passes; anything else is one U+FFFD per byte.
        int len = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
        // The lead byte sets the length: C2–DF gives 2, E0–EF gives 3, F0–F4 gives 4. A byte in
        // 80–C1 or F5–FF starts nothing.
        bool whole = len > 0 && i + len <= n;
        for (int k = 1; whole && k < len; k++)
            whole = (s[i + k] & 0xc0) == 0x80;
        // Refuses overlong three-byte forms (E0 followed by a byte below A0) and surrogates (ED
        // followed by A0 or above).
        if (whole && len == 3)
            whole = !(c == 0xe0 && s[i + 1] < 0xa0) && !(c == 0xed && s[i + 1] >= 0xa0);
        // Refuses overlong four-byte forms (F0 followed by a byte below 90) and code points past
        // U+10FFFF (F4 followed by 90 or above).
        if (whole && len == 4)
            whole = !(c == 0xf0 && s[i + 1] < 0x90) && !(c == 0xf4 && s[i + 1] >= 0x90);
        if (whole) {
            out.append(text, i, len);
            i += len;
        } else {
            // One replacement per bad byte, and the bytes after it are judged afresh. C3 28 gives
            // U+FFFD followed by '('.
            out += "\xef\xbf\xbd";
            i++;
        }
    }
    return out + "\"";
}

std::string percent_encode(const std::string &path)
{
    static const char *const HEX = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        // '/' is kept, so path separators survive in the url.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += (char)c;
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

std::string manifest_json(const ServedTest &test, const std::string &config_query)
{
    // A pairtrial test has no release and gets JSON null.
    std::string out = "{\"program\":" + json_string(test.program) + ",\"release\":" +
                      (test.release.empty() ? std::string("null") : json_string(test.release)) +
                      ",\"title\":" + json_string(test.title) + ",\"files\":[";
    for (size_t i = 0; i < test.files.size(); i++) {
        const ServedFile &f = test.files[i];
        out += (i ? ",{" : "{");
        // The listener query goes only on config.txt's url.
        std::string query = f.path == CONFIG_FILE ? config_query : "";
        out += "\"path\":" + json_string(f.path) + ",\"url\":" + json_string("files/" + percent_encode(f.path) + query) +
               ",\"size\":" + std::to_string(f.size) + "}";
    }
    return out + "]}";
}

} // namespace serve
