/*
 * Holds the state the stages share and the ways the program speaks. fail and warn write one line
 * to standard error after clearing the progress bar, and fail also discards the folder being
 * written. catch_ending_signals routes the ending signals to a handler that discards what was
 * recorded and exits, using only write and _exit. progress_shown ties the bar to that handler: it
 * tells the handler whether a bar is on the line. The rest formats numbers and columns for the
 * summary.
 */
#include "run.h"

#include <sys/ioctl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "terminal_text.h"

namespace prepare {

Settings settings;
std::vector<Row> rows;
std::vector<SoundNote> notes;
FolderWriter writer;
std::string program_folder;

namespace {

// It is volatile sig_atomic_t because the signal handler reads it. It is set once a bar is drawn
// and cleared when the bar is wiped.
volatile sig_atomic_t progress_shown = 0;

int terminal_columns()
{
    struct winsize size;
    // Measures standard error's terminal; it falls back to 80 when that is not a terminal or
    // reports no width.
    if (ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

void clear_progress() { progress.done(); }

// Any signal that ends the program removes what it wrote first; only async-signal-safe calls.
void on_signal(int signal)
{
    writer.discard_now();
    static const char text[] = "\nearbench-prepare: interrupted; nothing written\n";
    // With no bar shown, the text starts one byte later to skip its newline. The length drops the
    // NUL, and also the skipped newline.
    ssize_t written = write(2, text + (progress_shown ? 0 : 1), sizeof text - (progress_shown ? 1 : 2));
    (void)written;  // nothing more can be done about a closed standard error
    // The exit status is 128 plus the signal's number, as shells report it; _exit skips stdio
    // flushing and atexit work.
    _exit(128 + signal);
}

} // namespace

Progress progress;

[[noreturn]] void fail(int status, const std::string &message)
{
    clear_progress();
    fprintf(stderr, "earbench-prepare: %s\n", tool_common::terminal_safe(message).c_str());
    // The message comes first, then the partial folder is removed.
    writer.discard();
    exit(status);
}

void warn(const std::string &message)
{
    clear_progress();
    fprintf(stderr, "earbench-prepare: %s\n", tool_common::terminal_safe(message).c_str());
}

void catch_ending_signals()
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    // A full mask blocks every other signal while the handler runs, so discard_now is not entered
    // twice.
    sigfillset(&action.sa_mask);
    for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ,
                       SIGVTALRM, SIGPROF}) {
        struct sigaction before;
        // a signal ignored from the start (nohup, a background job) stays ignored
        if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler != SIG_IGN)
            sigaction(signal, &action, nullptr);
    }
}

// Characters, not bytes, of UTF-8 text: what a terminal column holds.
size_t text_width(const std::string &text)
{
    size_t n = 0;
    for (unsigned char c : text)
        n += (c & 0xc0) != 0x80;
    return n;
}

std::string padded(const std::string &text, size_t width, bool right)
{
    // Text already wider than WIDTH is returned whole, without being cut.
    std::string fill(width > text_width(text) ? width - text_width(text) : 0, ' ');
    return right ? fill + text : text + fill;
}

void Progress::stage(const std::string &label)
{
    done();
    label_ = tool_common::terminal_safe(label);
    // The new start makes the next stage's bar wait its own second.
    start_ = clock::now();
}

void Progress::update(double fraction)
{
    if (!tty_)
        return;
    auto now = clock::now();
    // The bar shows nothing in a stage's first second and is redrawn at most every 100 ms.
    if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(100))
        return;
    last_ = now;
    fraction = std::min(1.0, std::max(0.0, fraction));
    width_ = std::max(terminal_columns() - 1, 1);  // the last column would wrap
    // An 80-column terminal gives width_ 79 and a bar of min(30, 73/3) = 24; at 8 columns the bar
    // is 0 and only the percent is shown.
    int bar = std::min(30, std::max(0, (width_ - 6) / 3));
    int filled = (int)(fraction * bar);
    char percent[8];
    snprintf(percent, sizeof percent, "%3d%%", (int)(fraction * 100));
    std::string line = bar > 0 ? "[" + std::string((size_t)filled, '#') + std::string((size_t)(bar - filled), ' ') +
                                     "] " + percent + " " + label_
                               : std::string(percent);
    line = line.substr(0, (size_t)width_);
    // \r returns to column 0, and the padding overwrites what is left of a longer earlier line.
    fprintf(stderr, "\r%s", padded(line, (size_t)width_).c_str());
    fflush(stderr);
    progress_shown = 1;
}

void Progress::done()
{
    // width_ is the width last drawn, so the spaces cover the whole bar.
    if (progress_shown)
        fprintf(stderr, "\r%s\r", std::string((size_t)width_, ' ').c_str());
    progress_shown = 0;
}

ProgressFn Progress::fn()
{
    return [this](double f) { update(f); };
}

std::string seconds(double value)
{
    char text[32];
    snprintf(text, sizeof text, "%g s", value);
    return text;
}

std::string fixed(const char *format, double value)
{
    // The first call only measures. Sizing the string to that length lets the second call write
    // its NUL into the string's own terminator, so "%.2f" of 1.5 gives "1.50".
    std::string text(snprintf(nullptr, 0, format, value), '\0');
    snprintf(&text[0], text.size() + 1, format, value);
    return text;
}

std::string plural(size_t n, const char *one, const char *many)
{
    // plural(1, "sound", "sounds") gives "1 sound", and 0 gives "0 sounds".
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace prepare
