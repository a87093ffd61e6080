// earbench-serve: serves a test folder to browsers, which run the tester in the page, and takes
// the result logs they send back into the folder.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <microhttpd.h>
#include <zlib.h>

#include "clip_watch.h"
#include "folder_format.h"
#include "http_server.h"
#include "listener_records.h"
#include "networks.h"
#include "site.h"
#include "static_export.h"
#include "sound_order.h"
#include "terminal_text.h"
#include "tls.h"

namespace {

// -h and --help print this to stdout and exit 0. Each option named here is matched by exact text
// in main's loop, so renaming one means changing both places.
const char *const USAGE =
    "usage: earbench-serve [--listen ADDRESS:PORT] [--release 2.3] [--assets DIR] [--logs-per-minute N]\n"
    "                      [--refusals-per-minute N] [--alias optional|required] [--record-addresses]\n"
    "                      [--shuffle-sounds] [--serve-changed] [--results-secret-file FILE]\n"
    "                      [--close-at YYYY-MM-DDTHH:MMZ]\n"
    "                      [--tls-cert FILE --tls-key FILE | --tls-self-signed FILE [--tls-name NAME]...]\n"
    "                      [--trust-proxy ADDRESS]... [--head-timeout S] [--connection-life S]\n"
    "                      [--network-prefix V4/V6] [--connections-per-network N]\n"
    "                      [--logs-only SITE_ORIGIN] FOLDER\n"
    "       earbench-serve --export DIR --logs-url LOGS_ORIGIN [--release 2.3] [--assets DIR]\n"
    "                      [--alias optional|required] FOLDER\n"
    "Serves the test in FOLDER (made by earbench-prepare, or a pairtrial folder) to web browsers and\n"
    "stores the result logs they send in FOLDER. Ctrl-C stops it.\n"
    "  --listen ADDRESS:PORT  where to listen (default 127.0.0.1 and a free port); 0.0.0.0:PORT or\n"
    "                         [::]:PORT opens it to the network\n"
    "  --release 2.3          run release 2.3 of the tester in the page (default 2.4)\n"
    "  --assets DIR           the page's files (default: web/ beside the program's bin/)\n"
    "  --logs-per-minute N    logs taken from one address in a minute (default 20)\n"
    "  --refusals-per-minute N  posts refused from one address in a minute before it gets 429 (default 60)\n"
    "  --alias optional|required  the page asks each listener for an alias, kept with their logs\n"
    "  --record-addresses     keep each log's sender address in its record (listeners.jsonl)\n"
    "  --shuffle-sounds       each listener gets the sounds in an order of their own, the same each time\n"
    "  --serve-changed        serve the folder although its files differ from its SHA256SUMS\n"
    "  --results-secret-file FILE  write the results page's secret to FILE (only you can read it),\n"
    "                         rather than show it on the terminal\n"
    "  --close-at TIME        stop taking logs at TIME, UTC, such as 2026-12-20T18:00Z; the results\n"
    "                         page stays (it can also close the test at once)\n"
    "  --tls-cert FILE        serve HTTPS with this certificate (PEM, with its chain after it)\n"
    "  --tls-key FILE         and this private key (PEM, not encrypted)\n"
    "  --tls-self-signed FILE serve HTTPS with a certificate made here for this machine's names and\n"
    "                         addresses, kept in FILE and made anew when they change\n"
    "  --tls-name NAME        a further name the made certificate covers, and the one to open\n"
    "  --trust-proxy ADDRESS  a reverse proxy whose X-Forwarded-For names the listener (repeatable)\n"
    "  --head-timeout S       seconds for the TLS handshake and each request's head (default 10)\n"
    "  --connection-life S    seconds a connection may last (default 600)\n"
    "  --network-prefix V4/V6 the bits of a public address that make its network (default 24/64)\n"
    "  --connections-per-network N  connections one network may hold (default 400)\n"
    "  --logs-only SITE_ORIGIN  take only the logs of the page exported to the static site at\n"
    "                         SITE_ORIGIN (https://test.example.org), with CORS for it alone\n"
    "  --export DIR           write the page and the test as a static site into DIR (new), with the\n"
    "                         headers files for static hosts and nginx, and exit\n"
    "  --logs-url LOGS_ORIGIN where the exported page sends its logs: an earbench-serve --logs-only\n";

// Exit status 2 marks a command line that cannot be used. The message often repeats an argument as
// it was typed, so it goes through terminal_safe before it is printed.
[[noreturn]] void usage_error(const std::string &message)
{
    fprintf(stderr, "earbench-serve: %s (--help for usage)\n", tool_common::terminal_safe(message).c_str());
    exit(2);
}

// A start that cannot go on: what the organiser gave cannot be used.
[[noreturn]] void refuse(const std::string &message)
{
    fprintf(stderr, "earbench-serve: %s\n", tool_common::terminal_safe(message).c_str());
    exit(2);
}

// Only plain decimal digits are accepted: no sign, no space, and at most nine of them. So strtol
// cannot overflow even with a 32-bit long, since 999999999 fits. "-1" fails the digit test, ""
// fails, and "65536" fails the port range.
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
    // The last colon is used, because an IPv6 address holds colons of its own. "[::1]:8080" splits
    // into "[::1]", then "::1" once the brackets go, and 8080.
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
    // ":8080" is refused for its empty address, while port 0 passes the range.
    return !address.empty();
}

