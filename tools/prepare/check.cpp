/*
 * Works out, without changing anything, what the tester would complain about in a test folder.
 * read_config walks config.txt through the tester's line reader, section by section in a fixed
 * order (test name, criteria, encoder list, sound list), collecting the tester's own messages
 * instead of stopping at the first. check_folder stats the cue clips, adds read_config's problems,
 * then stats each sound's clip for every encoder suffix and compares frame counts. Clip sizes are
 * judged in 4-byte frames, two 16-bit channels each.
 */
#include "check.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "folder_format.h"

namespace prepare {

namespace {

// The cue clips, checked first because the tester loads them before config.txt.
const char *const CUES[] = {CUE_FILES_2_4};

// Whether a line is the tag of a section, as the tester's reader takes it.
bool is_tag(const std::string &line, const char *tag)
{
    // A prefix match: a tag line with anything after the tag still counts, and an empty line never
    // matches a non-empty tag.
    return line.compare(0, strlen(tag), tag) == 0;
}

// One line as the tester's reader takes it: at most 238 characters, cut at "\r" and "\n"; what
// does not fit is the next line. False at the end of the file.
bool read_line(FILE *f, std::string &line)
{
    char buffer[TEXT_SIZE];
    line.clear();
    // fgets with TEXT_SIZE - 1 stores at most TEXT_SIZE - 2 characters, so a longer line is split
    // and its remainder comes back on the next call. A null file reads as an immediate end, so a
    // missing config.txt behaves as an empty one.
    if (!f || !fgets(buffer, TEXT_SIZE - 1, f))
        return false;
    line = buffer;
    size_t end = line.find_first_of("\r\n");
    if (end != std::string::npos)
        line.resize(end);
    return true;
}

// Replaces only the first "%s"; a pattern without one comes back unchanged.
std::string format(const char *pattern, const std::string &text)
{
    std::string out = pattern;
    size_t at = out.find("%s");
    if (at != std::string::npos)
        out.replace(at, 2, text);
    return out;
}

void read_criteria(const std::string &line, ConfigReading &r)
{
    // With no slash, before becomes 0 and is refused below, the same as a slash in the first
    // column; more than 8 characters before the slash are refused too.
    size_t slash = line.find('/');
    size_t before = slash == std::string::npos ? 0 : slash;
    if (before < 1 || before > 8) {
        r.problems.push_back(format(" xx/yy was not found. %s ", line));
        return;
    }
    r.pass = atoi(line.substr(0, before).c_str());
    // Up to 9 characters after the slash are read, and atoi stops at the first non-digit. The pass
    // count is not checked against trials here.
    r.trials = atoi(line.substr(slash + 1, 9).c_str());
    if (r.trials > MAX_TRIALS)
        r.trials = MAX_TRIALS;
}

} // namespace

ConfigReading read_config(const std::string &folder)
{
    ConfigReading r;
    std::string path = folder + "/" CONFIG_FILE;
    struct stat st;
    bool exists = stat(path.c_str(), &st) == 0;
    FILE *f = exists && S_ISREG(st.st_mode) ? fopen(path.c_str(), "r") : nullptr;
    // When the file is missing or not regular, f stays null and every later read_line fails with
    // an empty line, so each section check below adds its own message as well.
    if (!f)  // the tester then reads it as an empty file
        r.problems.push_back(exists && !S_ISREG(st.st_mode) ? "config.txt not readable." : "config.txt not found.");
    std::string line;
    read_line(f, line);
    if (!is_tag(line, SECTION_TESTNAME_READ))
        r.problems.push_back(format(" config.txt testname error. %s ", line));
    read_line(f, r.testname);
    read_line(f, line);
    if (!is_tag(line, SECTION_CRITERIA_READ))
        r.problems.push_back(format(" config.txt criteria error. %s ", line));
    read_line(f, line);
    read_criteria(line, r);
    read_line(f, line);
    if (!is_tag(line, SECTION_ENCODERS_READ))
        r.problems.push_back(format(" config.txt encoders error. %s ", line));
    // The line that stops this loop is left in line, and is the one checked as the sounds tag
    // below.
    while (read_line(f, line) && line[0] != '[') {  // the end of the file ends the list too
        if ((int)r.names.size() >= MAX_ENCODERS) {
            r.problems.push_back(" config.txt too many encoders.");
            break;
        }
        size_t equal = line.find('=');
        // An '=' in the first column is refused as well, since the name before it would be empty.
        if (equal == std::string::npos || equal == 0) {
            r.problems.push_back(format(" =equal was not found. %s ", line));
            continue;
        }
        r.names.push_back(line.substr(0, equal));
        r.suffixes.push_back(line.substr(equal + 1));
    }
    // The first encoder's name must begin with "or"; an empty list fails this too.
    if (r.names.empty() || r.names[0].compare(0, 2, "or") != 0)
        r.problems.push_back("The first sample must be original.");
    if (!is_tag(line, SECTION_SOUNDS_READ))
        r.problems.push_back(format(" config.txt error. %s ", line));
    // The sound list ends at a tag, at an empty line or at the end of the file.
    while (read_line(f, line) && line[0] != '[' && !line.empty()) {
        if ((int)r.sounds.size() >= MAX_SOUNDS) {
            r.problems.push_back(" config.txt too many sounds.");
            break;
        }
        r.sounds.push_back(line);
    }
    if (f)
        fclose(f);
    return r;
}

std::vector<std::string> check_folder(const std::string &folder)
{
    // In the tester's order: the cue clips, config.txt, then the sounds' clips.
    std::vector<std::string> problems;

    // A clip: present, a regular file, whole frames; returns its frame count or -1.
    auto clip = [&](const std::string &path) -> long long {
        struct stat st;
        // The tester's reader cannot hold a path this long, so it is reported as not found.
        if (path.size() >= (size_t)TEXT_SIZE) {
            problems.push_back("File " + path + " not found. (the path is longer than the tester's " +
                               std::to_string(TEXT_SIZE - 1) + " characters)");
            return -1;
        }
        if (stat((folder + "/" + path).c_str(), &st) != 0) {
            problems.push_back("File " + path + " not found.");
            return -1;
        }
        if (!S_ISREG(st.st_mode)) {
            problems.push_back("File " + path + " not found. (not a regular file)");
            return -1;
        }
        if (st.st_size > CLIP_BYTES_MAX) {
            problems.push_back("File " + path + " too long.");
            return -1;
        }
        // An odd size is reported but its whole frames are still returned, so the frame comparison
        // below still runs on it; only the failures above return -1.
        if (st.st_size % 4)
            problems.push_back(path + ": " + std::to_string((long long)st.st_size) +
                               " bytes, not a whole number of 4-byte frames");
        else if (st.st_size == 0)
            problems.push_back(path + ": empty");
        return (long long)st.st_size / 4;
    };
    for (const char *cue : CUES)
        clip(cue);
    ConfigReading config = read_config(folder);
    problems.insert(problems.end(), config.problems.begin(), config.problems.end());
    if (config.names.empty())
        problems.push_back(" The test has no encoder: nothing to play.");
    if (config.sounds.empty())
        problems.push_back(" The test has no sound: nothing to play.");
    if (config.names.size() == 1)
        problems.push_back("config.txt: no candidate besides the original");
    for (const std::string &sound : config.sounds) {
        // Keyed by clip path, so a clip named by several encoders is checked and compared only
        // once per sound.
        std::map<std::string, long long> seen;  // two encoders with one suffix share a clip
        std::string first;
        long long first_frames = -1;
        for (const std::string &suffix : config.suffixes) {
            std::string path = sound + suffix + CLIP_EXTENSION;
            if (seen.count(path))
                continue;
            long long frames = seen[path] = clip(path);
            if (frames < 0)
                continue;
            // The first clip of a sound that could be measured is the reference; each later clip
            // with a different frame count is reported against it.
            if (first_frames < 0) {
                first = path, first_frames = frames;
            } else if (frames != first_frames) {
                problems.push_back(path + ": " + std::to_string(frames) + " frames, but " + first + " has " +
                                   std::to_string(first_frames));
            }
        }
    }
    return problems;
}

} // namespace prepare
