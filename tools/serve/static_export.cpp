/*
 * Exports the test as a static site, driving Site with local GET requests as if from a browser and
 * storing each answer's bytes as a file. export_site checks its inputs, builds everything in a
 * folder beside the target named after the process, then renames that folder into place, or
 * removes it on any failure. build fetches the page, its assets, the manifest and every url the
 * manifest lists, and adds header files for static hosts.
 */
#include "static_export.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace serve {

namespace {

// Reads errno, so it must be called before anything else can change it.
std::string system_error()
{
    return strerror(errno);
}

// Makes every folder on RELATIVE's path but its last part: for "clips/a/x.wav" it makes
// ROOT/clips, then ROOT/clips/a. A folder that already exists is accepted.
bool make_parents(const std::string &root, const std::string &relative, std::string &error)
{
    for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
        std::string dir = root + "/" + relative.substr(0, slash);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            error = dir + ": cannot make the folder: " + system_error();
            return false;
        }
    }
    return true;
}

// Loops because write may take only part of the data, retrying on EINTR. A zero-byte write counts
// as a failure so the loop cannot spin forever.
bool write_bytes(int fd, const char *data, size_t size)
{
    while (size) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= (size_t)n;
    }
    return true;
}

// Copies in 64 KiB chunks until read reports end of file.
bool copy_fd(int from, int to)
{
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!write_bytes(to, buffer, (size_t)n))
            return false;
    }
}

// The answer's body into ROOT/RELATIVE.
bool write_answer(const std::string &root, const std::string &relative, Response &r, std::string &error)
{
    if (!make_parents(root, relative, error))
        return false;
    std::string path = root + "/" + relative;
    // O_EXCL refuses to replace a file, so two answers mapped to the same name fail instead of one
    // silently overwriting the other.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = path + ": cannot write: " + system_error();
        // The answer's descriptor belongs to whoever consumes the answer, here this function, so
        // it is closed on every path.
        if (r.fd >= 0)
            close(r.fd);
        return false;
    }
    // The body source is picked in the order fd, shared_body, body.
    bool ok = r.fd >= 0                ? copy_fd(r.fd, fd)
              : r.shared_body != nullptr ? write_bytes(fd, r.shared_body->data(), r.shared_body->size())
                                         : write_bytes(fd, r.body.data(), r.body.size());
    if (r.fd >= 0)
        close(r.fd);
    // close can report a delayed write error, so its result counts too; ok ends up true only if
    // both the copy and the close succeeded.
    ok = close(fd) == 0 && ok;
    if (!ok)
        error = path + ": cannot write: " + system_error();
    return ok;
}

// Exact, case-sensitive match on the first header of that name; "" when there is none.
std::string header_of(const Response &r, const std::string &name)
{
    for (const auto &h : r.headers)
        if (h.first == name)
            return h.second;
    return "";
}

// Callback for nftw. With FTW_DEPTH a folder's entries come before the folder itself, so remove
// finds each folder already empty.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

