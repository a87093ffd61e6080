// The platform's own start-up, before the program's main: the command line, the program's folder
// as the current directory, the button script and the backend.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend.h"
#include "host.h"
#include "keys.h"

// A program's own lines for --help and its name with its release for --version, linked in beside
// its module by the programs that have them.
extern "C" __attribute__((weak)) const char program_help[];
extern "C" __attribute__((weak)) const char program_version[];

namespace {

const char *const usage_text =
    "usage: %s [--backend sdl|term|headless] [--buttons FILE] [--frames N]\n"
    "       [--clock SECONDS] [--screen FILE] [--audio FILE] [--screenshot FILE] [FOLDER]\n"
    "\n"
    "Runs the program on FOLDER (default: the current directory), which holds its clips.\n"
    "\n"
    "  --backend NAME   sdl: a window with sound, keyboard and gamepad; term: the terminal;\n"
    "                   headless: no display, no device, virtual time (default: sdl with a\n"
    "                   display, else term on a terminal, else headless)\n"
    "  --buttons FILE   button script: lines \"FRAME BUTTONS\", e.g. \"30 cross\", \"32 -\", \"40 l+up\"\n"
    "  --frames N       ask the program to exit after N passes of its main loop (headless\n"
    "                   default: the pass of the script's last line and one more, or 1)\n"
    "  --clock SECONDS  the wall clock at start, in seconds since 1970 (UTC), up to the end\n"
    "                   of the year 9999 (253402300799), or where time_t has 32 bits (the\n"
    "                   handheld's CPU) to 2038-01-19 03:14:07 (2147483647); a run ends\n"
    "                   with status 1 where its clock would pass that\n"
    "  --screen FILE    at the end, write the text screen: 34 lines of 68 characters\n"
    "  --audio FILE     at the end, the whole output as raw 44100 Hz stereo 16-bit clip\n"
    "  --screenshot FILE  at the end, the sdl window's handheld screen as a PNG picture (- for\n"
    "                     standard output)\n"
    "  -h, --help, --version\n"
    "\n";

// The keys' paragraph of --help, from the key table, in lines of at most 88 columns.
void print_keys_help()
{
    std::string text = std::string("Keys: ") + key_list_text() +
                       ", directions the arrow keys; Escape asks before it quits (Escape again quits), "
                       "Ctrl-C quits at once. F1 in the window: how the test runs.";
    while (text.size() > 88) {
        size_t cut = text.rfind(' ', 88);
        printf("%s\n", text.substr(0, cut).c_str());
        text.erase(0, cut + 1);
    }
    printf("%s\n", text.c_str());
}

// The start-up runs before the C library has finished its own (in a static link, before the
// unwinder's frame tables are registered, and exit() would deregister them and abort), so it
// leaves as host_finish does: what it printed flushed, then _exit.
[[noreturn]] void leave(int status)
{
    fflush(nullptr);
    _exit(status);
}

[[noreturn]] void fail(const std::string &message)
{
    fprintf(stderr, "%s: %s\n", host_options.program.c_str(), message.c_str());
    leave(2);
}

long long parse_integer(const char *option, const char *text, long long min, long long max = LLONG_MAX,
                        const std::string &range = "")
{
    char *end = nullptr;
    errno = 0;
    long long value = strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < min || value > max)
        fail(std::string("bad value for ") + option + ": \"" + text + "\"" + range);
    return value;
}

std::string absolute(const std::string &path)
{
    if (path.empty() || path[0] == '/')
        return path;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd))
        fail("cannot tell the current directory");
    return std::string(cwd) + "/" + path;
}

// A script is read as a stream of bounded lines, so neither a huge file nor a pipe that never
// ends can take the memory; only a file or a pipe is read, never a device or a folder.
void load_script(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        fail("cannot read the button script " + path + ": " + strerror(errno));
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode))
        fail("the button script " + path + " is not a file or a pipe");
    FILE *in = fopen(path.c_str(), "rb");
    if (!in)
        fail("cannot read the button script " + path + ": " + strerror(errno));
    std::string error;
    if (!script_read(in, host_script, error)) {
        fprintf(stderr, "buttons:%s\n", error.c_str());
        leave(2);
    }
    fclose(in);
}

