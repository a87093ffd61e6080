/*
 * Runs a program on a pseudo-terminal and keeps a model of the screen it draws. pump reads what
 * the master side holds, appends it raw to output_ and passes each byte through feed, whose small
 * escape parser (with csi) writes text into a main or an alternate grid. wait_until and wait_exit
 * drive pump until a condition holds, the child ends or time runs out, and send pumps whenever a
 * write cannot go through. row reads whichever grid is on screen; expect_probe_sound checks
 * captured audio for the probe's fixed pattern.
 */
#include "pty_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "harness.h"

// Both grids start as rows of spaces, and forkpty gives the child a terminal of the same size.
PtyProgram::PtyProgram(const std::vector<std::string> &argv, const std::vector<std::string> &env, int rows,
                       int cols)
    : rows_(rows), cols_(cols), main_grid_(rows, std::string(cols, ' ')), alt_grid_(rows, std::string(cols, ' '))
{
    winsize size{};
    size.ws_row = (unsigned short)rows;
    size.ws_col = (unsigned short)cols;
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0)
        exec_with(argv, env);
    // A non-blocking master lets pump's read loop stop once the terminal is drained and lets
    // send's write return short.
    if (master_ >= 0)
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyProgram::~PtyProgram()
{
    // Only a child that wait_exit never reaped is killed, then waited for.
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0)
        close(master_);
}

void PtyProgram::send(const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // When a write takes nothing, pumping for up to 10 ms lets the child's output drain before
        // the next try.
        ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += (size_t)n;
        else
            pump(10);
    }
}

void PtyProgram::resize(int rows, int cols)
{
    rows_ = rows;
    cols_ = cols;
    // Rows are added or cut first, then each line is padded or cut to the new width, so text
    // already drawn keeps its place.
    for (auto *g : {&main_grid_, &alt_grid_}) {
        g->resize(rows, std::string(cols, ' '));
        for (std::string &line : *g)
            line.resize(cols, ' ');
    }
    winsize size{};
    size.ws_row = (unsigned short)rows;
    size.ws_col = (unsigned short)cols;
    ioctl(master_, TIOCSWINSZ, &size);
}

void PtyProgram::signal(int sig)
{
    if (pid_ > 0)
        kill(pid_, sig);
}

void PtyProgram::pump(int timeout_ms)
{
    pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return;
    char buf[4096];
    ssize_t n;
    // Reading goes on until read returns 0 or fails; the parser state carries over between reads,
    // so an escape split across two reads still parses.
    while ((n = read(master_, buf, sizeof buf)) > 0) {
        output_.append(buf, (size_t)n);
        for (ssize_t i = 0; i < n; i++)
            feed((unsigned char)buf[i]);
    }
}

bool PtyProgram::wait_until(const std::function<bool()> &condition, double seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The condition is tried before any read, so one that already holds returns true at once.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        pump(20);
    }
    return true;
}

int PtyProgram::wait_exit(double seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (status_ < 0) {
        pump(20);
        int raw;
        if (waitpid(pid_, &raw, WNOHANG) == pid_)
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        else if (std::chrono::steady_clock::now() > end)
            return -1;
    }
    pump(0);  // what it wrote last
    return status_;
}

std::string PtyProgram::row(int y) const
{
    const auto &g = alternate_ ? alt_grid_ : main_grid_;
    return y >= 0 && y < (int)g.size() ? g[y] : "";
}

std::string PtyProgram::alternate_row(int y) const
{
    // Entering the alternate screen blanks it, but leaving does not, so its last text stays
    // readable here.
    return y >= 0 && y < (int)alt_grid_.size() ? alt_grid_[y] : "";
}

bool PtyProgram::terminal_settings(termios &out) const
{
    return tcgetattr(master_, &out) == 0;
}

void PtyProgram::put(char c)
{
    // There is no wrapping: past the last column x_ stays there, so each later character is
    // dropped until a carriage return or a cursor move.
    if (x_ >= cols_ || y_ >= rows_) {
        outside_ = true;
        return;
    }
    grid()[y_][x_++] = c;
}

void PtyProgram::csi(char final)
{
    bool private_mode = !params_.empty() && params_[0] == '?';
    std::vector<int> numbers;
    std::string digits = private_mode ? params_.substr(1) : params_;
    size_t at = 0;
    // Each ';'-separated field gives one number, an empty one 0; even empty params give one, so
    // numbers[0] always exists. "?1049" gives {1049}, "5;10" gives {5,10}.
    while (at <= digits.size()) {
        size_t semi = digits.find(';', at);
        std::string part = digits.substr(at, semi == std::string::npos ? std::string::npos : semi - at);
        numbers.push_back(part.empty() ? 0 : atoi(part.c_str()));
        if (semi == std::string::npos)
            break;
        at = semi + 1;
    }
    // A missing or zero number takes the fallback: ESC[H goes to row 0, column 0, and ESC[5;10H to
    // row 4, column 9.
    auto number = [&](size_t i, int fallback) { return i < numbers.size() && numbers[i] > 0 ? numbers[i] : fallback; };
    switch (final) {
    case 'H':
    case 'f':
        y_ = number(0, 1) - 1;
        x_ = number(1, 1) - 1;
        if (y_ >= rows_ || x_ >= cols_)
            outside_ = true;
        break;
    case 'J':
        // Only 2J clears; 0J and 1J leave the grid.
        if (numbers[0] == 2)
            for (std::string &line : grid())
                line.assign(cols_, ' ');
        break;
    case 'K':
        // K blanks from the cursor to the line's end whatever its number.
        if (y_ < rows_)
            for (int x = x_; x < cols_; x++)
                grid()[y_][x] = ' ';
        break;
    case 'h':
    case 'l':
        if (private_mode) {
            for (int n : numbers) {
                if (n == 1049 && final == 'h') {
                    alternate_ = true;
                    for (std::string &line : alt_grid_)
                        line.assign(cols_, ' ');
                } else if (n == 1049) {
                    alternate_ = false;
                } else if (n == 25) {
                    cursor_visible_ = final == 'h';
                }
            }
        }
        break;
    default:
        break;  // colours and the rest do not move text
    }
}

void PtyProgram::feed(unsigned char c)
{
    switch (state_) {
    case State::text:
        if (c == 0x1b)
            state_ = State::escape;
        else if (c == '\r')
            x_ = 0;
        else if (c == '\n')
            y_ = y_ + 1 < rows_ ? y_ + 1 : y_;
        else if (c == '\b')
            x_ = x_ > 0 ? x_ - 1 : 0;
        else if (c >= 0x20)
            put((char)c);
        break;
    case State::escape:
        // An escape not followed by '[' is dropped together with that byte.
        if (c == '[') {
            state_ = State::csi;
            params_.clear();
        } else {
            state_ = State::text;
        }
        break;
    case State::csi:
        if (c >= 0x40 && c <= 0x7e) {
            csi((char)c);
            state_ = State::text;
        } else {
            params_ += (char)c;
        }
        break;
    }
}

void expect_probe_sound(const std::string &device)
{
    int pattern = 0, other = 0;
    // Each 4-byte frame is a left and a right 16-bit sample; a short tail is skipped, and silent
    // frames count as neither pattern nor other sound.
    for (size_t at = 0; at + 3 < device.size(); at += 4) {
        short left, right;
        memcpy(&left, &device[at], 2);
        memcpy(&right, &device[at + 2], 2);
        if (left == 1234 && right == -1234)
            pattern++;
        else if (left != 0 || right != 0)
            other++;
    }
    EXPECT_GE(pattern, 1024);
    EXPECT_EQ(other, 0);
}