// The page's files in ASSETS: every regular file but index.html, which is the site's "/".
std::vector<std::string> asset_names(const std::string &assets)
{
    std::vector<std::string> names;
    DIR *dir = opendir(assets.c_str());
    if (!dir)
        return names;
    // stat follows links, so a link to a regular file is exported as a copy of its target.
    while (dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        struct stat st;
        if (name[0] != '.' && name != "index.html" && stat((assets + "/" + name).c_str(), &st) == 0 &&
            S_ISREG(st.st_mode))
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

// The headers the page needs (isolation for its threads' shared memory; the content-named files
// and the segments kept for good; the manifest and config.txt asked again), for Netlify and
// Cloudflare Pages (_headers), Apache (.htaccess) and nginx (a server block).
const char *const HEADERS_FILE =
    "# Netlify and Cloudflare Pages: the headers earbench's page needs (earbench-serve --export).\n"
    "/*\n"
    "  Cross-Origin-Opener-Policy: same-origin\n"
    "  Cross-Origin-Embedder-Policy: require-corp\n"
    "  Cross-Origin-Resource-Policy: same-origin\n"
    "  X-Content-Type-Options: nosniff\n"
    "  Cache-Control: no-cache\n"
    "/clips/*\n"
    "  Cache-Control: public, max-age=31536000, immutable\n"
    "/api/test\n"
    "  Content-Type: application/json\n";

// The If block marks the clips and the content-named files (16 hex digits before the extension) as
// immutable, the same names the nginx block's regex matches.
const char *const HTACCESS_FILE =
    "# Apache (mod_headers, mod_mime): the headers earbench's page needs (earbench-serve --export).\n"
    "Header always set Cross-Origin-Opener-Policy \"same-origin\"\n"
    "Header always set Cross-Origin-Embedder-Policy \"require-corp\"\n"
    "Header always set Cross-Origin-Resource-Policy \"same-origin\"\n"
    "Header always set X-Content-Type-Options \"nosniff\"\n"
    "Header set Cache-Control \"no-cache\"\n"
    "AddType application/wasm .wasm\n"
    "<If \"%{REQUEST_URI} =~ m#^/clips/# || %{REQUEST_URI} =~ m#\\.[0-9a-f]{16}\\.[a-z]+$#\">\n"
    "  Header set Cache-Control \"public, max-age=31536000, immutable\"\n"
    "</If>\n"
    "<Files \"test\">\n"
    "  ForceType application/json\n"
    "</Files>\n";

// ROOT is the folder's final absolute path, since the export still sits under its temporary name
// while this text is written.
std::string nginx_file(const std::string &root)
{
    const std::string isolation = "        add_header Cross-Origin-Opener-Policy same-origin always;\n"
                                  "        add_header Cross-Origin-Embedder-Policy require-corp always;\n"
                                  "        add_header Cross-Origin-Resource-Policy same-origin always;\n"
                                  "        add_header X-Content-Type-Options nosniff always;\n";
    return "# nginx: the exported test as a static site (earbench-serve --export). Put this server block\n"
           "# in /etc/nginx/conf.d/ (or include it in http { }), set server_name and the certificate's\n"
           "# paths, then: nginx -t && systemctl reload nginx. add_header is repeated in each location, as\n"
           "# nginx drops the outer ones in a location with its own.\n"
           "server {\n"
           "    listen 443 ssl;\n"
           "    server_name test.example.org;\n"
           "    ssl_certificate /etc/letsencrypt/live/test.example.org/fullchain.pem;\n"
           "    ssl_certificate_key /etc/letsencrypt/live/test.example.org/privkey.pem;\n"
           "    root " + root + ";\n"
           "    charset utf-8;\n"
           "    types { text/html html; application/javascript js; application/wasm wasm; application/json json; }\n"
           "    default_type application/octet-stream;\n"
           "    location / {\n" + isolation +
           "        add_header Cache-Control no-cache always;\n"
           "    }\n"
           "    location /clips/ {\n" + isolation +
           "        add_header Cache-Control \"public, max-age=31536000, immutable\" always;\n"
           "    }\n"
           "    location ~ \"^/app/.*\\.[0-9a-f]{16}\\.[a-z]+$\" {\n" + isolation +
           "        add_header Cache-Control \"public, max-age=31536000, immutable\" always;\n"
           "    }\n"
           "    location = /api/test {\n" + isolation +
           "        add_header Cache-Control no-cache always;\n"
           "        default_type application/json;\n"
           "    }\n"
           "}\n";
}

bool write_text(const std::string &root, const std::string &name, const std::string &text, std::string &error)
{
    Response r;
    r.body = text;
    return write_answer(root, name, r, error);
}

// Order matters: the manifest is fetched first because its urls decide which files follow. The
// host header files come last.
bool build(Site &site, const std::string &assets, const std::string &root, const std::string &final_dir,
           const std::string &logs_origin, std::string &error)
{
    // "/" is stored as index.html and each asset under app/, beside the exported clips.
    std::vector<std::pair<std::string, std::string>> wanted = {{"/", "index.html"}};  // target, file
    for (const std::string &name : asset_names(assets))
        wanted.push_back({"/app/" + name, "app/" + name});
    bool wants_body = false;
    auto now = std::chrono::steady_clock::now();
    // The request carries no headers, so Site gets no Accept-Encoding and should answer
    // uncompressed; the check further down still enforces this.
    Request manifest_request{"GET", "/api/test", "127.0.0.1", {}, ""};
    Response manifest = site.begin(manifest_request, wants_body, now);
    if (manifest.status != 200) {
        error = "the test's description: " + manifest.body;
        return false;
    }
    // Every file and segment the manifest names (their urls are percent-encoded: no quotes in them).
    const std::string key = "\"url\":\"";
    // Scans the JSON text for "url":" rather than parsing it, which relies on the urls holding no
    // quote characters.
    for (size_t at = manifest.body.find(key); at != std::string::npos; at = manifest.body.find(key, at)) {
        at += key.size();
        size_t close_quote = manifest.body.find('"', at);
        // A missing closing quote or an empty url ends the scan.
        if (close_quote == std::string::npos || close_quote == at)
            break;
        std::string target = "/" + manifest.body.substr(at, close_quote - at), path;
        at = close_quote;
        // Wrapping in slashes catches ".." anywhere: the path "/clips/../x" becomes
        // "//clips/../x/" and is refused.
        if (!decode_target(target, path) || ("/" + path + "/").find("/../") != std::string::npos) {
            error = "a url of the test that is no plain path: " + target;
            return false;
        }
        // The decoded path minus its leading slash is the file name: "/clips/a%20b.wav" is stored
        // as "clips/a b.wav".
        wanted.push_back({target, path.substr(1)});
    }
    // Inserts before the body's last character, its closing brace, so {...} becomes
    // {...,"logs":"ORIGIN/api/logs"} and tells the page where to send logs.
    manifest.body.insert(manifest.body.size() - 1, ",\"logs\":" + json_string(logs_origin + "/api/logs"));
    if (!write_answer(root, "api/test", manifest, error))
        return false;
    for (const auto &w : wanted) {
        Request request{"GET", w.first, "127.0.0.1", {}, ""};
        Response r = site.begin(request, wants_body, now);
        // A refused answer may still carry an open file, which is closed before giving up.
        if (r.status != 200) {
            error = w.first + ": " + std::to_string(r.status) + " " + (r.refusal.empty() ? r.body : r.refusal);
            if (r.fd >= 0)
                close(r.fd);
            return false;
        }
        // Files are stored as raw bytes with no header to mark them compressed, so a compressed
        // answer would reach browsers as garbage.
        if (!header_of(r, "Content-Encoding").empty()) {
            error = w.first + ": came compressed";
            return false;
        }
        if (!write_answer(root, w.second, r, error))
            return false;
    }
    // && stops at the first host file that fails, leaving its message in error.
    return write_text(root, "_headers", HEADERS_FILE, error) && write_text(root, ".htaccess", HTACCESS_FILE, error) &&
           write_text(root, "nginx-earbench-static.conf", nginx_file(final_dir), error);
}

} // namespace

namespace {

// An empty string is rejected.
bool all_of_set(const std::string &text, const char *set)
{
    return !text.empty() && text.find_first_not_of(set) == std::string::npos;
}

// A host name (letters, digits, dots and hyphens, not beginning or ending with either) or an IPv6
// address in brackets.
bool valid_host(const std::string &host)
{
    // Inside brackets only hex digits, colons and dots are allowed: "[::1]" passes.
    if (host.size() >= 3 && host.front() == '[' && host.back() == ']')
        return all_of_set(host.substr(1, host.size() - 2), "0123456789ABCDEFabcdef:.");
    // The first and last characters must be a letter or a digit: "-a.org" and "a.org." fail.
    const char *ends = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    return all_of_set(host, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-") &&
           strchr(ends, host.front()) && strchr(ends, host.back());
}

} // namespace

// "http://HOST" or "https://HOST", with ":PORT" of one to five digits.
bool valid_origin(const std::string &origin)
{
    // rfind(x, 0) tests for a prefix; scheme holds that prefix's length, or 0 when neither
    // matches.
    size_t scheme = origin.rfind("https://", 0) == 0 ? 8 : origin.rfind("http://", 0) == 0 ? 7 : 0;
    if (scheme == 0 || origin.size() >= 300)
        return false;
    std::string rest = origin.substr(scheme);
    size_t colon = rest.rfind(':');
    if (colon != std::string::npos && rest.find(']', colon) == std::string::npos) {
        std::string port = rest.substr(colon + 1);
        if (port.size() > 5 || !all_of_set(port, "0123456789"))
            return false;
        rest = rest.substr(0, colon);
    }
    return valid_host(rest);
}

bool export_site(const ServedTest &test, const std::string &assets, const SiteSettings &settings,
                 const std::string &dir, const std::string &logs_origin, std::string &error)
{
    struct stat st;
    // lstat also counts a dangling link as already there.
    if (lstat(dir.c_str(), &st) == 0) {
        error = dir + ": already there; --export writes a new folder";
        return false;
    }
    if (stat((assets + "/index.html").c_str(), &st) != 0) {
        error = "no page in " + assets + " (index.html): build it first";
        return false;
    }
    std::string final_dir = dir;
    // The nginx root must be absolute; if getcwd fails the path stays as given.
    if (final_dir[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd))
            final_dir = std::string(cwd) + "/" + dir;
    }
    // The process id keeps two exports of the same target apart. Building beside the target keeps
    // the final rename within one folder.
    std::string partial = dir + ".partial-" + std::to_string(getpid());
    if (mkdir(partial.c_str(), 0755) != 0) {
        error = partial + ": cannot make the folder: " + system_error();
        return false;
    }
    bool ok;
    {
        // The block ends Site's life before the folder is moved or removed.
        Site site(test, assets, settings);
        ok = build(site, assets, partial, final_dir, logs_origin, error);
    }
    // rename makes the folder appear whole under its final name or not at all.
    if (ok && rename(partial.c_str(), dir.c_str()) != 0) {
        error = dir + ": cannot move the new folder into place: " + system_error();
        ok = false;
    }
    if (!ok)
        nftw(partial.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return ok;
}

} // namespace serve
