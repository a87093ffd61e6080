// The term backend: the text screen drawn in the terminal, keys read from it, sound through SDL's
// audio alone.
#include <SDL.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "backend.h"
#include "ctrl.h"
#include "host.h"
#include "keys.h"
#include "legend.h"

namespace {

enum { MIN_ROWS = SCREEN_ROWS + 1 };  // the screen and a line for the cursor to rest on
enum { ESCAPE_WAIT_FRAMES = 3 };

std::mutex output_lock;  // the main thread draws while close() may come from another thread
termios saved_termios;
bool opened, closed;

char shown[SCREEN_ROWS][SCREEN_COLS];
int shown_rows = -1, shown_cols = -1;  // the terminal's size at the last full draw
std::vector<std::string> below_shown;  // the lines below the screen: the legend, or the question
std::atomic<bool> redraw_all{true};

// A terminal tells presses only: each holds its button for a few passes (input_tap). A held
// direction key comes as the terminal's own key repeat: a press each time.
std::atomic<unsigned> button_word{0};

enum class Input { plain, escape, csi, ss3 };
Input input_state = Input::plain;
int escape_frames;  // frames since a lone Escape arrived
int csi_length;

void write_all(const std::string &text)
{
    pollfd ready = {STDOUT_FILENO, POLLOUT, 0};
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n > 0)
            done += (size_t)n;
        else if (n < 0 && errno == EAGAIN)
            poll(&ready, 1, -1);  // somebody made the terminal non-blocking
        else if (n < 0 && errno != EINTR)
            return;
    }
}

// A key, unless it answers the question before quitting.
void press(unsigned button)
{
    if (!quit_prompt_key(false))
        input_tap(button);
}

// A key by its label in the key table (keys.h).
void press_key(const char *label)
{
    unsigned button = key_button(label);
    if (button)
        press(button);
    else
        quit_prompt_key(false);
}

void plain_key(unsigned char c)
{
    if (c == 0x03) {
        host_request_exit_at_once();  // Ctrl-C: the terminal sends it as a key in raw mode
        return;
    }
    const char letter[2] = {(char)toupper(c), 0};
    if (c == '\r' || c == '\n')
        press_key("Enter");
    else if (c == 0x7f || c == '\b')
        press_key("Backspace");
    else
        press_key(isalpha(c) ? letter : "");
}

// The final byte of an arrow key's sequence.
void arrow_key(unsigned char final)
{
    static const char *const arrows[] = {"Up", "Down", "Right", "Left"};
    press_key(final >= 'A' && final <= 'D' ? arrows[final - 'A'] : "");
}

// Keys arrive as bytes; arrows as "ESC [ ... A" or "ESC O A". Escape alone is a lone ESC that no
// byte follows for a few frames.
void input_byte(unsigned char c)
{
    switch (input_state) {
    case Input::plain:
        if (c == 0x1b) {
            input_state = Input::escape;
            escape_frames = 0;
        } else {
            plain_key(c);
        }
        break;
    case Input::escape:
        if (c == '[') {
            input_state = Input::csi;
            csi_length = 0;
        } else if (c == 'O') {
            input_state = Input::ss3;
        } else if (c == 0x1b) {
            escape_frames = 0;  // Escape pressed twice: the question, and then the answer
            quit_prompt_key(true);
        } else {
            input_state = Input::plain;  // Alt with a key: not ours
            quit_prompt_key(false);
        }
        break;
    case Input::csi:
        if (c >= 0x40 && c <= 0x7e) {
            arrow_key(c);  // also takes modified arrows such as "ESC [ 1 ; 5 A"
            input_state = Input::plain;
        } else if (c < 0x20 || c > 0x3f || ++csi_length > 16) {
            input_state = Input::plain;
            quit_prompt_key(false);
        }
        break;
    case Input::ss3:
        if (c == 'M')
            press(PSP_CTRL_START);  // keypad Enter in application mode
        else
            arrow_key(c);
        input_state = Input::plain;
        break;
    }
}

void read_keys()
{
    unsigned char bytes[256];
    ssize_t n;
    while ((n = read(STDIN_FILENO, bytes, sizeof bytes)) > 0)
        for (ssize_t i = 0; i < n; i++)
            input_byte(bytes[i]);
    if (input_state == Input::escape && ++escape_frames > ESCAPE_WAIT_FRAMES) {
        input_state = Input::plain;
        quit_prompt_key(true);
    }
    button_word.store(input_next_word());
}

void append_cursor(std::string &out, int row, int col)
{
    out += "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H";
}

// A terminal too small for the whole screen shows one line asking for more room instead.
void draw_too_small(int cols)
{
    std::string notice = "enlarge the terminal to 68 \u00d7 35";
    size_t fits = notice.size() - 1;  // bytes; the multiplication sign takes two and one column
    if ((size_t)cols < fits) {
        notice = notice.substr(0, (size_t)cols);
        if (!notice.empty() && (unsigned char)notice.back() == 0xc3)
            notice.pop_back();  // half of the multiplication sign
    }
    write_all("\x1b[0m\x1b[2J\x1b[1;1H" + notice);
}

