// Running the programs end to end through the headless backend, and comparing what they leave.
#pragma once
#include <string>
#include <vector>

// A fresh folder under /tmp, removed when the object goes.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &relative) const { return path_ + "/" + relative; }
    void write(const std::string &relative, const std::string &content) const;  // makes sub-folders
    std::string read(const std::string &relative) const;                        // "" when missing
    bool exists(const std::string &relative) const;
    std::vector<std::string> list(const std::string &relative = ".") const;      // sorted names
    // A raw clip whose frame f holds left = id, right = f mod 32768: the audio tells what played.
    void write_clip(const std::string &relative, int id, int frames) const;

private:
    std::string path_;
};

// One headless run of a program: [LAUNCHER] build/bin/NAME --backend headless ... FOLDER.
struct Run {
    std::string program = "earbench";  // in build/bin, or a path with a '/'
    std::vector<std::string> launcher;  // what runs the program (an emulator and its options); empty: itself
    std::string folder;               // the program's folder
    std::string buttons;              // button script text; empty for none
    long frames = -1;                 // --frames, -1 to leave it to the platform
    long long clock = 1362479467;     // --clock; Tue Mar  5 10:31:07 2013 UTC
    std::vector<std::string> args;    // further arguments before the folder
    std::vector<std::string> env = {"TZ=UTC"};
    unsigned timeout = 0;             // seconds after which a hung program is killed (SIGALRM); 0: none
};

struct RunResult {
    int status = -1;         // exit status, or 128 + signal
    std::string screen;      // the --screen file
    std::string audio;       // the --audio file
    std::string err;         // standard error
    std::string out;         // standard output
    std::string row(int y) const;             // one row of the screen, 68 characters
    int frames() const { return (int)audio.size() / 4; }
    int left(int frame) const;                // sample values of the audio file
    int right(int frame) const;
};

RunResult run_program(const Run &run);

// How start_captured runs a program besides its arguments.
struct Capture {
    std::vector<std::string> env;  // as exec_with takes it
    std::string cwd;               // the child's folder; empty: the test's
    unsigned timeout = 0;          // seconds after which a hung program is killed (SIGALRM); 0: none
    long max_file_bytes = -1;      // the largest file it may write (a write past it fails); -1: any
};

// Starts argv[0] with argv in a child: standard input from /dev/null, standard output and error
// into the files named. Returns the child's process id.
int start_captured(const std::vector<std::string> &argv, const std::string &out_path, const std::string &err_path,
                   const Capture &how = Capture());

// Waits for a child: its exit status, or 128 + the signal that ended it.
int wait_status(int pid);

// In a child after fork: apply env ("NAME=value" sets, "NAME" alone removes), then run argv[0]
// with argv; exits 127 when it cannot.
[[noreturn]] void exec_with(const std::vector<std::string> &argv, const std::vector<std::string> &env);

// The bytes of a file; "" when it cannot be read.
std::string read_file(const std::string &path);

// The text of a golden file in tests/golden, for tests that read one rather than compare with it.
std::string golden(const std::string &golden_name);

// Path of a built program.
std::string program_path(const std::string &name);

// Compare text with a golden file in tests/golden; on a mismatch the failure shows both side by
// side. With UPDATE_GOLDEN=1 in the environment the golden file is written instead.
void expect_golden(const std::string &actual, const std::string &golden_name);

// Screen rows as a list, for readable assertions.
std::vector<std::string> screen_rows(const std::string &screen);

// A button script of a 2.4 session that grades the first sound's candidates, answers the testing
// room's trials, saves its log and quits: each press held 2 frames, 4 frames apart, from frame 10.
std::string log_saving_script();
