// The sdl backend on a virtual X display: the window shows the text screen in the font, scaled
// whole and centred; keys hold buttons while held; Escape, closing the window and SIGTERM quit.
// Skipped where Xvfb is not installed; the key test also needs xdotool.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <png.h>

#include <gtest/gtest.h>
// After GoogleTest, whose names Xlib's macros would otherwise take.
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "font.h"
#include "legend.h"
#include "harness.h"
#include "pty_program.h"

namespace {

// Splits PATH at each colon and tests every non-empty directory for an executable of that name.
// For "/usr/bin::/bin" it tries /usr/bin, skips the empty middle entry, then tries /bin. When PATH
// is unset it searches "/usr/bin:/bin" instead.
bool on_path(const std::string &name)
{
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t at = 0;
    // The `<=` lets a trailing empty entry after a final colon be visited; it is empty, so it is
    // skipped.
    while (at <= dirs.size()) {
        size_t colon = dirs.find(':', at);
        std::string dir = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
            return true;
        if (colon == std::string::npos)
            break;
        at = colon + 1;
    }
    return false;
}

// Polls the condition every 20 ms. It returns true as soon as the condition holds, including on
// the first check. It returns false once the deadline, counted from the call, has passed after a
// failed check.
bool wait_for(const std::function<bool()> &condition, double seconds = 20)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Counts Xlib errors across every test in the process. Nothing here resets it between tests, so
// the check in the first test sees every error since the suite began.
int x_errors;
// Installed with XSetErrorHandler so that an X error is counted rather than handled by Xlib's
// default handler, which ends the process. For example, a window can vanish between XQueryTree and
// XFetchName. The return value is ignored by Xlib.
int count_x_error(Display *, XErrorEvent *)
{
    x_errors++;
    return 0;
}

// A program started with the given extra environment, its output to files in its folder.
class Child {
public:
    // In the forked child, stdin comes from /dev/null and both stdout and stderr go to a truncated
    // out.txt in the folder. Tests read that file for error messages and, with "-", for the
    // screenshot bytes. The parent only keeps the pid.
    Child(const std::vector<std::string> &argv, const std::vector<std::string> &env, const TempFolder &folder)
    {
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_RDONLY);
            int out = open(folder.file("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(null, 0);
            dup2(out, 1);
            dup2(out, 2);
            exec_with(argv, env);
        }
    }
    // If no exit has been observed yet, the program is killed and reaped. A test that stops early
    // on a failed ASSERT therefore leaves no program running and no zombie behind.
    ~Child()
    {
        if (status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    void signal(int sig) { kill(pid_, sig); }
    // Uses a non-blocking waitpid and records the status once. The status is the exit code, or 128
    // + the signal, so a death by an unhandled SIGTERM reads as 143. After that the pid is already
    // reaped, so waitpid is not called again.
    bool running()
    {
        int raw;
        if (status_ < 0 && waitpid(pid_, &raw, WNOHANG) == pid_)
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status_ < 0;
    }
    // Waits up to wait_for's default of 20 seconds. On timeout it returns -1 and leaves the
    // program to the destructor's SIGKILL.
    int wait_exit()
    {
        wait_for([&] { return !running(); });
        return status_;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// One Xvfb serves the whole suite through the static members. Each test opens its own connection
// to it in SetUp and closes it in TearDown.
class SdlBackend : public ::testing::Test {
protected:
    // If Xvfb is not on PATH or the pipe cannot be made, display_name_ stays empty and every test
    // skips in SetUp.
    static void SetUpTestSuite()
    {
        if (!on_path("Xvfb"))
            return;
        int ready[2];
        if (pipe(ready) != 0)
            return;
        server_ = fork();
        if (server_ == 0) {
            close(ready[0]);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            // With -displayfd, Xvfb picks a free display number and writes it, then a newline, to
            // this descriptor. The pipe end is inherited across exec because pipe() sets no
            // close-on-exec flag.
            std::string fd = std::to_string(ready[1]);
            // -noreset: a server resetting as the last client leaves would refuse the next test's.
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                   "-noreset", (char *)nullptr);
            // Reached only when exec fails. _exit keeps the forked copy of the test process from
            // running exit handlers or flushing buffers it shares with the parent.
            _exit(127);
        }
        // The parent must close its write end. Otherwise, if Xvfb dies before writing, the read
        // below would wait forever instead of seeing end of file.
        close(ready[1]);
        std::string number;
        char c;
        // Reads one byte at a time up to the newline or end of file. A server that failed to start
        // gives no digits, so no display name is set.
        while (read(ready[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(ready[0]);
        // The display number becomes a name such as ":1" for DISPLAY and XOpenDisplay.
        if (!number.empty())
            display_name_ = ":" + number;
    }

    // Ends the shared server and reaps it. server_ goes back to -1 so a later call does nothing.
    static void TearDownTestSuite()
    {
        if (server_ > 0) {
            kill(server_, SIGTERM);
            waitpid(server_, nullptr, 0);
            server_ = -1;
        }
    }

    // The error handler is installed before connecting, so errors on this connection are counted
    // too. A skipped test leaves display_ null, which TearDown checks.
    void SetUp() override
    {
        if (display_name_.empty())
            GTEST_SKIP() << "no Xvfb to open windows on";
        XSetErrorHandler(count_x_error);
        display_ = XOpenDisplay(display_name_.c_str());
        ASSERT_NE(display_, nullptr);
    }

    void TearDown() override
    {
        if (display_)
            XCloseDisplay(display_);
    }

    // The child's environment points DISPLAY at the Xvfb server, pins SDL_VIDEODRIVER to x11, and
    // uses the dummy audio driver. more_env is appended after these defaults. The argument order
    // is: program, --backend sdl, --screen end.txt, any more_args, and last the folder path.
    std::unique_ptr<Child> start_probe(const TempFolder &folder, const std::string &program = "backend_probe",
                                       const std::vector<std::string> &more_env = {},
                                       const std::vector<std::string> &more_args = {})
    {
        std::vector<std::string> env = {"DISPLAY=" + display_name_, "WAYLAND_DISPLAY", "SDL_VIDEODRIVER=x11",
                                        "SDL_AUDIODRIVER=dummy"};
        env.insert(env.end(), more_env.begin(), more_env.end());
        std::vector<std::string> args = {program_path(program), "--backend", "sdl", "--screen", folder.file("end.txt")};
        args.insert(args.end(), more_args.begin(), more_args.end());
        args.push_back(folder.path());
        return std::make_unique<Child>(args, env, folder);
    }

    // The probe's window once it is on the screen and the probe has drawn its screen.
    Window wait_for_window(const TempFolder &folder)
    {
        // The probe is taken as ready once screen.txt exists in its folder, so the screen read
        // from it afterwards is the one drawn.
        return wait_for_window("backend_probe", [&] { return folder.exists("screen.txt"); });
    }

    // The probe's window as above, holding the keyboard's focus.
    Window focused_window(const TempFolder &folder)
    {
        Window window = wait_for_window(folder);
        if (window) {
            // Focus is set directly because no window manager runs on this server. XSync makes
            // sure the server has applied the focus before xdotool sends keys.
            XSetInputFocus(display_, window, RevertToParent, CurrentTime);
            XSync(display_, False);
        }
        return window;
    }

    // A program's window, by its title, once it is on the screen and the program is ready.
    Window wait_for_window(const char *title, const std::function<bool()> &ready)
    {
        // On each poll the function first waits for ready, then searches only the root's direct
        // children. It looks for an exact title match that is also viewable. It returns 0 if none
        // shows up within wait_for's 20 seconds.
        Window found = 0;
        wait_for([&] {
            if (!ready())
                return false;
            Window root = DefaultRootWindow(display_), parent, *children = nullptr;
            unsigned count = 0;
            // A failed query just means another poll, rather than an error.
            if (!XQueryTree(display_, root, &root, &parent, &children, &count))
                return false;
            for (unsigned i = 0; i < count && !found; i++) {
                char *name = nullptr;
                XWindowAttributes attrs;
                if (XFetchName(display_, children[i], &name) && name && strcmp(name, title) == 0 &&
                    XGetWindowAttributes(display_, children[i], &attrs) && attrs.map_state == IsViewable)
                    found = children[i];
                // The name and the child list are freed on every poll, whether or not a match was
                // found.
                if (name)
                    XFree(name);
            }
            if (children)
                XFree(children);
            return found != 0;
        });
        return found;
    }

    // Pixels where the window differs from the screen drawn in the font at the largest whole scale
    // that fits, centred with the legend below it when shown; the handheld's strip right of the grid
    // is black. -1 when unreadable.
    int differences(Window window, const std::string &screen, int *scale_out = nullptr)
    {
        // The canvas is 480 wide and 272 high, or 272 plus LEGEND_HEIGHT when the legend is shown.
        // The scale is the smaller of the two whole-number ratios. In a 700-wide window, 700 / 480
        // gives scale 1 and a left bar of (700 − 480) / 2 = 110 pixels.
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(display_, window, &attrs))
            return -1;
        int w = attrs.width, h = attrs.height;
        int canvas = 272 + (legend_shown_ ? LEGEND_HEIGHT : 0);
        int scale = std::min(w / 480, h / canvas);
        if (scale_out)
            *scale_out = scale;
        // A window too small for even scale 1 counts as unreadable, so callers waiting for 0 keep
        // waiting.
        if (scale < 1)
            return -1;
        int left = (w - 480 * scale) / 2, top = (h - canvas * scale) / 2;
        XImage *image = XGetImage(display_, window, 0, 0, (unsigned)w, (unsigned)h, AllPlanes, ZPixmap);
        if (!image)
            return -1;
        std::vector<std::string> rows = screen_rows(screen);
        int wrong = 0;
        for (int py = 0; py < 272; py++) {
            for (int px = 0; px < 480; px++) {
                bool lit = false;
                // Only the first 68 glyph columns, and only rows the screen actually has, may be
                // lit. Every other point, including the strip right of the grid, must be black.
                if (px < 68 * GLYPH_WIDTH && py / GLYPH_HEIGHT < (int)rows.size()) {
                    unsigned char c = (unsigned char)rows[py / GLYPH_HEIGHT][px / GLYPH_WIDTH];
                    lit = font_pixel(c, px % GLYPH_WIDTH, py % GLYPH_HEIGHT);
                }
                // Each canvas point is read at the centre of its scaled block. At scale 2, point
                // (3, 5) is read at (left + 7, top + 11), so the edge of a block never decides the
                // result.
                unsigned long pixel = XGetPixel(image, left + px * scale + scale / 2, top + py * scale + scale / 2);
                // All three bytes are tested the same way, so the order of red, green and blue
                // within the pixel does not matter. Lit points only need to be bright, but unlit
                // points must be exactly black.
                bool bright = (pixel & 0xff) > 0x80 && ((pixel >> 8) & 0xff) > 0x80 && ((pixel >> 16) & 0xff) > 0x80;
                bool dark = (pixel & 0xffffff) == 0;
                if (lit ? !bright : !dark)
                    wrong++;
            }
        }
        XDestroyImage(image);
        return wrong;
    }

    // Drops one trailing newline, then keeps what follows the last remaining newline. "start
    // 0000\n8000\n" gives "8000", and an empty or missing log gives "".
    std::string last_logged(const TempFolder &folder)
    {
        std::string log = folder.read("buttons.log");
        if (!log.empty() && log.back() == '\n')
            log.pop_back();
        return log.substr(log.rfind('\n') == std::string::npos ? 0 : log.rfind('\n') + 1);
    }

    // Lit pixels in the strip below the handheld screen, where the legend goes (at scale 1 and up).
    int legend_pixels_lit(Window window)
    {
        // Always uses the layout with the legend shown. It samples the top-left corner of each
        // scaled block over the LEGEND_HEIGHT rows below the screen, and counts the points that
        // are not black.
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(display_, window, &attrs))
            return -1;
        int scale = std::min(attrs.width / 480, attrs.height / (272 + LEGEND_HEIGHT));
        int left = (attrs.width - 480 * scale) / 2, top = (attrs.height - (272 + LEGEND_HEIGHT) * scale) / 2;
        XImage *image = XGetImage(display_, window, 0, 0, (unsigned)attrs.width, (unsigned)attrs.height, AllPlanes, ZPixmap);
        if (!image)
            return -1;
        int lit = 0;
        for (int py = 272; py < 272 + LEGEND_HEIGHT; py++)
            for (int px = 0; px < 480; px++)
                lit += (XGetPixel(image, left + px * scale, top + py * scale) & 0xffffff) != 0;
        XDestroyImage(image);
        return lit;
    }

    // The strip below the handheld screen as the window shows it now, one pixel per point of the
    // 480-wide canvas (0x00RRGGBB); empty when unreadable.
    std::vector<unsigned long> strip(Window window)
    {
        // Uses the same layout with the legend shown. The result is row by row, 480 entries per
        // row, with the strip's top-left point first. The mask keeps only the 24 colour bits, so
        // equal strips compare equal.
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(display_, window, &attrs))
            return {};
        int scale = std::min(attrs.width / 480, attrs.height / (272 + LEGEND_HEIGHT));
        if (scale < 1)
            return {};
        int left = (attrs.width - 480 * scale) / 2, top = (attrs.height - (272 + LEGEND_HEIGHT) * scale) / 2;
        XImage *image = XGetImage(display_, window, 0, 0, (unsigned)attrs.width, (unsigned)attrs.height, AllPlanes, ZPixmap);
        if (!image)
            return {};
        std::vector<unsigned long> pixels;
        for (int py = 272; py < 272 + LEGEND_HEIGHT; py++)
            for (int px = 0; px < 480; px++)
                pixels.push_back(XGetPixel(image, left + px * scale, top + py * scale) & 0xffffff);
        XDestroyImage(image);
        return pixels;
    }

    // Pixels of the strip in the question's ink, a warm yellow that no legend uses.
    int question_pixels(Window window)
    {
        // A point counts when red is above 0xe0, green above 0xb0 and blue below 0x80. An
        // unreadable window gives an empty strip and so a count of 0.
        int count = 0;
        for (unsigned long p : strip(window))
            count += (p >> 16) > 0xe0 && ((p >> 8) & 0xff) > 0xb0 && (p & 0xff) < 0x80;
        return count;
    }

    int xdotool(const std::string &args)
    {
        // xdotool runs through the shell with DISPLAY set to the Xvfb server, so keys go there and
        // not to any display of the test's own environment. The result is system()'s status, 0
        // when xdotool succeeded.
        std::string command = "DISPLAY=" + display_name_ + " xdotool " + args;
        return system(command.c_str());
    }

    // Escape asks in the strip below the screen; a second Escape quits.
    void quit_with_escape(Window window)
    {
        // The second Escape is only sent once the question is visible, so it answers the question
        // rather than being taken before it appears. An ASSERT failure here returns from this
        // helper only; the calling test goes on.
        ASSERT_EQ(xdotool("key Escape"), 0);
        ASSERT_TRUE(wait_for([&] { return question_pixels(window) > 200; })) << "the question in the strip";
        ASSERT_EQ(xdotool("key Escape"), 0);
    }

    static pid_t server_;
    static std::string display_name_;
    Display *display_ = nullptr;
    // Each test gets a new fixture, so this starts true. Tests flip it right after sending F1, so
    // that differences expects the matching layout.
    bool legend_shown_ = true;
};

pid_t SdlBackend::server_ = -1;
std::string SdlBackend::display_name_;

// The probe's screen is compared in a full-size window and then in a forced smaller one. SIGTERM
// must then end the probe with status 0, and the screen file must equal the screen first drawn.
TEST_F(SdlBackend, WindowShowsTheScreenScaledWholeAndSigtermQuits)
{
    TempFolder folder;
    auto probe = start_probe(folder);
    Window window = wait_for_window(folder);
    ASSERT_NE(window, 0u) << folder.read("out.txt");
    std::string screen = folder.read("screen.txt");
    int scale = 0;
    EXPECT_TRUE(wait_for([&] { return differences(window, screen, &scale) == 0; }))
        << differences(window, screen) << " pixels differ";
    // 1280 / 480 is 2, so the scale is 2 if the legend also fits twice in the display's height.
    EXPECT_GE(scale, 2) << "a 480 x 272 screen is small on a 1280 x 1024 display";

    // XSync makes sure the resize reaches the server before polling starts. The 700 × 400 size
    // leaves room for scale 1 only, with bars on every side.
    XMoveResizeWindow(display_, window, 0, 0, 700, 400);  // room for scale 1 only, with bars around
    XSync(display_, False);
    EXPECT_TRUE(wait_for([&] { return differences(window, screen, &scale) == 0 && scale == 1; }))
        << differences(window, screen) << " pixels differ at scale " << scale;

    probe->signal(SIGTERM);
    EXPECT_EQ(probe->wait_exit(), 0);
    EXPECT_EQ(folder.read("end.txt"), screen);
    EXPECT_EQ(x_errors, 0);
}

// The legend of the keys sits below the handheld screen, never over it; F1 hides it and shows it
// again; the screen file and the screenshot never hold it.
TEST_F(SdlBackend, LegendBelowTheScreenAndF1TogglesIt)
{
    if (!on_path("xdotool"))
        GTEST_SKIP() << "no xdotool to type with";
    TempFolder folder;
    auto probe = start_probe(folder, "backend_probe", {}, {"--screenshot", folder.file("shot.png")});
    Window window = wait_for_window(folder);
    ASSERT_NE(window, 0u) << folder.read("out.txt");
    std::string screen = folder.read("screen.txt");
    EXPECT_TRUE(wait_for([&] { return differences(window, screen) == 0; })) << differences(window, screen) << " pixels differ";
    // More than 500 non-black points in the strip mean a legend is drawn there.
    EXPECT_GT(legend_pixels_lit(window), 500) << "a legend below the screen";

    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    XSync(display_, False);
    ASSERT_EQ(xdotool("key F1"), 0);
    // This is changed right after F1 is sent. wait_for then absorbs the moment before the probe
    // has redrawn without the strip.
    legend_shown_ = false;
    EXPECT_TRUE(wait_for([&] { return differences(window, screen) == 0; })) << differences(window, screen) << " pixels differ";
    ASSERT_EQ(xdotool("key F1"), 0);
    legend_shown_ = true;
    EXPECT_TRUE(wait_for([&] { return differences(window, screen) == 0 && legend_pixels_lit(window) > 500; }));
    // F1 changed the display only: the log holds nothing but the starting line.
    EXPECT_EQ(folder.read("buttons.log"), "start 0000\n") << "F1 is no button";

    probe->signal(SIGTERM);
    ASSERT_EQ(probe->wait_exit(), 0);
    EXPECT_EQ(folder.read("end.txt"), screen);
    // Reading only the header with libpng's simplified API is enough. A height of 272 shows that
    // the legend strip is not in the screenshot.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, folder.file("shot.png").c_str()));
    EXPECT_EQ(image.height, 272u);
    png_image_free(&image);
}

// The legend is the program's own, whatever the file's name; F1 leads to the page of the test's
// steps, then hides the strip, then shows the keys again.
TEST_F(SdlBackend, LegendIsTheProgramsAndF1LeadsToTheSteps)
{
    if (!on_path("xdotool"))
        GTEST_SKIP() << "no xdotool to type with";
    TempFolder folder;
    std::string demo = folder.file("demo"), renamed = folder.file("my-tester");
    // make_demo writes a demo file for earbench, and the earbench program is copied under a new
    // name. The window is then looked up by that name, my-tester.
    ASSERT_EQ(system((program_path("make_demo") + " earbench " + demo + " >/dev/null").c_str()), 0);
    ASSERT_EQ(system(("cp " + program_path("earbench") + " " + renamed).c_str()), 0);
    std::vector<std::string> env = {"DISPLAY=" + display_name_, "WAYLAND_DISPLAY", "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy"};
    // A strip counts as settled when two reads 100 ms apart are equal and its first point is the
    // strip's grey, 0x202020. If that never happens in time, the last read is returned as it is,
    // possibly empty.
    auto shown_strip = [&](Window window) {
        std::vector<unsigned long> now;
        wait_for([&] {  // drawn on its grey, and the same twice in a row
            std::vector<unsigned long> before = strip(window);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            now = strip(window);
            return !now.empty() && now == before && now[0] == 0x202020;
        });
        return now;
    };
    std::vector<unsigned long> keys_only;
    {
        TempFolder probe_folder;
        auto probe = start_probe(probe_folder);
        Window window = wait_for_window(probe_folder);
        ASSERT_NE(window, 0u);
        keys_only = shown_strip(window);
        probe->signal(SIGTERM);
        ASSERT_EQ(probe->wait_exit(), 0);
    }
    Child tester({renamed, "--backend", "sdl", demo}, env, folder);
    // There is no screen file to wait for here, so the window is taken as soon as it is viewable.
    Window window = wait_for_window("my-tester", [] { return true; });
    ASSERT_NE(window, 0u) << folder.read("out.txt");
    std::vector<unsigned long> keys = shown_strip(window);
    EXPECT_NE(keys, keys_only) << "the tester's own legend under another name";
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    XSync(display_, False);
    ASSERT_EQ(xdotool("key F1"), 0);
    std::vector<unsigned long> steps;
    // F1 is taken to have acted once the settled strip differs from the keys. The page of steps
    // must then have more than 2000 points that are neither grey nor black.
    ASSERT_TRUE(wait_for([&] { steps = shown_strip(window); return steps != keys; }));
    int lit = 0;
    for (unsigned long p : steps)
        lit += p != 0x202020 && p != 0;
    EXPECT_GT(lit, 2000) << "a page of steps";
    ASSERT_EQ(xdotool("key F1"), 0);
    // Every second pixel of the whole window is scanned. Not one grey pixel means the strip is
    // gone, not merely repainted.
    ASSERT_TRUE(wait_for([&] {  // hidden: nowhere the strip's grey
        XWindowAttributes attrs;
        XGetWindowAttributes(display_, window, &attrs);
        XImage *image = XGetImage(display_, window, 0, 0, (unsigned)attrs.width, (unsigned)attrs.height, AllPlanes, ZPixmap);
        if (!image)
            return false;
        int grey = 0;
        for (int y = 0; y < attrs.height; y += 2)
            for (int x = 0; x < attrs.width; x += 2)
                grey += (XGetPixel(image, x, y) & 0xffffff) == 0x202020;
        XDestroyImage(image);
        return grey == 0;
    }));
    ASSERT_EQ(xdotool("key F1"), 0);
    std::vector<unsigned long> again;
    // The message lambda is called on the spot. It counts the points that still differ when the
    // keys do not come back within 5 seconds.
    EXPECT_TRUE(wait_for([&] { again = shown_strip(window); return again == keys; }, 5)) << [&] {
        int differ = 0;
        for (size_t i = 0; i < again.size() && i < keys.size(); i++)
            differ += again[i] != keys[i];
        return std::to_string(differ) + " of " + std::to_string(again.size()) + " pixels differ";
    }();
    quit_with_escape(window);
    EXPECT_EQ(tester.wait_exit(), 0);
}

// --screenshot: the handheld screen alone, 480 x 272, as a PNG when the program ends.
TEST_F(SdlBackend, ScreenshotIsTheHandheldScreenAsAPng)
{
    TempFolder folder;
    // The screenshot is written when the program ends, so it is read only after the exit status is
    // known.
    auto probe = start_probe(folder, "backend_probe", {}, {"--screenshot", folder.file("shot.png")});
    Window window = wait_for_window(folder);
    ASSERT_NE(window, 0u) << folder.read("out.txt");
    probe->signal(SIGTERM);
    ASSERT_EQ(probe->wait_exit(), 0) << folder.read("out.txt");
    std::vector<std::string> rows = screen_rows(folder.read("end.txt"));
    // end.txt has 34 rows, and each of the 272 pixel rows is looked up in them.
    ASSERT_EQ(rows.size(), 34u);

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, folder.file("shot.png").c_str())) << image.message;
    ASSERT_EQ(image.width, 480u);
    ASSERT_EQ(image.height, 272u);
    image.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> rgb(480 * 272 * 3);
    // libpng converts the image to 8-bit RGB, 3 bytes per pixel, 480 × 3 bytes per row.
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 480 * 3, nullptr)) << image.message;
    int wrong = 0;
    for (int py = 0; py < 272; py++) {
        for (int px = 0; px < 480; px++) {
            bool lit = px < 68 * GLYPH_WIDTH && font_pixel((unsigned char)rows[py / GLYPH_HEIGHT][px / GLYPH_WIDTH],
                                                           px % GLYPH_WIDTH, py % GLYPH_HEIGHT);
            const unsigned char *p = &rgb[(py * 480 + px) * 3];
            // Unlike the window check, the file must hold exact white and exact black, with no
            // scaling or blending.
            bool white = p[0] == 255 && p[1] == 255 && p[2] == 255, black = !p[0] && !p[1] && !p[2];
            wrong += lit ? !white : !black;
        }
    }
    EXPECT_EQ(wrong, 0);
    // When the program has exited, no .partial file may be left beside the screenshot.
    EXPECT_FALSE(folder.exists("shot.png.partial"));
}

