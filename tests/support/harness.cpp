/*
 * Runs the built programs end to end for tests and inspects what they leave behind. run_program
 * builds a command line for the headless backend inside a scratch TempFolder and starts it with
 * start_captured, which forks and calls exec_with in the child. It then waits with wait_status and
 * reads the screen, audio, stdout and stderr files into a RunResult before the scratch folder is
 * removed. RunResult reads the screen as 69-byte rows and the audio as 4-byte frames of two signed
 * 16-bit little-endian samples, the layout write_clip produces. expect_golden compares text with
 * files under EARBENCH_GOLDEN_DIR, or rewrites them when UPDATE_GOLDEN is set.
 */
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

std::string read_file(const std::string &path)
{
    // Binary mode keeps the bytes as they are; a missing or unreadable file yields "", the same as
    // an empty one, so callers cannot tell these cases apart.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

namespace {

void make_parents(const std::string &path)
{
    // Creates each ancestor folder in turn; the search starts at index 1 so a leading '/' gives no
    // empty prefix. For "/tmp/a/b/f" it makes /tmp, /tmp/a and /tmp/a/b, and mkdir failing on
    // folders that already exist is ignored.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
}

void remove_tree(const std::string &path)
{
    // Deletes depth first: a path that opendir accepts is emptied by recursion and then removed
    // with rmdir, and anything else is unlinked.
    DIR *dir = opendir(path.c_str());
    if (dir) {
        while (dirent *e = readdir(dir)) {
            std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            remove_tree(path + "/" + name);
        }
        closedir(dir);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

int sample(const std::string &audio, int frame, int channel)
{
    // A frame is 4 bytes, left then right, so frame 3, channel 1 starts at byte 14. A sample not
    // wholly inside the data reads as 0, so frames past the end count as silence.
    size_t at = (size_t)frame * 4 + (size_t)channel * 2;
    if (at + 1 >= audio.size())
        return 0;
    // The cast to short makes the value signed: bytes 0xff 0xff give -1.
    return (short)((unsigned char)audio[at] | ((unsigned char)audio[at + 1] << 8));
}

} // namespace

TempFolder::TempFolder()
{
    // mkdtemp replaces the XXXXXX in place and creates the folder, so the template must be a
    // writable array, not a literal.
    char tmpl[] = "/tmp/earbench-test-XXXXXX";
    path_ = mkdtemp(tmpl);
}

TempFolder::~TempFolder()
{
    // Any value of KEEP_TEST_FOLDERS leaves the folder on disk for inspection.
    if (!getenv("KEEP_TEST_FOLDERS"))
        remove_tree(path_);
}

void TempFolder::write(const std::string &relative, const std::string &content) const
{
    std::string path = file(relative);
    make_parents(path);
    std::ofstream out(path, std::ios::binary);
    out << content;
}

std::string TempFolder::read(const std::string &relative) const
{
    return read_file(file(relative));
}

bool TempFolder::exists(const std::string &relative) const
{
    struct stat st;
    // stat follows links, so a link whose target is missing counts as absent.
    return stat(file(relative).c_str(), &st) == 0;
}

std::vector<std::string> TempFolder::list(const std::string &relative) const
{
    std::vector<std::string> names;
    DIR *dir = opendir(file(relative).c_str());
    if (!dir)
        return names;
    while (dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    // Sorted by byte value so tests can compare listings whatever order readdir returns.
    std::sort(names.begin(), names.end());
    return names;
}

void TempFolder::write_clip(const std::string &relative, int id, int frames) const
{
    std::string data;
    // Each frame is the id's low 16 bits, then f mod 32768, both little-endian, so left() tells
    // the clip and right() the position in it. Frame 40000 of clip 5 holds 5 and 7232, for ids up
    // to 32767.
    data.reserve((size_t)frames * 4);
    for (int f = 0; f < frames; f++) {
        int r = f % 32768;
        data += (char)(id & 0xff);
        data += (char)((id >> 8) & 0xff);
        data += (char)(r & 0xff);
        data += (char)((r >> 8) & 0xff);
    }
    write(relative, data);
}

std::string RunResult::row(int y) const
{
    // Rows are 68 characters plus a newline, 69 bytes each. Row 2 needs at least 207 bytes and
    // starts at byte 138; a row outside the data gives "".
    if (y < 0 || (size_t)(y + 1) * 69 > screen.size())
        return "";
    return screen.substr((size_t)y * 69, 68);
}

int RunResult::left(int frame) const { return sample(audio, frame, 0); }
int RunResult::right(int frame) const { return sample(audio, frame, 1); }

std::string program_path(const std::string &name)
{
    return std::string(EARBENCH_BIN_DIR) + "/" + name;
}

RunResult run_program(const Run &run)
{
    TempFolder scratch;
    std::string screen = scratch.file("screen.txt"), audio = scratch.file("audio.raw");
    std::string out_path = scratch.file("stdout"), err_path = scratch.file("stderr");
    std::vector<std::string> args = run.launcher;
    // A bare name is looked up in the build's bin folder; a name with a slash is used as given.
    std::string program = run.program.find('/') == std::string::npos ? program_path(run.program) : run.program;
    // The launcher, when given, comes first, so it becomes argv[0] and receives the program and
    // its arguments.
    args.insert(args.end(), {program, "--backend", "headless", "--screen", screen, "--audio", audio, "--clock",
                             std::to_string(run.clock)});
    if (!run.buttons.empty()) {
        scratch.write("buttons.txt", run.buttons);
        args.push_back("--buttons");
        args.push_back(scratch.file("buttons.txt"));
    }
    if (run.frames >= 0) {
        args.push_back("--frames");
        args.push_back(std::to_string(run.frames));
    }
    // Extra arguments follow the generated ones and come before the folder, which stays last.
    args.insert(args.end(), run.args.begin(), run.args.end());
    if (!run.folder.empty())
        args.push_back(run.folder);

    Capture how;
    how.env = run.env;
    // A bare name makes exec_with unset it; these are applied after run.env, so they win over it.
    how.env.insert(how.env.end(), {"DISPLAY", "WAYLAND_DISPLAY"});  // headless whatever the session has
    how.timeout = run.timeout;
    RunResult result;
    // Blocks until the child ends. The output files are read only afterwards, while scratch still
    // exists; it is removed on return.
    result.status = wait_status(start_captured(args, out_path, err_path, how));
    result.screen = read_file(screen);
    result.audio = read_file(audio);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

int start_captured(const std::vector<std::string> &argv, const std::string &out_path, const std::string &err_path,
                   const Capture &how)
{
    pid_t pid = fork();
    if (pid == 0) {
        // The files are opened in the child and duplicated onto descriptors 0, 1 and 2 before
        // exec, so the program writes straight into them.
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Exit code 126 tells a failed chdir apart from 127, which exec_with uses when execv
        // fails.
        if (!how.cwd.empty() && chdir(how.cwd.c_str()) != 0)
            _exit(126);
        if (how.timeout > 0)
            alarm(how.timeout);  // the timer survives exec: a hung program ends with 128 + SIGALRM
        if (how.max_file_bytes >= 0) {
            // Soft and hard limits are both set, so the program cannot raise its limit again.
            struct rlimit limit = {(rlim_t)how.max_file_bytes, (rlim_t)how.max_file_bytes};
            setrlimit(RLIMIT_FSIZE, &limit);
            signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails instead of ending the program
        }
        exec_with(argv, how.env);
    }
    // The parent returns at once; only the child reaches exec_with, which never returns.
    return pid;
}

int wait_status(int pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    // A normal exit gives its code, and a child ended by a signal gives 128 plus the signal, as a
    // shell reports it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void exec_with(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    // The entries change this process's environment, which execv passes on; a later entry for the
    // same name overrides an earlier one.
    for (const std::string &e : env) {
        size_t eq = e.find('=');
        if (eq == std::string::npos)
            unsetenv(e.c_str());
        else
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] must be a path; it returns only on failure.
    execv(args[0], args.data());
    _exit(127);
}

std::vector<std::string> screen_rows(const std::string &screen)
{
    std::vector<std::string> rows;
    std::istringstream in(screen);
    std::string line;
    // getline splits at each newline, so a final newline adds no empty row.
    while (std::getline(in, line))
        rows.push_back(line);
    return rows;
}

std::string golden(const std::string &golden_name)
{
    return read_file(std::string(EARBENCH_GOLDEN_DIR) + "/" + golden_name);
}

void expect_golden(const std::string &actual, const std::string &golden_name)
{
    std::string path = std::string(EARBENCH_GOLDEN_DIR) + "/" + golden_name;
    // Any value, even an empty one, rewrites the golden file and skips the comparison.
    if (getenv("UPDATE_GOLDEN")) {
        make_parents(path);
        std::ofstream(path, std::ios::binary) << actual;
        return;
    }
    std::string expected = read_file(path);
    if (expected == actual)
        return;
    std::vector<std::string> e = screen_rows(expected), a = screen_rows(actual);
    std::ostringstream report;
    report << "mismatch with " << path << " (expected | actual, ! marks a differing line)\n";
    // The expected column is padded to its longest line so the bars line up; a line missing on
    // either side shows as blank and is marked with '!'.
    size_t width = 0;
    for (const std::string &line : e)
        width = std::max(width, line.size());
    for (size_t i = 0; i < std::max(e.size(), a.size()); i++) {
        std::string l = i < e.size() ? e[i] : "", r = i < a.size() ? a[i] : "";
        l.resize(width, ' ');
        report << (e.size() > i && a.size() > i && e[i] == a[i] ? "  " : "! ") << l << " | " << r << "\n";
    }
    ADD_FAILURE() << report.str();
}

std::string log_saving_script()
{
    std::vector<std::string> presses = {"l", "right", "cross"};
    presses.insert(presses.end(), 12, "down");
    presses.insert(presses.end(), {"l", "l"});
    for (int k = 0; k < 4; k++)
        presses.insert(presses.end(), {"cross", "r"});
    presses.insert(presses.end(), {"left", "l", "start"});
    // Each line is "frame button", and "-" ends a press. Press i goes down at frame 10 + 4i and up
    // at 12 + 4i, so the 28 presses end with start at 118, released at 120.
    std::string script = "0 -\n";
    for (size_t i = 0; i < presses.size(); i++)
        script += std::to_string(10 + 4 * i) + " " + presses[i] + "\n" + std::to_string(12 + 4 * i) + " -\n";
    return script;
}
