/*
 * Checks a test's labels, names, sounds and criteria against what the tester reads, builds
 * config.txt and synthesized cue clips, and writes a test folder all at once. FolderWriter is used
 * as begin, then write for each file (write_file_list last), then commit: begin makes a hidden
 * temporary folder beside the target, every write goes into it and records the paths it makes, and
 * commit moves the result into place. Until commit succeeds, discard (also run by the destructor)
 * removes the temporary folder, and discard_now undoes the recorded paths using only unlink and
 * rmdir. SignalsHeld blocks every signal while that record or the temporary folder's name changes.
 */
#include "folder_writer.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "audio.h"

namespace prepare {

namespace {

bool has_control(const std::string &text)
{
    // Bytes below 0x20 and DEL count; bytes of 0x80 and above pass, so UTF-8 text is allowed.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

std::string system_error() { return strerror(errno); }

std::vector<std::string> list(const std::string &folder)
{
    std::vector<std::string> names;
    // A folder that cannot be opened reads as empty; "." and ".." are left out so callers can
    // recurse and rename safely.
    if (DIR *dir = opendir(folder.c_str())) {
        while (dirent *e = readdir(dir))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        closedir(dir);
    }
    return names;
}

bool is_folder(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parent_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // "name" has parent ".", "/name" has parent "/", "a/b" has parent "a".
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A tone of a few harmonics, with short fades so that it starts and stops without a click.
void add_note(std::vector<float> &clip, double start, double length, double freq, double gain)
{
    const double PI = 3.14159265358979323846;
    // Seconds to frames: a note starting at 0.07 s for 0.12 s covers frames 3087 to 8378. Frames
    // past the clip's end are dropped.
    size_t from = (size_t)(start * CLIP_RATE), n = (size_t)(length * CLIP_RATE);
    for (size_t i = 0; i < n && from + i < clip.size(); i++) {
        double t = (double)i / CLIP_RATE;
        // The fade rises over the first 5 ms and falls over the last 20 ms, so at t = 2.5 ms it is
        // 0.5 and in the middle it is 1.
        double fade = std::min({1.0, t / 0.005, (length - t) / 0.02});
        // The fundamental plus its second harmonic at a quarter of the level, decaying with
        // exp(-8t) and added onto whatever is already in the clip.
        double v = std::sin(2 * PI * freq * t) + 0.25 * std::sin(4 * PI * freq * t);
        clip[from + i] += (float)(gain * fade * std::exp(-t * 8) * v);
    }
}

std::string cue_bytes(const std::vector<float> &mono)
{
    Audio a;
    a.left = mono;
    a.right = mono;
    long clipped = 0;
    // The same samples on both channels, at unit gain with a fixed dither seed; the clip count is
    // not used.
    return raw_bytes(to_pcm16(a, 1.0f, 1, clipped));
}

std::vector<float> notes(std::initializer_list<double> freqs, double step, double length, double gain = 0.1)
{
    // Long enough for the last note to finish: two notes 0.07 s apart, each 0.12 s long, need 0.19
    // s, which is 8379 frames.
    std::vector<float> clip((size_t)((step * (double)(freqs.size() - 1) + length) * CLIP_RATE));
    double start = 0;
    for (double f : freqs) {
        add_note(clip, start, length, f, gain);
        start += step;
    }
    return clip;
}

std::vector<float> clatter()
{
    // 0.25 s is 11025 frames; four bursts of 900 samples start 2600 frames apart, so the last ends
    // at frame 8700, inside the clip.
    std::vector<float> clip((size_t)(0.25 * CLIP_RATE));
    uint32_t noise = 1;
    for (int k = 0; k < 4; k++)
        for (size_t i = 0; i < 900; i++) {
            noise = noise * 1664525u + 1013904223u;
            // A linear congruential step; the top 23 bits divided by 2^22 give 0 to 2, and
            // subtracting 1 gives noise from -1 to 1 that decays with a time constant of 120
            // samples.
            double v = ((double)(noise >> 9) / (1 << 22) - 1.0) * std::exp(-(double)i / 120.0);
            clip[(size_t)k * 2600 + i] += (float)(0.15 * v);
        }
    return clip;
}

} // namespace

std::string label_problem(const std::string &label)
{
    if (label.empty())
        return "a label cannot be empty";
    // The tester splits an encoder line at its first '=', and a line beginning with '[' ends the
    // encoder list (see read_config), so neither may appear in a label.
    if (label.find('=') != std::string::npos)
        return "a label cannot contain '='";
    if (label[0] == '[')
        return "a label cannot begin with '['";
    if (has_control(label))
        return "a label cannot contain control characters";
    // The original is always written first under this label, so a candidate may not reuse it.
    if (label == ORIGINAL_LABEL)
        return "the label 'original' is the original's";
    return "";
}

std::string name_problem(const std::string &name)
{
    if (name.empty() || name == "." || name == "..")
        return "a test name cannot be empty, \".\" or \"..\" (it begins the result logs' file names)";
    if (name.find('/') != std::string::npos)
        return "a test name cannot contain '/' (it begins the result logs' file names)";
    if (has_control(name))
        return "a test name cannot contain control characters";
    if (name.size() > CONFIG_LINE_MAX)
        return "a test name can have at most " + std::to_string(CONFIG_LINE_MAX) + " characters";
    return "";
}

std::string sound_problem(const std::string &sound)
{
    if (sound.empty())
        return "a sound name cannot be empty";
    // The sound list ends at a line beginning with '[' or at an empty line, so such names would
    // cut it short.
    if (sound[0] == '[')
        return "a sound name cannot begin with '['";
    if (has_control(sound))
        return "a sound name cannot contain control characters";
    return "";
}

bool parse_criteria(const std::string &text, int &pass, int &trials, std::string &error)
{
    size_t slash = text.find('/');
    auto digits = [](const std::string &s) {
        // At most 8 digits, so atoi below cannot overflow an int; signs, spaces and decimals are
        // refused.
        return !s.empty() && s.size() <= 8 && s.find_first_not_of("0123456789") == std::string::npos;
    };
    if (slash == std::string::npos || !digits(text.substr(0, slash)) || !digits(text.substr(slash + 1))) {
        error = "expected PASS/TRIALS, such as 9/10";
        return false;
    }
    pass = atoi(text.substr(0, slash).c_str());
    trials = atoi(text.substr(slash + 1).c_str());
    if (trials < 1 || trials > MAX_TRIALS) {
        error = "the number of trials must be 1 to " + std::to_string(MAX_TRIALS);
        return false;
    }
    if (pass < 1 || pass > trials) {
        error = "the pass mark must be 1 to the number of trials";
        return false;
    }
    return true;
}

namespace {

std::string folded(const std::string &text)
{
    std::string out = text;
    for (char &c : out)
        c = (char)tolower((unsigned char)c);
    return out;
}

// Two names that differ only in case name one file on a memory card (FAT, exFAT) and on the
// default disks of macOS and Windows; "" when there are none.
std::string case_clash(const std::vector<std::string> &names, const char *what)
{
    std::map<std::string, std::string> seen;
    for (const std::string &name : names) {
        // Keyed by the lower-case form; an exact duplicate is not reported here, only two
        // spellings that differ in case, such as "Loud" and "loud".
        auto found = seen.emplace(folded(name), name);
        if (!found.second && found.first->second != name)
            return std::string(what) + " '" + found.first->second + "' and '" + name +
                   "' differ only in case; their clips would be one file on a memory card (FAT, exFAT) and on "
                   "macOS and Windows disks";
    }
    return "";
}

} // namespace

std::vector<std::string> suffixes_for(const std::vector<std::string> &labels)
{
    std::vector<std::string> suffixes;
    // The original's suffix is empty in config.txt, so "" is reserved. Comparison is case-folded:
    // for labels "a b" then "A_B", the first gets "_a_b" and the second's "_A_B" folds to a taken
    // name and becomes "_A_B_2".
    std::set<std::string> taken = {""};  // case-folded: one file on FAT and on macOS or Windows
    for (const std::string &label : labels) {
        std::string base = "_";
        for (char c : label)
            base += (isalnum((unsigned char)c) || c == '-' || c == '+' || c == '.') ? c : '_';
        std::string suffix = base;
        for (int n = 2; taken.count(folded(suffix)); n++)
            suffix = base + "_" + std::to_string(n);
        taken.insert(folded(suffix));
        suffixes.push_back(suffix);
    }
    return suffixes;
}

std::string definition_problem(const TestDefinition &def)
{
    // The counts are checked before the lengths, so a list that is too long is reported first.
    // suffixes must match labels in size, as suffixes_for produces them.
    if ((int)def.labels.size() > MAX_CANDIDATES)
        return "too many candidates: " + std::to_string(def.labels.size()) + "; the tester takes at most " +
               std::to_string(MAX_CANDIDATES);
    if ((int)def.sounds.size() > MAX_SOUNDS)
        return "too many sounds: " + std::to_string(def.sounds.size()) + "; the tester takes at most " +
               std::to_string(MAX_SOUNDS);
    for (const std::string &clash : {case_clash(def.labels, "the labels"), case_clash(def.sounds, "the sounds")})
        if (!clash.empty())
            return clash;
    for (size_t k = 0; k < def.labels.size(); k++)
        if (def.labels[k].size() + 1 + def.suffixes[k].size() > CONFIG_LINE_MAX)
            return "label '" + def.labels[k] + "' is too long for the tester";
    for (const std::string &sound : def.sounds) {
        if (sound.size() > CONFIG_LINE_MAX || sound.size() > CLIP_NAME_MAX)
            return "sound name '" + sound + "' is too long for the tester";
        for (const std::string &suffix : def.suffixes)
            if (sound.size() + suffix.size() > CLIP_NAME_MAX)
                return "sound name '" + sound + "' with suffix '" + suffix + "' is too long for the tester (" +
                       std::to_string(CLIP_NAME_MAX) + " characters)";
    }
    return "";
}

std::string config_text(const TestDefinition &def)
{
    // Sections in the order read_config reads them, with the original first and an empty suffix,
    // so the first encoder is the original as the tester requires.
    std::string text = SECTION_TESTNAME "\n" + def.name + "\n" SECTION_CRITERIA "\n" + std::to_string(def.pass) +
                       "/" + std::to_string(def.trials) + "\n" SECTION_ENCODERS "\n" + ORIGINAL_LABEL + "=\n";
    for (size_t k = 0; k < def.labels.size(); k++)
        text += def.labels[k] + "=" + def.suffixes[k] + "\n";
    text += SECTION_SOUNDS "\n";
    for (const std::string &sound : def.sounds)
        text += sound + "\n";
    return text;
}

std::vector<Cue> cue_clips()
{
    return {
        {CUE_FILE_OK, cue_bytes(notes({880, 1320}, 0.07, 0.12))},          // rising fifth: right
        {CUE_FILE_NG, cue_bytes(notes({330, 220}, 0.1, 0.15))},            // falling, low: wrong
        {CUE_FILE_PERARI, cue_bytes(notes({660, 880, 1100}, 0.04, 0.08))}, // quick run: room or sound
        {CUE_FILE_PI, cue_bytes(notes({1760}, 0, 0.12))},                  // one high beep: block done
        {CUE_FILE_KATAKATA, cue_bytes(clatter())},                          // clatter: log saved
        {CUE_FILE_COLLISION, cue_bytes(notes({110, 117}, 0, 0.18, 0.06))}, // two low notes beating: refused
    };
}

bool is_test_file(const std::string &name)
{
    // sizeof on the string literal counts its terminating zero, so one less is the extension's
    // length.
    const size_t extension = sizeof CLIP_EXTENSION - 1;
    // The cue folder's constant is compared with a slash appended to the entry name; any name
    // ending in the clip extension counts too.
    return name == CONFIG_FILE || name + "/" == CUE_FOLDER || name == tool_common::FILE_LIST_NAME ||
           (name.size() > extension && name.compare(name.size() - extension, extension, CLIP_EXTENSION) == 0);
}

void remove_tree(const std::string &path)
{
    struct stat st;
    // lstat, so a link is unlinked rather than followed, and nothing outside the tree is removed.
    // Failures are ignored.
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        for (const std::string &name : list(path))
            remove_tree(path + "/" + name);
        // The folder is removed only after its entries are, since rmdir needs it empty.
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

std::string target_problem(const std::string &target)
{
    std::string base = base_of(target);
    // A target ending in '/' has an empty last part here and is refused.
    if (base.empty() || base == "." || base == "..")
        return "not a name for a new test folder; give the folder's own name, such as mytest";
    if (base.size() > MAX_FOLDER_NAME)
        return "a folder name can have at most " + std::to_string(MAX_FOLDER_NAME) + " bytes";
    return "";
}

SignalsHeld::SignalsHeld()
{
    sigset_t all;
    sigfillset(&all);
    // Every signal that can be blocked stays pending until the destructor puts the saved mask
    // back.
    sigprocmask(SIG_BLOCK, &all, &saved_);
}

SignalsHeld::~SignalsHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

FolderWriter::~FolderWriter() { discard(); }

void FolderWriter::discard()
{
    SignalsHeld held;
    // Removes the whole temporary folder and forgets it, so a later discard or the destructor does
    // nothing.
    if (!temp_.empty())
        remove_tree(temp_);
    temp_.clear();
    made_.clear();
}

void FolderWriter::discard_now() const
{
    // Undoes the record newest first, so a file goes before the folder that holds it; a path that
    // is not a file is tried as an empty folder.
    for (size_t i = made_.size(); i-- > 0;)
        if (unlink(made_[i].c_str()) != 0)
            rmdir(made_[i].c_str());
    if (!temp_.empty())
        rmdir(temp_.c_str());
}

void FolderWriter::record(const std::string &path)
{
    SignalsHeld held;
    made_.push_back(path);
}

// A hidden name beside the target, within the file system's limit however long the target's is.
static std::string beside(const std::string &target, const char *what)
{
    std::string base = base_of(target), tag = std::string(".") + what + "-XXXXXX";
    // Cuts the target's name so that ".", the name and the tag together fit MAX_FOLDER_NAME;
    // mkdtemp later replaces the six X's.
    base = base.substr(0, std::min(base.size(), MAX_FOLDER_NAME - 1 - tag.size()));
    return parent_of(target) + "/." + base + tag;
}

bool FolderWriter::begin(const std::string &target, bool force, std::string &error)
{
    target_ = target;
    // "mytest/" becomes "mytest"; a lone "/" is kept.
    while (target_.size() > 1 && target_.back() == '/')
        target_.pop_back();
    struct stat st;
    target_exists_ = stat(target_.c_str(), &st) == 0;
    if (target_exists_ && !S_ISDIR(st.st_mode)) {
        error = target_ + ": exists and is not a folder";
        return false;
    }
    // Without force, any test file already in the target stops the run before anything is made.
    if (target_exists_ && !force)
        for (const std::string &name : list(target_))
            if (is_test_file(name)) {
                error = target_ + ": already holds a test (" + name + "); --force replaces its test files";
                return false;
            }
    std::string parent = parent_of(target_);
    if (!is_folder(parent)) {
        error = parent + ": no such folder";
        return false;
    }
    std::string pattern = beside(target_, "prepare");
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    // Signals stay blocked from mkdtemp until temp_ holds the new name, so the folder never exists
    // unrecorded.
    SignalsHeld held;
    if (!mkdtemp(buffer.data())) {
        error = parent + ": cannot make a folder beside " + base_of(target_) + ": " + system_error();
        return false;
    }
    temp_ = buffer.data();
    // mkdtemp makes the folder private to the owner; setting the umask back to the value just read
    // lets chmod give the folder the permissions an ordinary mkdir would have.
    mode_t mask = umask(0);
    umask(mask);
    chmod(temp_.c_str(), 0777 & ~mask);
    return true;
}

bool FolderWriter::write(const std::string &relative, const std::string &bytes, std::string &error)
{
    size_t slash = relative.rfind('/');
    if (slash != std::string::npos) {
        // Only the file's immediate folder is made, with mkdir, so a relative path may hold at
        // most one level of subfolder.
        std::string folder = temp_ + "/" + relative.substr(0, slash);
        if (!is_folder(folder)) {
            // Recorded before it is made, so an interruption between the two steps still leaves
            // the path known to discard_now.
            record(folder);
            if (mkdir(folder.c_str(), 0777) != 0) {
                error = target_ + "/" + relative.substr(0, slash) + ": cannot make the folder: " + system_error();
                return false;
            }
        }
    }
    std::string path = temp_ + "/" + relative;
    record(path);
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) {
        error = target_ + "/" + relative + ": cannot write: " + system_error();
        return false;
    }
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = fflush(f) == 0 && ok;
    // fclose may change errno; when it leaves errno at zero, the error from the write or flush is
    // reported instead.
    int saved = errno;
    ok = fclose(f) == 0 && ok;
    if (!ok) {
        if (errno == 0)
            errno = saved;
        error = target_ + "/" + relative + ": cannot write: " + system_error();
    }
    if (ok)
        written_.push_back({relative, tool_common::sha256_hex(bytes)});
    return ok;
}

bool FolderWriter::write_file_list(std::string &error)
{
    // The list is built before its own file is written, so it covers every earlier file but not
    // itself.
    return write(tool_common::FILE_LIST_NAME, tool_common::file_list_text(written_), error);
}

bool FolderWriter::commit(std::string &error)
{
    if (!target_exists_) {
        // A new target is one rename of the whole temporary folder; clearing temp_ and made_ then
        // keeps the destructor from removing it.
        if (rename(temp_.c_str(), target_.c_str()) != 0) {
            error = target_ + ": cannot move the new folder into place: " + system_error();
            return false;
        }
        temp_.clear();
        made_.clear();
        return true;
    }
    // Set the old test files aside, move the new ones in, then drop the old ones; any failure
    // puts the old ones back.
    std::string pattern = beside(target_, "old");
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (!mkdtemp(buffer.data())) {
        error = parent_of(target_) + ": cannot make a folder: " + system_error();
        return false;
    }
    std::string old = buffer.data();
    std::vector<std::string> moved_old, moved_new;
    bool ok = true;
    // Only test files are moved aside; other files in the target stay where they are. After the
    // first failed rename, the remaining names are skipped.
    for (const std::string &name : list(target_))
        if (ok && is_test_file(name)) {
            ok = rename((target_ + "/" + name).c_str(), (old + "/" + name).c_str()) == 0;
            if (ok)
                moved_old.push_back(name);
        }
    for (const std::string &name : list(temp_))
        if (ok) {
            ok = rename((temp_ + "/" + name).c_str(), (target_ + "/" + name).c_str()) == 0;
            if (ok)
                moved_new.push_back(name);
        }
    if (!ok) {
        error = target_ + ": cannot replace the test files: " + system_error();
        // New files go back into the temporary folder and the old ones back into the target, then
        // the holding folder is removed.
        for (const std::string &name : moved_new)
            rename((target_ + "/" + name).c_str(), (temp_ + "/" + name).c_str());
        for (const std::string &name : moved_old)
            rename((old + "/" + name).c_str(), (target_ + "/" + name).c_str());
        remove_tree(old);
        return false;
    }
    remove_tree(old);
    // The temporary folder's contents have all been moved into the target, so this removes only
    // the folder itself.
    discard();
    return true;
}

} // namespace prepare
