// earbench-serve: serves a test folder to browsers, which run the tester in the page, and takes
// the result logs they send back into the folder.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <microhttpd.h>
#include <zlib.h>

#include "http_server.h"
#include "site.h"

namespace {

const char *const USAGE =
    "usage: earbench-serve [--listen ADDRESS:PORT] [--release 2.3] [--assets DIR] [--logs-per-minute N] FOLDER\n"
    "Serves the test in FOLDER (made by earbench-prepare, or a pairtrial folder) to web browsers and\n"
    "stores the result logs they send in FOLDER. Ctrl-C stops it.\n"
    "  --listen ADDRESS:PORT  where to listen (default 127.0.0.1 and a free port); 0.0.0.0:PORT or\n"
    "                         [::]:PORT opens it to the network\n"
    "  --release 2.3          run release 2.3 of the tester in the page (default 2.4)\n"
    "  --assets DIR           the page's files (default: web/ beside the program's bin/)\n"
    "  --logs-per-minute N    logs taken from one address in a minute (default 20)\n";

[[noreturn]] void usage_error(const std::string &message)
{
    fprintf(stderr, "earbench-serve: %s (--help for usage)\n", message.c_str());
    exit(2);
}

bool parse_number(const std::string &text, long low, long high, long &value)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = strtol(text.c_str(), nullptr, 10);
    return value >= low && value <= high;
}

// "ADDRESS:PORT", "[IPV6]:PORT"
bool parse_listen(const std::string &text, std::string &address, int &port)
{
    size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    address = text.substr(0, colon);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    long number;
    if (!parse_number(text.substr(colon + 1), 0, 65535, number))
        return false;
    port = (int)number;
    return !address.empty();
}

std::string default_assets()
{
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "web";
    exe[n] = 0;
    std::string path = exe;
    path = path.substr(0, path.rfind('/'));      // bin
    return path.substr(0, path.rfind('/')) + "/web";
}

// Room for many connections at once: one descriptor each, and one per file being sent.
void raise_file_limit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char **argv)
{
    std::string listen_address = "127.0.0.1", release, assets, folder;
    int port = 0;
    long logs_per_minute = 20;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage_error(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "-h" || arg == "--help") {
            fputs(USAGE, stdout);
            return 0;
        } else if (arg == "--version") {
            printf("earbench-serve (libmicrohttpd %s, zlib %s)\n", MHD_get_version(), zlibVersion());
            return 0;
        } else if (arg == "--listen") {
            std::string text = value();
            if (!parse_listen(text, listen_address, port))
                usage_error("--listen takes ADDRESS:PORT, such as 127.0.0.1:8080 or 0.0.0.0:8080, not " + text);
        } else if (arg == "--release") {
            release = value();
            if (release != "2.3" && release != "2.4")
                usage_error("--release takes 2.3 or 2.4, not " + release);
        } else if (arg == "--assets") {
            assets = value();
        } else if (arg == "--logs-per-minute") {
            std::string text = value();
            if (!parse_number(text, 1, 1000000, logs_per_minute))
                usage_error("--logs-per-minute takes a number from 1 to 1000000, not " + text);
        } else if (arg.size() > 1 && arg[0] == '-') {
            usage_error("unknown option " + arg);
        } else if (!folder.empty()) {
            usage_error("one FOLDER only, but also " + arg);
        } else {
            folder = arg;
        }
    }
    if (folder.empty())
        usage_error("no FOLDER given");

    serve::ServedTest test;
    std::string error;
    if (!serve::open_served_test(folder, release, test, error))
        usage_error(error);
    if (assets.empty())
        assets = default_assets();
    struct stat st;
    if (stat((assets + "/index.html").c_str(), &st) != 0)
        serve::log_line("no page in " + assets + " (index.html): browsers get 404 until it is built");
    for (const std::string &line : test.left_out)
        serve::log_line(line);

    // The signals are taken by this thread alone, between requests: the server's threads inherit
    // the mask, so a request being answered (a log being stored) always finishes.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    raise_file_limit();

    serve::Site site(test, assets, (int)logs_per_minute);
    serve::HttpServer server(site);
    if (!server.start(listen_address, port, error)) {
        fprintf(stderr, "earbench-serve: %s\n", error.c_str());
        return 1;
    }
    // On every address, this machine's own loopback is the one address sure to be right here.
    bool everywhere = listen_address == "0.0.0.0" || listen_address == "::";
    std::string host = listen_address == "0.0.0.0" ? "127.0.0.1" : listen_address == "::" ? "::1" : listen_address;
    if (host.find(':') != std::string::npos)
        host = "[" + host + "]";
    if (test.program == "earbench")
        printf("earbench-serve: %s is a test for earbench %s, \"%s\": %zu files\n", test.folder.c_str(),
               test.release.c_str(), test.title.c_str(), test.files.size());
    else
        printf("earbench-serve: %s is a folder for pairtrial: %zu files\n", test.folder.c_str(), test.files.size());
    printf("Open http://%s:%d/ in a browser%s. Logs are stored in the folder. Ctrl-C stops the server.\n",
           host.c_str(), server.port(), everywhere ? " here, or this machine's network address from others" : "");
    fflush(stdout);

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    serve::log_line(std::string("stopping on ") + strsignal(signal_number));
    server.stop();
    return 0;
}