// A screenshot that cannot be written: one line on standard error and status 1.
TEST_F(SdlBackend, UnwritableScreenshotEndsWithStatusOne)
{
    TempFolder folder;
    // The folders on this path do not exist, so writing the screenshot fails when the probe ends.
    auto probe = start_probe(folder, "backend_probe", {}, {"--screenshot", folder.file("no/such/folder/shot.png")});
    ASSERT_NE(wait_for_window(folder), 0u) << folder.read("out.txt");
    probe->signal(SIGTERM);
    // The window still has to appear first, so the failure comes at the end and not at start-up.
    EXPECT_EQ(probe->wait_exit(), 1);
    EXPECT_NE(folder.read("out.txt").find("cannot write the screenshot"), std::string::npos) << folder.read("out.txt");
}

// --screenshot writes where its name leads: through a link to its file, into a pipe or to
// standard output directly; a device that is full is reported like any failed write.
TEST_F(SdlBackend, ScreenshotToEachKindOfTarget)
{
    struct {
        const char *target;
        int status;
    } cases[] = {{"link.png", 0}, {"pipe.png", 0}, {"-", 0}, {"/dev/full", 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        TempFolder folder;
        // Each folder gets a relative link, link.png, pointing at a not-yet-existing shot.png, and
        // a named pipe, pipe.png. Every case can then check that neither was replaced.
        ASSERT_EQ(symlink("shot.png", folder.file("link.png").c_str()), 0);
        ASSERT_EQ(mkfifo(folder.file("pipe.png").c_str(), 0600), 0);
        // Targets starting with "/" or "-" are passed as they stand; the others are files in the
        // folder.
        std::string target = c.target[0] == '/' || c.target[0] == '-' ? c.target : folder.file(c.target);
        std::string piped;
        std::thread reader;
        if (std::string(c.target) == "pipe.png")
            reader = std::thread([&] { piped = folder.read("pipe.png"); });
        auto probe = start_probe(folder, "backend_probe", {}, {"--screenshot", target});
        bool shown = wait_for_window(folder) != 0;
        probe->signal(SIGTERM);
        int status = probe->wait_exit();
        // The thread is joined before any ASSERT. An ASSERT that returned while the thread was
        // still joinable would end the process when the thread is destroyed.
        if (reader.joinable())
            reader.join();
        ASSERT_TRUE(shown) << folder.read("out.txt");
        EXPECT_EQ(status, c.status) << folder.read("out.txt");
        // These are the eight bytes every PNG file starts with, given with an explicit length
        // because of the embedded control bytes.
        const std::string signature("\x89PNG\r\n\x1a\n", 8);
        std::string out = folder.read("out.txt");
        switch (c.target[0]) {
        case 'l':
            EXPECT_EQ(folder.read("shot.png").substr(0, 8), signature);
            break;
        case 'p':
            EXPECT_EQ(piped.substr(0, 8), signature);
            break;
        case '-':
            // With "-", the PNG goes to stdout, which Child sends to out.txt along with stderr.
            EXPECT_NE(out.find(signature), std::string::npos);
            break;
        default:
            EXPECT_NE(out.find("cannot write the screenshot to /dev/full: No space left on device"), std::string::npos)
                << out;
        }
        struct stat st;
        // After the write, the link is still a link, the pipe still a pipe, and /dev/full still a
        // character device.
        ASSERT_EQ(lstat(folder.file("link.png").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        ASSERT_EQ(lstat(folder.file("pipe.png").c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        ASSERT_EQ(stat("/dev/full", &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
}

// Closing the window asks first, in the strip below the screen and never over it, also with the
// legend hidden; closing it again quits.
TEST_F(SdlBackend, ClosingTheWindowAsksFirst)
{
    if (!on_path("xdotool"))
        GTEST_SKIP() << "no xdotool to type with";
    TempFolder folder;
    auto probe = start_probe(folder);
    Window window = focused_window(folder);
    ASSERT_NE(window, 0u) << folder.read("out.txt");
    std::string screen = folder.read("screen.txt");
    // The legend is hidden first, so that the question must bring the strip back by itself.
    ASSERT_EQ(xdotool("key F1"), 0);  // the legend hidden
    legend_shown_ = false;
    ASSERT_TRUE(wait_for([&] { return differences(window, screen) == 0; })) << differences(window, screen) << " pixels differ";
    // This sends the WM_DELETE_WINDOW message a window manager would send for a click on the close
    // button; no window manager runs on this server.
    auto close_window = [&] {
        XEvent close{};
        close.xclient.type = ClientMessage;
        close.xclient.window = window;
        close.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        close.xclient.format = 32;
        close.xclient.data.l[0] = (long)XInternAtom(display_, "WM_DELETE_WINDOW", False);
        close.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, window, False, NoEventMask, &close);
        XFlush(display_);
    };
    close_window();
    // With the question shown, the strip is there again, so the layout with the legend applies.
    // The screen must still be unchanged above it.
    legend_shown_ = true;  // the strip comes back for the question
    EXPECT_TRUE(wait_for([&] { return question_pixels(window) > 200 && differences(window, screen) == 0; }))
        << question_pixels(window) << " pixels of the question; " << differences(window, screen) << " pixels of the screen differ";
    // The pause gives a probe that quit on the first close time to exit before running() is
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(probe->running());
    close_window();
    EXPECT_EQ(probe->wait_exit(), 0);
    EXPECT_EQ(folder.read("end.txt"), screen);
    // Closing the window is not a button: the log holds nothing but the starting line.
    EXPECT_EQ(folder.read("buttons.log"), "start 0000\n");
}

TEST_F(SdlBackend, KeysHoldTheirButtonsWhileHeldAndEscapeQuits)
{
    if (!on_path("xdotool"))
        GTEST_SKIP() << "no xdotool to type with";
    TempFolder folder;
    auto probe = start_probe(folder);
    Window window = focused_window(folder);
    ASSERT_NE(window, 0u) << folder.read("out.txt");

    // Each key is paired with the four-hex-digit button mask the probe logs while it is held.
    // There are 12 pairs, so the end screen should count 12 presses.
    const std::pair<const char *, const char *> keys[] = {
        {"a", "8000"},     {"b", "1000"},         {"x", "4000"},  {"y", "2000"},   {"Return", "0008"},
        {"BackSpace", "0001"}, {"l", "0100"},     {"r", "0200"},  {"Up", "0010"},  {"Down", "0040"},
        {"Left", "0080"},  {"Right", "0020"},
    };
    for (const auto &key : keys) {
        ASSERT_EQ(xdotool(std::string("keydown ") + key.first), 0);
        EXPECT_TRUE(wait_for([&] { return last_logged(folder) == key.second; })) << key.first << ": " << last_logged(folder);
        // Held as long as the key is down: still held after the probe has seen more passes.
        std::string log_before = folder.read("buttons.log");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(folder.read("buttons.log"), log_before) << key.first;
        ASSERT_EQ(xdotool(std::string("keyup ") + key.first), 0);
        // Each release must bring the log back to "0000" before the next key, so the keys never
        // overlap.
        EXPECT_TRUE(wait_for([&] { return last_logged(folder) == "0000"; })) << key.first << " released";
    }
    // Escape asks; any other key goes on and is no button; then Escape twice quits.
    ASSERT_EQ(xdotool("key Escape"), 0);
    ASSERT_TRUE(wait_for([&] { return question_pixels(window) > 200; }));
    // Any key other than Escape dismisses the question, so its pixels drop to 0 and the probe
    // keeps running.
    ASSERT_EQ(xdotool("key a"), 0);
    ASSERT_TRUE(wait_for([&] { return question_pixels(window) == 0; }));
    EXPECT_TRUE(probe->running());
    quit_with_escape(window);
    EXPECT_EQ(probe->wait_exit(), 0);
    std::vector<std::string> end = screen_rows(folder.read("end.txt"));
    ASSERT_GE(end.size(), 2u);
    // Right is the last key in the table, so 0020 is the last button shown.
    EXPECT_EQ(end[1].substr(0, 15), "last 0020 held ");
    EXPECT_NE(end[1].find(" presses 12 "), std::string::npos) << "one press for each key: " << end[1];
}

// A held direction repeats as the desktop repeats keys, a release for one pass and a press; a held
// button does not.
TEST_F(SdlBackend, HeldDirectionsRepeatAndOtherKeysDoNot)
{
    if (!on_path("xdotool"))
        GTEST_SKIP() << "no xdotool to type with";
    TempFolder folder;
    auto probe = start_probe(folder);
    Window window = focused_window(folder);
    ASSERT_NE(window, 0u) << folder.read("out.txt");
    auto run = [&](const std::string &command) { return system(("DISPLAY=" + display_name_ + " " + command).c_str()); };
    // Autorepeat is set on the server itself. After 200 ms the key repeats every 50 ms, so a 900
    // ms hold gives up to about 14 repeats. The test asks only for 5, to allow for a slow machine.
    XAutoRepeatOn(display_);
    XkbSetAutoRepeatRate(display_, XkbUseCoreKbd, 200, 50);  // repeats after 200 ms, 20 a second
    XSync(display_, False);

    // The function waits until the log is unchanged over 200 ms, holds the key for 900 ms, then
    // looks only at what was logged after that point. Every press is followed by a "0000" line, so
    // counting those lines counts presses.
    auto presses_while_held = [&](const char *key) {
        std::string before;
        wait_for([&] {  // the presses of the key before all taken, on a busy machine too
            std::string now = folder.read("buttons.log");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            before = folder.read("buttons.log");
            return now == before;
        });
        run(std::string("xdotool keydown ") + key);
        std::this_thread::sleep_for(std::chrono::milliseconds(900));
        run(std::string("xdotool keyup ") + key);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::string after = folder.read("buttons.log").substr(before.size());
        int presses = 0;
        // The count steps 5 characters past each match, so matches never overlap.
        for (size_t at = 0; (at = after.find("0000\n", at)) != std::string::npos; at += 5)
            presses++;
        return std::make_pair(presses, after);
    };
    auto down = presses_while_held("Down");
    EXPECT_GE(down.first, 5) << down.second;
    // Every 5-character entry must be either Down's mask or the release; no other button may
    // appear.
    for (size_t at = 0; at + 5 <= down.second.size(); at += 5)
        EXPECT_TRUE(down.second.compare(at, 5, "0040\n") == 0 || down.second.compare(at, 5, "0000\n") == 0) << down.second;
    for (const char *key : {"a", "Return"}) {
        auto held = presses_while_held(key);
        // Exactly one release means the desktop's repeats of these keys produced no extra presses.
        EXPECT_EQ(1, held.first) << key << ": " << held.second;
    }
    probe->signal(SIGTERM);
    EXPECT_EQ(probe->wait_exit(), 0);
}

// Keys typed faster than the passes: each key-down is one press of its button, in order, each in a
// pass of its own, taps within one pass included (xdotool sends the burst within a few milliseconds).
TEST_F(SdlBackend, EveryKeyOfABurstIsOnePressInOrder)
{
    if (!on_path("xdotool"))
        GTEST_SKIP() << "no xdotool to type with";
    TempFolder folder;
    auto probe = start_probe(folder);
    Window window = focused_window(folder);
    ASSERT_NE(window, 0u) << folder.read("out.txt");
    // Seven keys give 14 lines after "start 0000\n": 11 + 14 × 5 = 81 characters in all. Each
    // press is followed by its own release line, even for the repeated a and Down.
    ASSERT_EQ(xdotool("key --delay 1 a b a Down Down x y"), 0);
    ASSERT_TRUE(wait_for([&] { return folder.read("buttons.log").size() >= 11 + 14 * 5; })) << folder.read("buttons.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(folder.read("buttons.log"), "start 0000\n"
                                          "8000\n0000\n1000\n0000\n8000\n0000\n0040\n0000\n0040\n0000\n4000\n0000\n2000\n0000\n");
    // A key held while others are tapped stays held.
    ASSERT_EQ(xdotool("keydown l key --delay 1 a b"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(xdotool("keyup l"), 0);
    ASSERT_TRUE(wait_for([&] { return last_logged(folder) == "0000" && folder.read("buttons.log").size() > 81; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The first 81 characters are the burst above, so this is exactly what the second xdotool call
    // produced.
    EXPECT_EQ(folder.read("buttons.log").substr(81), "0100\n8100\n0100\n1100\n0100\n0000\n");
    probe->signal(SIGTERM);
    EXPECT_EQ(probe->wait_exit(), 0);
}

// The tester itself: two taps within a pass, and A, B, A in consecutive passes, play the last key
// pressed.
TEST_F(SdlBackend, TheTesterPlaysTheLastKeyPressed)
{
    if (!on_path("xdotool"))
        GTEST_SKIP() << "no xdotool to type with";
    const std::pair<const char *, const char *> cases[] = {
        {"a b", "Playing B      /\\"},
        {"a b a", "Playing A(ref) []"},
        {"b a b", "Playing B      /\\"},
        {"x y", "Playing Y      O "},
    };
    for (const auto &c : cases) {
        TempFolder folder;
        std::string demo = folder.file("demo");
        ASSERT_EQ(system((program_path("make_demo") + " earbench " + demo + " >/dev/null").c_str()), 0);
        Child tester({program_path("earbench"), "--backend", "sdl", "--screen", folder.file("end.txt"), demo},
                     {"DISPLAY=" + display_name_, "WAYLAND_DISPLAY", "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy"}, folder);
        // There is no ready file for the tester, so the fixed pause below stands in for its
        // start-up.
        Window window = wait_for_window("earbench", [] { return true; });
        ASSERT_NE(window, 0u) << folder.read("out.txt");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the tester's start-up
        XSetInputFocus(display_, window, RevertToParent, CurrentTime);
        XSync(display_, False);
        // Right moves to the candidate's column before each case's keys are typed, with 1 ms
        // between keys.
        ASSERT_EQ(xdotool(std::string("key --delay 1 Right ") + c.first), 0);  // to the candidate's column
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        quit_with_escape(window);
        ASSERT_EQ(tester.wait_exit(), 0) << folder.read("out.txt");
        std::vector<std::string> end = screen_rows(folder.read("end.txt"));
        ASSERT_EQ(end.size(), 34u);
        // Row 9 from column 44, 17 characters long, must show what the case says is playing. Row 0
        // checks that the tester is still on its first page.
        EXPECT_EQ(end[9].substr(44, 17), c.second) << c.first;
        EXPECT_EQ(end[0].substr(0, 18), "sample select room");
    }
}

TEST_F(SdlBackend, GamepadButtonsByPosition)
{
    TempFolder folder;
    // pad_probe runs through its mapping by itself and exits without any window or key.
    auto probe = start_probe(folder, "pad_probe");
    // pad.log pairs each controller button name with the mask it gives; 0000 means the button sets
    // nothing. The south face button "a" gives 4000, while the keyboard's a gave 8000, so the
    // mapping follows position and not the label.
    ASSERT_EQ(probe->wait_exit(), 0) << folder.read("out.txt");
    // SDL names the face buttons by position: a south, b east, x west, y north.
    EXPECT_EQ(folder.read("pad.log"),
              "a 4000\n"
              "b 2000\n"
              "x 8000\n"
              "y 1000\n"
              "back 0001\n"
              "guide 0000\n"
              "start 0008\n"
              "leftstick 0000\n"
              "rightstick 0000\n"
              "leftshoulder 0100\n"
              "rightshoulder 0200\n"
              "dpup 0010\n"
              "dpdown 0040\n"
              "dpleft 0080\n"
              "dpright 0020\n"
              "misc1 0000\n"
              "paddle1 0000\n"
              "paddle2 0000\n"
              "paddle3 0000\n"
              "paddle4 0000\n"
              "touchpad 0000\n");
}

TEST_F(SdlBackend, PlaysTheMixOnTheSoundDevice)
{
    TempFolder folder;
    // SDL's disk driver writes what the device would play to a file.
    auto probe = start_probe(folder, "backend_probe",
                             {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + folder.file("device.raw")});
    // The test waits for at least 4 × 4096 = 16384 bytes before ending the probe, so the file
    // holds more than the start of the sound.
    ASSERT_TRUE(wait_for([&] { return folder.read("device.raw").size() >= 4 * 4096; })) << folder.read("out.txt");
    probe->signal(SIGTERM);
    ASSERT_EQ(probe->wait_exit(), 0);
    expect_probe_sound(folder.read("device.raw"));
}

} // namespace