// Only the characters and the first one are checked, under 254 bytes in all, so "a..b" passes.
bool host_name(const std::string &name)
{
    return !name.empty() && name.size() < 254 &&
           name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") == std::string::npos &&
           name[0] != '-' && name[0] != '.';
}

// The first of this machine's addresses that another machine could reach, IPv4 first, or "".
std::string network_address()
{
    // v6 keeps the first IPv6 address that is not loopback, while the loop goes on looking for an
    // IPv4 one. Once v6 is set, later IPv6 addresses are skipped.
    std::string v6;
    for (const std::string &address : serve::machine_names({}).addresses) {
        bool ipv6 = address.find(':') != std::string::npos;
        if (address.compare(0, 4, "127.") == 0 || address == "::1" || (ipv6 && !v6.empty()))
            continue;
        if (!ipv6)
            return address;
        v6 = address;
    }
    return v6;
}

// What a listener opens. Listening on every address, a page opened as 127.0.0.1 is secure only on
// this machine: over HTTPS the certificate's name, or this machine's network address, serves all.
std::string address_to_open(const std::string &listen_address, int port, bool https, const std::string &cert_host)
{
    bool everywhere = listen_address == "0.0.0.0" || listen_address == "::";
    std::string host = listen_address == "0.0.0.0" ? "127.0.0.1" : listen_address == "::" ? "::1" : listen_address;
    if (https && !cert_host.empty())
        host = cert_host;
    else if (https && everywhere && !network_address().empty())
        host = network_address();
    // An IPv6 host is bracketed so its colons are not read as the port's, e.g. [::1]:8080.
    if (host.find(':') != std::string::npos)
        host = "[" + host + "]";
    return std::string(https ? "https://" : "http://") + host + ":" + std::to_string(port) + "/";
}

// PATH resolved once, at the start: the page's files are then opened through no link.
std::string absolute(const std::string &path)
{
    // When realpath fails, for instance because the folder does not exist yet, the path is joined
    // to the working directory without resolving links. If getcwd fails too, PATH is returned as
    // given.
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved))
        return resolved;
    char here[PATH_MAX];
    return path[0] == '/' || !getcwd(here, sizeof here) ? path : std::string(here) + "/" + path;
}

std::string default_assets()
{
    char exe[PATH_MAX];
    // readlink does not end its text with a NUL, so one byte is kept free and set at n.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    // Without /proc/self/exe the relative "web" is returned, and main makes it absolute
    // afterwards.
    if (n <= 0)
        return "web";
    exe[n] = 0;
    std::string path = exe;
    path = path.substr(0, path.rfind('/'));      // bin
    // Example: /opt/eb/bin/earbench-serve gives /opt/eb/bin, then /opt/eb/web.
    return path.substr(0, path.rfind('/')) + "/web";
}