// The lines below the screen: the question before quitting while it is asked, else the program's
// compact legend where the terminal has room for all of it.
std::vector<std::string> below_lines(int rows, int cols)
{
    int room = rows - SCREEN_ROWS;
    std::vector<std::string> lines;
    if (quit_prompt_shown()) {
        lines = quit_prompt_lines(cols);
        if ((int)lines.size() > room) {  // one line: as much of it as fits
            std::string one = quit_prompt_text;
            lines.assign(1, one.substr(0, (size_t)cols));
        }
        return lines;
    }
    lines = legend_split(legend_compact(), cols);
    if ((int)lines.size() > room)
        lines.clear();
    return lines;
}

void append_below(std::string &out, int rows, int cols, bool all)
{
    std::vector<std::string> lines = below_lines(rows, cols);
    if (!all && lines == below_shown)
        return;
    bool prompt = quit_prompt_shown();
    for (int y = SCREEN_ROWS; y < rows && (y - SCREEN_ROWS < (int)below_shown.size() || y - SCREEN_ROWS < (int)lines.size()); y++) {
        append_cursor(out, y, 0);
        out += "\x1b[0m\x1b[K";
        if (y - SCREEN_ROWS >= (int)lines.size())
            continue;
        out += prompt ? "\x1b[1;33m" : "\x1b[2m";  // the question stands out, the legend stays back
        for (char c : lines[y - SCREEN_ROWS])
            out += (unsigned char)c >= 0x20 && (unsigned char)c < 0x7f ? c : ' ';
        out += "\x1b[0m";
    }
    below_shown = lines;
}

// What changed since the last frame, drawn as one run per row; the whole screen after a resize.
void draw_screen()
{
    char cells[SCREEN_ROWS][SCREEN_COLS];
    screen_snapshot(cells);
    winsize size{};
    int rows = SCREEN_ROWS, cols = SCREEN_COLS;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
        rows = size.ws_row;
        cols = size.ws_col;
    }
    bool fits = rows >= MIN_ROWS && cols >= SCREEN_COLS;
    int terminal_rows = rows, terminal_cols = cols;
    rows = fits ? SCREEN_ROWS : 0;
    cols = fits ? SCREEN_COLS : std::min(cols, (int)SCREEN_COLS);
    bool all = redraw_all.exchange(false) || rows != shown_rows || cols != shown_cols ||
               (fits && below_shown.size() > (size_t)(terminal_rows - SCREEN_ROWS));
    if (!fits) {
        if (all)
            draw_too_small(cols);
        shown_rows = rows;
        shown_cols = cols;
        return;
    }
    std::string out;
    if (all) {
        out += "\x1b[0m\x1b[2J";
        shown_rows = rows;
        shown_cols = cols;
    }
    bool colours_set = false;
    for (int y = 0; y < rows; y++) {
        int first = 0, last = cols - 1;
        if (!all) {
            while (first < cols && cells[y][first] == shown[y][first])
                first++;
            while (last >= first && cells[y][last] == shown[y][last])
                last--;
        }
        if (first > last)
            continue;
        if (!colours_set) {
            out += "\x1b[0;97;40m";  // white on black, as on the handheld
            colours_set = true;
        }
        append_cursor(out, y, first);
        for (int x = first; x <= last; x++) {
            unsigned char c = (unsigned char)cells[y][x];
            out += c >= 0x20 && c < 0x7f ? (char)c : '?';
            shown[y][x] = cells[y][x];
        }
    }
    append_below(out, terminal_rows, terminal_cols, all);
    if (!out.empty()) {
        out += "\x1b[0m";
        write_all(out);
    }
}

bool usable()
{
    return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
}

bool open()
{
    if (!isatty(STDOUT_FILENO) || tcgetattr(STDIN_FILENO, &saved_termios) != 0)
        return false;
    thread_raise_main();
    termios raw = saved_termios;
    raw.c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_lflag &= ~(tcflag_t)(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 0;  // reads return at once with what is there
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0)
        return false;
    std::lock_guard<std::mutex> hold_output(output_lock);
    opened = true;
    write_all("\x1b[?1049h\x1b[?25l\x1b[0m\x1b[2J");
    return true;
}

void draw()
{
    std::lock_guard<std::mutex> hold_output(output_lock);
    if (!closed)
        draw_screen();
}

void read_input()
{
    std::lock_guard<std::mutex> hold_output(output_lock);
    if (!closed)
        read_keys();
}

unsigned buttons()
{
    return button_word.load();
}

bool audio_start()
{
    bool started = sound_device_open();
    redraw_all.store(true);  // the sound libraries may have written to the terminal
    return started;
}

void close()
{
    sound_device_close();
    std::lock_guard<std::mutex> hold_output(output_lock);
    if (!opened || closed)
        return;
    closed = true;
    write_all("\x1b[0m\x1b[?25h\x1b[?1049l");
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
}

bool no_screenshot(const char *)
{
    return false;
}

} // namespace

const Backend backend_term = {"term", false, usable, open, draw, read_input, buttons, audio_start, no_screenshot, close};