void check_writable(const std::string &path, const char *what)
{
    FILE *f = fopen(path.c_str(), "ab");
    if (!f)
        fail(std::string("cannot write the ") + what + " file " + path + ": " + strerror(errno));
    fclose(f);
}

const Backend *default_backend()
{
    for (const Backend *const *b = host_backends; *b; b++)
        if ((*b)->usable())
            return *b;
    return &backend_headless;
}

void on_quit_signal(int)
{
    host_request_exit_at_once();
}

void parse_command_line(int argc, char **argv)
{
    const char *slash = argv[0] ? strrchr(argv[0], '/') : nullptr;
    host_options.program = slash ? slash + 1 : (argv[0] ? argv[0] : "program");
    const char *backend_name = nullptr;
    bool folder_given = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc)
                fail("option " + arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            printf(usage_text, host_options.program.c_str());
            print_keys_help();
            if (program_help)
                printf("\n%s", program_help);
            leave(0);
        } else if (arg == "--version") {
            printf("%s (host platform 1.0 for Linux; backends:", program_version ? program_version : host_options.program.c_str());
            for (const Backend *const *b = host_backends; *b; b++)
                printf(" %s", (*b)->name);
            printf(")\n");
            leave(0);
        } else if (arg == "--backend") {
            backend_name = value();
        } else if (arg == "--buttons") {
            host_options.buttons_path = value();
        } else if (arg == "--frames") {
            host_options.frames = parse_integer("--frames", value(), 0);
        } else if (arg == "--clock") {
            host_options.clock = parse_integer("--clock", value(), 0, clock_last_second(),
                                               " (0 to " + std::to_string(clock_last_second()) + ", " +
                                                   clock_utc_text(clock_last_second()) + ")");
            host_options.clock_given = true;
        } else if (arg == "--screenshot") {
            std::string path = value();
            host_options.screenshot_path = path == "-" ? path : absolute(path);
        } else if (arg == "--screen") {
            host_options.screen_path = absolute(value());
        } else if (arg == "--audio") {
            host_options.audio_path = absolute(value());
        } else if (arg.size() > 1 && arg[0] == '-') {
            fail("unknown option " + arg + " (see --help)");
        } else if (folder_given) {
            fail("more than one folder: " + arg);
        } else {
            host_options.folder = arg;
            folder_given = true;
        }
    }
    if (backend_name) {
        host_options.backend = backend_by_name(backend_name);
        if (!host_options.backend)
            fail(std::string("unknown backend \"") + backend_name + "\" (sdl, term or headless)");
    } else {
        host_options.backend = default_backend();
    }
}

} // namespace

void start_platform(int argc, char **argv)
{
    parse_command_line(argc, argv);
    if (!host_options.buttons_path.empty())
        load_script(host_options.buttons_path);
    if (host_options.frames < 0 && host_virtual_time())
        host_options.frames = host_script.empty() ? 1 : host_script.back().frame + 2LL;
    if (!host_options.screen_path.empty())
        check_writable(host_options.screen_path, "screen");
    if (!host_options.screenshot_path.empty() && strcmp(host_options.backend->name, "sdl") != 0)
        fail("--screenshot needs the sdl backend, a window to take it of");
    if (chdir(host_options.folder.c_str()) != 0)
        fail("cannot use the folder " + host_options.folder + ": " + strerror(errno));
    if (!host_options.audio_path.empty() && !audio_record_open(host_options.audio_path.c_str()))
        fail("cannot write the audio file " + host_options.audio_path + ": " + strerror(errno));
    if (!host_options.backend->open())
        fail(std::string("cannot start the ") + host_options.backend->name + " backend");
    clock_start();
    signal(SIGINT, on_quit_signal);
    signal(SIGTERM, on_quit_signal);
}

// Runs before main, as the handheld's start-up code does before it calls the program's main. In a
// web page the web backend's own entry runs it, with the page's arguments.
#ifndef __EMSCRIPTEN__
namespace {
__attribute__((constructor(200))) void platform_entry(int argc, char **argv, char **)
{
    start_platform(argc, argv);
}
} // namespace
#endif