// Room for many connections at once: one descriptor each, and one per file being sent.
void raise_file_limit()
{
    struct rlimit limit;
    // Only the soft limit is raised, and only up to the hard limit. If getrlimit or setrlimit
    // fails, the limit stays as it was and nothing is reported.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

bool sounds_can_be_shuffled(const serve::ServedTest &test)
{
    // CONFIG_FILE is a string literal, joined to "/" at compile time.
    std::ifstream in(test.folder + "/" CONFIG_FILE, std::ios::binary);
    // The whole config text is read. If the file cannot be opened, the text stays empty.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), reordered;
    // same is the identity order (same[i] = i). Only whether reorder_sounds accepts an order
    // matters here, and the reordered text is thrown away.
    std::vector<size_t> same(test.sounds.size());
    for (size_t i = 0; i < same.size(); i++)
        same[i] = i;
    return serve::reorder_sounds(text, test.sounds, same, reordered);
}

// The folder held to its SHA256SUMS: a folder whose files differ is refused with one line naming
// the first, unless SERVE_CHANGED; one without a list is served with a line saying so.
serve::FolderCheck checked_folder(const serve::ServedTest &test, bool serve_changed)
{
    serve::FolderCheck check = serve::check_folder(test.folder);
    if (check.state == tool_common::ListState::absent) {
        serve::log_line(test.folder + " has no " + tool_common::FILE_LIST_NAME +
                        ": the clips cannot be checked against what was prepared");
        return check;
    }
    if (check.problems.empty())
        return check;
    if (!serve_changed) {
        // Example: three problems give "FOLDER/first problem; and 2 more".
        std::string more = check.problems.size() > 1 ? "; and " + std::to_string(check.problems.size() - 1) + " more" : "";
        refuse(test.folder + "/" + check.problems[0] + more + " (--serve-changed serves it anyway)");
    }
    for (const std::string &problem : check.problems)
        serve::log_line(problem + "; served anyway (--serve-changed)");
    // The check is returned so main can start a ClipWatch from it when the list was read.
    return check;
}

// "2026-12-20T18:00Z" or "2026-12-20T18:00:30Z"
bool parse_utc(const std::string &text, time_t &when)
{
    struct tm t = {};
    int year, month, day, hour, minute, second = 0;
    char zone = 0;
    // The form with seconds is tried first, where %c must take the 'Z'. For "2026-12-20T18:00Z"
    // this scan stops at the 'Z' with 5 fields. The second scan then gives 6, plus 1 is 7, so both
    // forms are judged against seven.
    int fields = sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &year, &month, &day, &hour, &minute, &second, &zone);
    if (fields != 7) {
        second = 0;
        fields = sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d%c", &year, &month, &day, &hour, &minute, &zone) + 1;
    }
    // sscanf ignores anything after the zone letter, so text.back() must be the 'Z' itself. The
    // day is checked only up to 31 here.
    if (fields != 7 || zone != 'Z' || text.back() != 'Z' || month < 1 || month > 12 || day < 1 || day > 31 ||
        hour > 23 || minute > 59 || second > 59 || year < 1970)
        return false;
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    when = timegm(&t);
    // timegm carries an impossible date into the next month, for instance February 30 into March.
    // Comparing the first ten characters written back with the text refuses such a date. when > 0
    // also refuses the epoch, since a zero close_at means no closing time.
    return when > 0 && tool_common::utc_time_text(when).substr(0, 10) == text.substr(0, 10);
}

// Writes SECRET to PATH, readable by its owner only; false with a reason.
bool write_secret(const std::string &path, const std::string &secret, std::string &error)
{
    // O_NOFOLLOW refuses a symbolic link at PATH. The 0600 of O_CREAT applies only to a new file,
    // so fchmod narrows an existing file before the secret is written. fsync makes the file hold
    // the secret before its name is printed.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    std::string line = secret + "\n";
    bool ok = fd >= 0 && fchmod(fd, 0600) == 0 && write(fd, line.data(), line.size()) == (ssize_t)line.size() &&
              fsync(fd) == 0;
    if (!ok)
        error = path + ": the results page's secret cannot be written there: " + strerror(errno);
    if (fd >= 0)
        close(fd);
    return ok;
}

std::string program_beside_this(const std::string &name)
{
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return name;
    exe[n] = 0;
    std::string path = exe;
    // The running program's directory, with its slash, then NAME. Without /proc/self/exe, NAME is
    // returned alone.
    return path.substr(0, path.rfind('/') + 1) + name;
}

} // namespace

