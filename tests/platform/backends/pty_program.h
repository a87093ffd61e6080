// A program run in a pseudo-terminal, and a small terminal that follows what it draws: enough of
// the escape sequences to place text, clear, and switch screens and the cursor.
#pragma once
#include <sys/types.h>
#include <termios.h>

#include <functional>
#include <string>
#include <vector>

class PtyProgram {
public:
    // Starts argv[0] with arguments argv[1...] in a terminal of rows x cols. env: "NAME=value" to
    // set, "NAME" alone to remove.
    PtyProgram(const std::vector<std::string> &argv, const std::vector<std::string> &env, int rows, int cols);
    ~PtyProgram();
    PtyProgram(const PtyProgram &) = delete;
    PtyProgram &operator=(const PtyProgram &) = delete;

    void send(const std::string &bytes);
    void resize(int rows, int cols);
    void signal(int sig);
    // Follows the output until the condition holds; false when it does not within the time.
    bool wait_until(const std::function<bool()> &condition, double seconds = 20);
    // Follows the output until the program ends: its exit status, 128 + signal, or -1 on timeout.
    int wait_exit(double seconds = 20);

    std::string row(int y) const;                  // of the screen shown now
    std::string alternate_row(int y) const;        // of the alternate screen, also after leaving it
    bool in_alternate_screen() const { return alternate_; }
    bool cursor_visible() const { return cursor_visible_; }
    bool drew_outside() const { return outside_; }  // a character or cursor past the edge
    bool terminal_settings(termios &out) const;    // of the terminal now
    const std::string &output() const { return output_; }
    pid_t pid() const { return pid_; }

private:
    void pump(int timeout_ms);
    void feed(unsigned char c);
    void csi(char final);
    void put(char c);
    std::vector<std::string> &grid() { return alternate_ ? alt_grid_ : main_grid_; }

    pid_t pid_ = -1;
    int master_ = -1;
    int status_ = -1;
    int rows_, cols_;
    std::string output_;
    std::vector<std::string> main_grid_, alt_grid_;
    int x_ = 0, y_ = 0;
    bool alternate_ = false, cursor_visible_ = true, outside_ = false;
    enum class State { text, escape, csi } state_ = State::text;
    std::string params_;
};

// What the sound device received from backend_probe: at least one block of its pattern (left
// 1234, right -1234) and nothing but that pattern and silence.
void expect_probe_sound(const std::string &device);