int main(int argc, char **argv)
{
    // The defaults are the loopback address and port 0. An empty release is passed to
    // open_served_test as it is.
    std::string listen_address = "127.0.0.1", release, assets, folder;
    std::string tls_cert, tls_key, tls_self_signed;
    std::vector<std::string> tls_names;
    serve::ServerSettings settings;
    int port = 0;
    serve::SiteSettings site_settings;
    bool serve_changed = false;
    std::string secret_file;
    std::string export_dir, logs_url;
    // Options come in any order and a later one replaces an earlier one. --tls-name and
    // --trust-proxy are the exceptions, since each use adds to a list.
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // value takes the next argument even when it starts with '-'. So "--assets --help" makes
        // "--help" the assets folder.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage_error(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "-h" || arg == "--help") {
            fputs(USAGE, stdout);
            return 0;
        } else if (arg == "--version") {
            printf("earbench-serve (libmicrohttpd %s, GnuTLS %s, zlib %s)\n", MHD_get_version(),
                   gnutls_check_version(nullptr), zlibVersion());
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
        } else if (arg == "--logs-per-minute" || arg == "--refusals-per-minute") {
            std::string text = value();
            long number;
            if (!parse_number(text, 1, 1000000, number))
                usage_error(arg + " takes a number from 1 to 1000000, not " + text);
            (arg == "--logs-per-minute" ? site_settings.intake.per_minute : site_settings.intake.refusals_per_minute) =
                (int)number;
        } else if (arg == "--alias") {
            std::string mode = value();
            if (mode != "optional" && mode != "required")
                usage_error("--alias takes optional or required, not " + mode);
            site_settings.intake.alias = mode == "optional" ? serve::AliasMode::optional : serve::AliasMode::required;
        } else if (arg == "--record-addresses") {
            site_settings.intake.record_addresses = true;
        } else if (arg == "--results-secret-file") {
            secret_file = value();
        } else if (arg == "--close-at") {
            std::string text = value();
            if (!parse_utc(text, site_settings.close_at))
                usage_error("--close-at takes a time in UTC, such as 2026-12-20T18:00Z, not " + text);
        } else if (arg == "--serve-changed") {
            serve_changed = true;
        } else if (arg == "--export") {
            export_dir = value();
            if (export_dir.empty())
                usage_error("--export takes a folder to make");
        } else if (arg == "--logs-url" || arg == "--logs-only") {
            std::string origin = value();
            if (!serve::valid_origin(origin))
                usage_error(arg + " takes an origin, such as https://test.example.org or http://127.0.0.1:8080, not " +
                            origin);
            (arg == "--logs-url" ? logs_url : site_settings.logs_only_origin) = origin;
        } else if (arg == "--shuffle-sounds") {
            site_settings.shuffle_sounds = true;
        } else if (arg == "--tls-cert") {
            tls_cert = value();
        } else if (arg == "--tls-key") {
            tls_key = value();
        } else if (arg == "--tls-self-signed") {
            tls_self_signed = value();
        } else if (arg == "--tls-name") {
            std::string name = value();
            if (!host_name(name))
                usage_error("--tls-name takes a host name (letters, digits, '-' and '.'), not " + name);
            tls_names.push_back(name);
        } else if (arg == "--trust-proxy") {
            std::string text = value(), proxy = serve::canonical_address(text);
            if (proxy.empty())
                usage_error("--trust-proxy takes a numeric address, such as 127.0.0.1, not " + text);
            settings.trusted_proxies.push_back(proxy);
        } else if (arg == "--head-timeout" || arg == "--connection-life" || arg == "--connections-per-network") {
            std::string text = value();
            long number;
            if (!parse_number(text, 1, 1000000, number))
                usage_error(arg + " takes a number from 1 to 1000000, not " + text);
            (arg == "--head-timeout"      ? settings.head_seconds
             : arg == "--connection-life" ? settings.life_seconds
                                          : settings.connections_per_network) = (unsigned)number;
        } else if (arg == "--network-prefix") {
            std::string text = value();
            long v4, v6;
            size_t slash = text.find('/');
            // Both halves must be there, as in "24/64", and each is bounded by its address length:
            // "24" or "24/" is refused.
            if (slash == std::string::npos || !parse_number(text.substr(0, slash), 1, 32, v4) ||
                !parse_number(text.substr(slash + 1), 1, 128, v6))
                usage_error("--network-prefix takes IPv4 and IPv6 bits, such as 24/64, not " + text);
            settings.ipv4_prefix = (unsigned)v4;
            settings.ipv6_prefix = (unsigned)v6;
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
    // These checks run after the loop because they depend on options in any order: both or neither
    // of a pair, and not two modes at once.
    if (tls_cert.empty() != tls_key.empty())
        usage_error("--tls-cert and --tls-key go together");
    if (!tls_cert.empty() && !tls_self_signed.empty())
        usage_error("--tls-self-signed or --tls-cert, not both");
    if (!tls_names.empty() && tls_self_signed.empty())
        usage_error("--tls-name names a host in the certificate --tls-self-signed makes");
    if (export_dir.empty() != logs_url.empty())
        usage_error("--export and --logs-url go together: the exported page sends its logs to an earbench-serve --logs-only");
    if (!export_dir.empty() && !site_settings.logs_only_origin.empty())
        usage_error("--export writes the site and exits; --logs-only serves its logs: not both at once");

    serve::ServedTest test;
    std::string error;
    if (!serve::open_served_test(folder, release, test, error))
        usage_error(error);
    // Checked only after opening, because test.program is known only then.
    if (site_settings.shuffle_sounds && test.program != "earbench")
        usage_error("--shuffle-sounds is for a test of earbench; pairtrial has no sounds to order");
    if (!serve::read_introduction(test, site_settings.introduction, error))
        refuse(error);
    // A config whose sounds cannot be reordered is logged rather than refused, and serving goes
    // on.
    if (site_settings.shuffle_sounds && !sounds_can_be_shuffled(test))
        serve::log_line("--shuffle-sounds: config.txt's sounds cannot be put in another order; every listener gets "
                        "them in config.txt's order");
    serve::TlsIdentity identity;
    if (!tls_cert.empty() && !serve::load_tls_files(tls_cert, tls_key, identity, error))
        refuse(error);
    if (!tls_self_signed.empty() &&
        !serve::self_signed_identity(tls_self_signed, serve::machine_names(tls_names), identity, error))
        refuse(error);
    // Which pages use HTTPS depends only on whether a certificate was loaded or made.
    site_settings.results.https = !identity.cert_pem.empty();
    site_settings.results.report_program = program_beside_this("earbench-report");
    bool secret_on_terminal = secret_file.empty() && isatty(STDOUT_FILENO);
    // A secret is made only for an earbench test, and only where it can be given to the organiser:
    // on a terminal, or in the file. Otherwise it stays empty and the results page is reported off
    // further down.
    if (test.program == "earbench" && (secret_on_terminal || !secret_file.empty()))
        site_settings.results.secret = serve::random_secret();
    // The secret file is written before serving starts, so a failure ends the start with status 2.
    if (!secret_file.empty() && !site_settings.results.secret.empty() &&
        !write_secret(secret_file, site_settings.results.secret, error))
        refuse(error);
    // checked_folder may exit. It runs in both modes, before the export.
    serve::FolderCheck check = checked_folder(test, serve_changed);
    if (assets.empty())
        assets = default_assets();
    assets = absolute(assets);
    struct stat st;
    // A missing page is only logged, so the server still starts.
    if (stat((assets + "/index.html").c_str(), &st) != 0)
        serve::log_line("no page in " + assets + " (index.html): browsers get 404 until it is built");
    // Export mode returns here, before the signal mask, the watch and the server.
    if (!export_dir.empty()) {
        if (!serve::export_site(test, assets, site_settings, export_dir, logs_url, error))
            refuse(error);
        printf("earbench-serve: exported the test \"%s\" into %s; serve it as a static site with the headers of its "
               "_headers, .htaccess or nginx-earbench-static.conf, and its logs with earbench-serve --logs-only\n",
               tool_common::terminal_safe(test.title).c_str(), tool_common::terminal_safe(export_dir).c_str());
        return 0;
    }
    for (const std::string &line : test.left_out)
        serve::log_line(line);
    for (const std::string &line : identity.warnings)
        serve::log_line(line);

    // The signals are taken by this thread alone, between requests: the server's threads inherit
    // the mask, so a request being answered (a log being stored) always finishes.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A write to a closed connection then fails as an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    raise_file_limit();

    // watch is declared before site and server, so it is destroyed after them. site holds only its
    // raw pointer.
    std::unique_ptr<serve::ClipWatch> watch;
    if (check.state == tool_common::ListState::read)
        watch.reset(new serve::ClipWatch(test.folder, check));
    serve::Site site(test, assets, site_settings);
    site.set_watch(watch.get());
    serve::HttpServer server(site);
    settings.address = listen_address;
    settings.port = port;
    settings.tls_cert_pem = identity.cert_pem;
    settings.tls_key_pem = identity.key_pem;
    // A server that cannot start exits 1, unlike the 2 for unusable options.
    if (!server.start(settings, error)) {
        fprintf(stderr, "earbench-serve: %s\n", tool_common::terminal_safe(error).c_str());
        return 1;
    }
    bool https = !identity.cert_pem.empty();
    bool everywhere = listen_address == "0.0.0.0" || listen_address == "::";
    // cert_host is the first --tls-name, else the loaded certificate's host for --tls-cert, else
    // empty. When it is empty, a self-signed server listening everywhere shows the network
    // address.
    std::string cert_host = !tls_names.empty() ? tls_names[0] : tls_self_signed.empty() ? identity.host : "";
    if (!site_settings.logs_only_origin.empty())
        printf("Taking logs at %sapi/logs from the page at %s, for the test exported with --logs-url. Logs are "
               "stored in the folder. Ctrl-C stops the server.\n",
               address_to_open(listen_address, server.port(), https, cert_host).c_str(),
               site_settings.logs_only_origin.c_str());
    else
        printf("Open %s in a browser%s. Logs are stored in the folder. Ctrl-C stops the server.\n",
               address_to_open(listen_address, server.port(), https, cert_host).c_str(),
               !everywhere ? ""
               : https     ? ", here or from another machine"
                           : " here; from other machines browsers run the page only over HTTPS (--tls-self-signed FILE)");
    std::string shown_folder = tool_common::terminal_safe(test.folder);
    if (test.program == "earbench")
        printf("earbench-serve: %s is a test for earbench %s, \"%s\": %zu files\n", shown_folder.c_str(),
               test.release.c_str(), tool_common::terminal_safe(test.title).c_str(), test.files.size());
    else
        printf("earbench-serve: %s is a folder for pairtrial: %zu files\n", shown_folder.c_str(), test.files.size());
    std::string results_url = address_to_open(listen_address, server.port(), https, cert_host) + "results";
    if (!site_settings.results.secret.empty() && secret_on_terminal)
        printf("The results, for you only: %s with the secret %s\n", results_url.c_str(),
               site_settings.results.secret.c_str());
    else if (!site_settings.results.secret.empty())
        printf("The results, for you only: %s with the secret in %s\n", results_url.c_str(),
               tool_common::terminal_safe(secret_file).c_str());
    else if (test.program == "earbench")
        serve::log_line("the results page is off: no terminal to show its secret on (--results-secret-file FILE "
                        "writes it to a file only you can read)");
    // A zero close_at means logs are taken with no closing time.
    if (site_settings.close_at)
        printf("Logs are taken until %s.\n", tool_common::utc_time_text(site_settings.close_at).c_str());
    if (!tls_self_signed.empty())
        printf("The certificate is made here, so browsers warn before the page opens. Its SHA-256 fingerprint,\n"
               "which a listener can compare with the one the browser shows, is %s\n", identity.fingerprint.c_str());
    fflush(stdout);

    int signal_number = 0;
    // Blocks here for the whole run. The first SIGINT, SIGTERM or SIGHUP ends the wait, and then
    // the server is stopped.
    sigwait(&stop_signals, &signal_number);
    serve::log_line(std::string("stopping on ") + strsignal(signal_number));
    server.stop();
    return 0;
}
