/*
 * Routes each HTTP request of the test server. It serves the listener's page and assets under
 * /app/, the manifest at /api/test, the test's files under /files/, clip segments under /clips/,
 * log uploads at /api/logs, and the results pages under /results. Site::begin answers from the
 * request head alone, or sets wants_body when a body is needed; finish then handles log posts and
 * results forms. Files are opened without following links. They go out either as a descriptor or,
 * when the client takes gzip, as a compressed copy kept in packed_ under a memory budget. When
 * logs_only_origin is set, only CORS log posts from that origin and /results are answered.
 */
#include "site.h"
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "folder_format.h"
#include "listener_records.h"
#include "no_links.h"
#include "sound_order.h"

namespace serve {

namespace {

const size_t PACKED_BUDGET = 512u << 20;  // memory for the gzip forms of the files
// A year, and marked as never changing. Used only for names whose content is fixed.
const char *const NEVER_CHANGES = "public, max-age=31536000, immutable";

// Headers added to every answer through with_isolation.
const char *const ISOLATION[][2] = {
    {"Cross-Origin-Opener-Policy", "same-origin"},
    {"Cross-Origin-Embedder-Policy", "require-corp"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
    {"X-Content-Type-Options", "nosniff"},
};

struct ContentType {
    const char *extension, *type;
};
// Matched by suffix, and the first match wins.
const ContentType CONTENT_TYPES[] = {
    {".html", "text/html; charset=utf-8"}, {".js", "text/javascript"},  {".mjs", "text/javascript"},
    {".wasm", "application/wasm"},         {".css", "text/css"},        {".json", "application/json"},
    {".png", "image/png"},                 {".svg", "image/svg+xml"},   {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},              {".txt", "text/plain; charset=utf-8"},
};

bool ends_with(const std::string &text, const char *tail)
{
    size_t n = strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

const char *content_type_of(const std::string &name)
{
    for (const ContentType &t : CONTENT_TYPES)
        if (ends_with(name, t.extension))
            return t.type;
    return "application/octet-stream";
}

std::string header(const Request &request, const char *name)
{
    auto i = request.headers.find(name);
    return i == request.headers.end() ? "" : i->second;
}

// True when Accept-Encoding names gzip (or "*") without q=0.
bool accepts_gzip(const std::string &accept)
{
    // Splits at commas the same way plain_components splits at slashes, including an empty last
    // item.
    size_t at = 0;
    while (at <= accept.size()) {
        size_t comma = accept.find(',', at);
        std::string item = accept.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        at = comma == std::string::npos ? accept.size() + 1 : comma + 1;
        size_t semicolon = item.find(';');
        std::string coding = item.substr(0, semicolon);
        coding.erase(0, coding.find_first_not_of(" \t"));
        coding.erase(coding.find_last_not_of(" \t") + 1);
        for (char &c : coding)
            c = (char)tolower((unsigned char)c);
        // x-gzip and "*" count as gzip. "br, gzip;q=0" is refused, while "deflate, *;q=0.5" is
        // accepted.
        if (coding != "gzip" && coding != "x-gzip" && coding != "*")
            continue;
        if (semicolon != std::string::npos) {
            std::string params = item.substr(semicolon + 1);
            params.erase(0, params.find_first_not_of(" \t"));
            // Only a q parameter that comes first is looked at. q=0 and q=0.000 both refuse.
            if (params.compare(0, 2, "q=") == 0 && strtod(params.c_str() + 2, nullptr) <= 0)
                continue;
        }
        return true;
    }
    return false;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

Response with_isolation(Response r)
{
    for (const auto &h : ISOLATION)
        r.headers.emplace_back(h[0], h[1]);
    return r;
}

Response json_answer(int status, const std::string &json, const std::string &refusal = "")
{
    Response r;
    r.status = status;
    r.body = json;
    r.headers.emplace_back("Content-Type", "application/json");
    r.headers.emplace_back("Cache-Control", "no-store");
    r.refusal = refusal;
    return with_isolation(r);
}

} // namespace

Response error_answer(int status, const std::string &path, const std::string &reason)
{
    // Paths under /api/ get a JSON error object, and any other path gets plain text. refusal
    // carries the reason either way.
    if (path.compare(0, 5, "/api/") == 0)
        return json_answer(status, "{\"error\":" + json_string(reason) + "}", reason);
    Response r;
    r.status = status;
    r.body = reason + "\n";
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.headers.emplace_back("Cache-Control", "no-store");
    r.refusal = reason;
    return with_isolation(r);
}

namespace {

Response method_not_allowed(const std::string &path, const std::string &method, const char *allow)
{
    Response r = error_answer(405, path, method + " is not answered here");
    // Lists the methods that path does answer.
    r.headers.emplace_back("Allow", allow);
    return r;
}

// A name of a file directly in the assets folder: no path, no hidden file.
bool plain_name(const std::string &name)
{
    // Only letters, digits, '.', '_' and '-', with no leading '.'. So the name holds no slash and
    // cannot be "..".
    if (name.empty() || name[0] == '.')
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-'))
            return false;
    return true;
}

bool read_all(int fd, size_t size, std::string &bytes)
{
    bytes.resize(size);
    // True only when read_at returns the whole size, so a file that shrank since fstat fails.
    return read_at(fd, 0, &bytes[0], size) == size;
}

bool gzip(const std::string &raw, std::string &packed)
{
    z_stream z;
    memset(&z, 0, sizeof z);
    // Window bits of 15 + 16 make zlib write a gzip header and trailer instead of a zlib stream.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    // deflateBound gives room for one Z_FINISH call to finish, so anything other than Z_STREAM_END
    // is a failure.
    packed.resize(deflateBound(&z, raw.size()));
    z.next_in = (Bytef *)raw.data();
    z.avail_in = (uInt)raw.size();
    z.next_out = (Bytef *)&packed[0];
    z.avail_out = (uInt)packed.size();
    int result = deflate(&z, Z_FINISH);
    packed.resize(z.total_out);
    deflateEnd(&z);
    return result == Z_STREAM_END;
}

} // namespace

struct Site::Packed {
    // NONE means not tried yet. WORKING means one thread is compressing and others send the file
    // as it is. DONE means the bytes are ready. SKIP means the copy was not smaller or could not
    // be made, and it is never tried again for this path.
    enum State { NONE, WORKING, DONE, SKIP } state = NONE;
    // dev, ino, size and mtime record the file the bytes were made from.
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime = {0, 0};
    std::string bytes;  // never changes once DONE
};

Site::Site(const ServedTest &test, const std::string &assets, const SiteSettings &settings)
    : test_(test), assets_(assets), settings_(settings), intake_(test, settings.intake), closing_(settings.close_at),
      results_(test, settings.results, closing_), clip_forms_(test)
{
    clip_forms_.make_all_in_background();
}

Site::~Site() = default;

bool decode_target(const std::string &target, std::string &path)
{
    // Query and fragment are cut off before decoding, so an encoded '?' stays part of the path.
    std::string raw = target.substr(0, target.find_first_of("?#"));
    if (raw.empty() || raw[0] != '/')
        return false;
    path.clear();
    for (size_t i = 0; i < raw.size(); i++) {
        if (raw[i] != '%') {
            path += raw[i];
            continue;
        }
        // A '%' needs two hex digits after it, and %00 is refused, so a decoded path never holds a
        // NUL. "/a%20b" gives "/a b", while "/a%2" fails.
        int high = i + 2 < raw.size() ? hex_digit(raw[i + 1]) : -1;
        int low = i + 2 < raw.size() ? hex_digit(raw[i + 2]) : -1;
        if (high < 0 || low < 0 || (high == 0 && low == 0))
            return false;
        path += (char)(high * 16 + low);
        i += 2;
    }
    return true;
}

std::string query_value(const std::string &target, const std::string &key)
{
    size_t question = target.find('?');
    if (question == std::string::npos)
        return "";
    // The query ends at '#' when there is one. With none, find gives npos and substr takes the
    // rest.
    std::string query = target.substr(question + 1, target.find('#', question) - question - 1);
    // Items are split at '&' and the first KEY= wins. The value comes back still percent-encoded.
    for (size_t at = 0; at <= query.size();) {
        size_t amp = std::min(query.find('&', at), query.size());
        std::string item = query.substr(at, amp - at);
        if (item.compare(0, key.size() + 1, key + "=") == 0)
            return item.substr(key.size() + 1);
        at = amp + 1;
    }
    return "";
}

bool content_named(const std::string &name)
{
    size_t last = name.rfind('.');
    // Accepts names like "app.0123456789abcdef.js": a dot 17 characters before the last dot, with
    // 16 lowercase hex digits between the two dots.
    if (last == std::string::npos || last < 17 || name[last - 17] != '.')
        return false;
    for (size_t i = last - 16; i < last; i++)
        if (!isxdigit((unsigned char)name[i]) || isupper((unsigned char)name[i]))
            return false;
    return true;
}

Response Site::begin(const Request &request, bool &wants_body, std::chrono::steady_clock::time_point now)
{
    wants_body = false;
    std::string path;
    // A path that cannot be decoded gets a plain-text 400, since "" is not under /api/.
    if (!decode_target(request.target, path))
        return error_answer(400, "", "not a plain path: " + request.target);
    const std::string &method = request.method;
    bool get = method == "GET" || method == "HEAD";
    // /results is handled before logs-only mode, so it stays reachable there.
    if (path == "/results" || path.compare(0, 9, "/results/") == 0) {
        if (!Results::wants_body(request, path))
            return results_.answer(request, path);
        LogAnswer refused;
        // Results posts pass intake_'s admission, as logs do, before their body is read. A refusal
        // gets 429.
        if (!intake_.admit(request.address, now, refused))
            return error_answer(429, path, refused.refusal);
        wants_body = true;
        return Response();
    }
    if (!settings_.logs_only_origin.empty())
        return logs_only(request, path, wants_body, now);
    if (path == "/api/logs") {
        if (method != "POST")
            return method_not_allowed(path, method, "POST");
        return begin_log(request, wants_body, now);
    }
    // Only these paths exist beyond /api/logs, and they take only GET and HEAD.
    if (path == "/" || path == "/api/test" || path.compare(0, 5, "/app/") == 0 || path.compare(0, 7, "/files/") == 0 ||
        path.compare(0, 7, "/clips/") == 0) {
        if (!get)
            return method_not_allowed(path, method, "GET, HEAD");
    } else {
        return error_answer(404, path, "no such page: " + path);
    }
    if (path == "/api/test")
        return manifest(request);
    // The listener query is honoured only with shuffled sounds.
    std::string listener = settings_.shuffle_sounds ? query_value(request.target, "listener") : "";
    // The string literals join at compile time into "/files/" followed by CONFIG_FILE.
    if (path == "/files/" CONFIG_FILE && !listener.empty())
        return config_for(listener);
    if (path.compare(0, 7, "/clips/") == 0)
        return clip_segment(path);
    bool gzip_allowed = accepts_gzip(header(request, "accept-encoding"));
    if (path == "/")
        return page(request);
    if (path.compare(0, 5, "/app/") == 0) {
        std::string name = path.substr(5);
        if (!plain_name(name))
            return error_answer(404, path, "no such page file: " + path);
        Response r = file(assets_ + "/" + name, content_type_of(name), gzip_allowed, request);
        // Only a successful answer for a content-named asset swaps file()'s no-cache for the
        // year-long setting.
        if (r.status == 200 && content_named(name))
            for (auto &h : r.headers)
                if (h.first == "Cache-Control")
                    h.second = NEVER_CHANGES;
        return r;
    }
    // The name after "/files/" must be in the list checked at start, so no other file of the
    // folder is served.
    const ServedFile *served = served_file(test_, path.substr(7));
    if (!served)
        return error_answer(404, path, "not a file of the test: " + path);
    return file(served->real_path, "application/octet-stream", gzip_allowed, request);
}

// A POST of a log, judged on its head: the test still open, the bounds, the upload id and the
// announced size.
Response Site::begin_log(const Request &request, bool &wants_body, std::chrono::steady_clock::time_point now)
{
    // A closed test refuses before admission, so a late post is not counted against the sender.
    time_t closed = closing_.closed_at(time(nullptr));
    if (closed)
        return error_answer(410, "/api/logs", "the test closed at " + tool_common::utc_time_text(closed) +
                                                  ": no more logs are taken");
    LogAnswer refused;
    if (!intake_.admit(request.address, now, refused)) {
        Response r = json_answer(refused.status, refused.json, refused.refusal);
        // The sender is told how many seconds to wait before trying again.
        r.headers.emplace_back("Retry-After", std::to_string(refused.retry_after));
        return r;
    }
    std::string id = header(request, "x-upload-id");
    if (!valid_upload_id(id))
        return refused_log(400, request, "no upload id (X-Upload-Id: 32 hexadecimal digits)");
    std::string length = header(request, "content-length");
    // A Content-Length over 12 digits is refused without parsing, so strtoull never meets a value
    // out of its range. The body is checked again in finish, because the header may be missing.
    if (!length.empty() && (length.size() > 12 || strtoull(length.c_str(), nullptr, 10) > LOG_BYTES_MAX))
        return refused_log(413, request, "a body of " + length + " bytes, over " + std::to_string(LOG_BYTES_MAX));
    wants_body = true;
    return Response();
}

// Only the logs of the page on the static site at the origin given, with CORS for it alone: its
// preflight (the page's headers make one) and its posts. A page elsewhere gets no CORS headers,
// so its browser keeps the answer from it, and its posts are refused.
Response Site::logs_only(const Request &request, const std::string &path, bool &wants_body,
                         std::chrono::steady_clock::time_point now)
{
    if (path != "/api/logs")
        return error_answer(404, path, "this server takes logs only (POST /api/logs) and shows /results: " + path);
    if (request.method != "POST" && request.method != "OPTIONS")
        return method_not_allowed(path, request.method, "POST, OPTIONS");
    std::string origin = header(request, "origin");
    // The origin must match exactly, with scheme and port.
    if (origin != settings_.logs_only_origin) {
        std::string reason = "a log from " + (origin.empty() ? std::string("no page (no Origin)") : origin) +
                             ", not from the test's site " + settings_.logs_only_origin;
        // A refused POST is counted through refused_log. A refused preflight is not counted.
        return request.method == "POST" ? refused_log(403, request, reason) : error_answer(403, path, reason);
    }
    if (request.method == "OPTIONS") {
        Response r;
        r.status = 204;
        r.headers.emplace_back("Access-Control-Allow-Methods", "POST");
        // X-Log-Name, which nothing reads, only for pages exported before the page stopped sending it
        r.headers.emplace_back("Access-Control-Allow-Headers",
                               "Content-Type, X-Log-Name, X-Upload-Id, X-Listener-Id, X-Listener-Alias, X-Browser, "
                               "X-Audio-Sample-Rate, X-Audio-Output-Latency, X-Clips-Digest");
        // Lets the browser reuse the preflight for 600 seconds.
        r.headers.emplace_back("Access-Control-Max-Age", "600");
        r.headers.emplace_back("Cache-Control", "no-store");
        return with_cors(with_isolation(r));
    }
    // begin_log's answers, refusals included, carry CORS so that the allowed page can read them.
    return with_cors(begin_log(request, wants_body, now));
}

Response Site::with_cors(Response r) const
{
    r.headers.emplace_back("Access-Control-Allow-Origin", settings_.logs_only_origin);
    r.headers.emplace_back("Access-Control-Expose-Headers", "Retry-After");
    // Tells caches the answer depends on the Origin header.
    r.headers.emplace_back("Vary", "Origin");
    return r;
}

Response Site::clip_segment(const std::string &path)
{
    int status;
    std::string error;
    // A null result comes with status and error set for the refusal.
    const std::string *bytes = clip_forms_.segment(path.substr(7), status, error);
    if (!bytes)
        return error_answer(status, path, error);
    Response r;
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    // Served as never changing, like content-named assets.
    r.headers.emplace_back("Cache-Control", NEVER_CHANGES);
    r.shared_body = bytes;
    return with_isolation(r);
}

// What the page asks of the listener and shows them: "alias" ("optional" or "required"),
// "introduction" (the organiser's text) and, with --shuffle-sounds, "order" (the listener's order
// of the sounds, which their config.txt's url gives); each left out when there is nothing.
std::string Site::manifest_part(const std::string &listener) const
{
    std::string part;
    AliasMode alias = settings_.intake.alias;
    if (alias != AliasMode::off)
        part += std::string(",\"alias\":\"") + (alias == AliasMode::optional ? "optional" : "required") + "\"";
    if (closing_.closed(time(nullptr)))
        part += ",\"closed\":true";
    if (!settings_.introduction.empty())
        part += ",\"introduction\":" + json_string(settings_.introduction);
    if (!listener.empty()) {
        part += ",\"order\":[";
        // Uses the same arguments as config_for's reordering, so the manifest's order and the
        // served config.txt agree.
        std::vector<size_t> order = sound_order(listener, test_.title, test_.sounds.size());
        for (size_t i = 0; i < order.size(); i++)
            part += (i ? "," : "") + json_string(test_.sounds[order[i]]);
        part += "]";
    }
    return part;
}

Response Site::manifest(const Request &request)
{
    std::string listener = settings_.shuffle_sounds ? query_value(request.target, "listener") : "";
    // An invalid listener id is refused rather than ignored.
    if (!listener.empty() && !valid_listener_id(listener))
        return error_answer(400, "/api/test", "not a listener id: 1 to 64 letters, digits, '-' or '_'");
    std::string manifest = manifest_json(test_, listener.empty() ? "" : "?listener=" + listener);
    // The extra fields go in before the closing '}', so they join the manifest object. Each field
    // from manifest_part begins with a comma.
    manifest.insert(manifest.size() - 1, clip_forms_.manifest_part() + manifest_part(listener));
    return json_answer(200, manifest);
}

namespace {

// The page's file of the program this test runs (its .js, .wasm), as the page names it.
std::string program_file(const ServedTest &test)
{
    if (test.program == "pairtrial")
        return "pairtrial";
    return test.release == "2.3" ? "earbench-2.3" : "earbench";
}

} // namespace

// index.html naming the program the test runs, so that the page loads it from its start rather than
// once the test's description is in.
Response Site::page(const Request &request)
{
    // gzip is off here because the body is rewritten below.
    Response r = file(assets_ + "/index.html", content_type_of(".html"), false, request);
    if (r.status != 200 || r.fd < 0)
        return r;
    std::string html;
    // Only a file under 1 MiB is read. The descriptor is closed and cleared, and the text goes out
    // as the body instead.
    bool read = r.size < (1 << 20) && read_all(r.fd, (size_t)r.size, html);
    close(r.fd);
    r.fd = -1;
    if (!read)
        return error_answer(500, "/", "cannot read the page's index.html");
    size_t head = html.find("<head>");
    // The meta tag goes right after "<head>", which is 6 characters long. A page without "<head>"
    // goes out unchanged.
    if (head != std::string::npos)
        html.insert(head + 6, "\n<meta name=\"earbench-program\" content=\"" + program_file(test_) + "\">");
    r.body = html;
    r.size = 0;
    return r;
}

// config.txt with the sounds in LISTENER's order; as it is when its sounds cannot be reordered.
Response Site::config_for(const std::string &listener)
{
    if (!valid_listener_id(listener))
        return error_answer(400, "/files/" CONFIG_FILE, "not a listener id: 1 to 64 letters, digits, '-' or '_'");
    const ServedFile *config = served_file(test_, CONFIG_FILE);
    // Reopened without links on every request, as file() does.
    int fd = config ? open_without_links(config->real_path, O_RDONLY | O_NONBLOCK) : -1;
    struct stat st;
    std::string text;
    bool readable = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (1 << 20) &&
                    read_all(fd, (size_t)st.st_size, text);
    if (fd >= 0)
        close(fd);
    if (!readable)
        return error_answer(404, "/files/" CONFIG_FILE, "not found: /files/" CONFIG_FILE);
    std::string reordered;
    // Falls back to the file as it is when the sounds cannot be reordered.
    if (!reorder_sounds(text, test_.sounds, sound_order(listener, test_.title, test_.sounds.size()), reordered))
        reordered = text;
    Response r;
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    r.headers.emplace_back("Cache-Control", "no-cache");
    r.body = reordered;
    return with_isolation(r);
}

Response Site::refused_log(int status, const Request &request, const std::string &reason)
{
    // Each refusal is counted for the sender's address.
    intake_.count(request.address, status, std::chrono::steady_clock::now());
    return error_answer(status, "/api/logs", reason);
}

Response Site::finish(const Request &request)
{
    std::string path;
    // The decode result is not checked, since begin has already accepted this target.
    decode_target(request.target, path);
    if (path != "/api/logs") {
        // Any body other than a log belongs to a results form. Its error answers are counted
        // against the sender.
        Response r = results_.answer(request, path);
        if (r.status >= 400)
            intake_.count(request.address, r.status, std::chrono::steady_clock::now());
        return r;
    }
    // The size is checked again here, because Content-Length may have been absent.
    if (request.body.size() > LOG_BYTES_MAX) {
        Response r = refused_log(413, request, "a body over " + std::to_string(LOG_BYTES_MAX) + " bytes");
        return settings_.logs_only_origin.empty() ? r : with_cors(r);
    }
    SenderHeaders sender;
    sender.listener = header(request, "x-listener-id");
    sender.alias = header(request, "x-listener-alias");
    sender.browser = header(request, "x-browser");
    sender.sample_rate = header(request, "x-audio-sample-rate");
    sender.output_latency = header(request, "x-audio-output-latency");
    sender.clips = header(request, "x-clips-digest");
    sender.address = request.address;
    LogAnswer answer = intake_.take(request.body, header(request, "x-upload-id"), sender);
    // Every answer to a log post is counted, accepted ones included.
    intake_.count(request.address, answer.status, std::chrono::steady_clock::now());
    Response r = json_answer(answer.status, answer.json, answer.refusal);
    r.stored = answer.stored;
    return settings_.logs_only_origin.empty() ? r : with_cors(r);
}

Response Site::file(const std::string &real_path, const std::string &content_type, bool gzip_allowed,
                    const Request &request)
{
    // O_NONBLOCK keeps a FIFO from making the open wait. Any failure, or a file that is not
    // regular, gives a 404 for the decoded path.
    int fd = open_without_links(real_path, O_RDONLY | O_NONBLOCK);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            close(fd);
        std::string path;
        decode_target(request.target, path);
        return error_answer(404, path, "not found: " + path);
    }
    Response r;
    r.headers.emplace_back("Content-Type", content_type);
    r.headers.emplace_back("Cache-Control", "no-cache");
    r.headers.emplace_back("Vary", "Accept-Encoding");
    // When the compressed copy is used, the descriptor is closed. Otherwise the answer takes the
    // descriptor with st_size as its length.
    const std::string *packed = gzip_allowed ? gzip_of(real_path, fd) : nullptr;
    if (packed) {
        close(fd);
        r.shared_body = packed;
        r.headers.emplace_back("Content-Encoding", "gzip");
    } else {
        r.fd = fd;
        r.size = st.st_size;
    }
    return with_isolation(r);
}

// The gzip form of the open file at PATH, made on its first request and kept while the file stays
// as it was; nullptr when it is being made, saves nothing, or would pass the memory budget: the
// file then goes as it is.
const std::string *Site::gzip_of(const std::string &path, int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return nullptr;
    Packed *p;
    {
        std::lock_guard<std::mutex> lock(packed_mutex_);
        // One slot per path, made on first sight. Nothing here removes one.
        std::unique_ptr<Packed> &slot = packed_[path];
        if (!slot)
            slot.reset(new Packed);
        p = slot.get();
        // A DONE copy is returned only while dev, inode, size and modification time match. Once
        // the file changes it goes as it is from then on, since the state stays DONE.
        if (p->state == Packed::DONE)
            return p->dev == st.st_dev && p->ino == st.st_ino && p->size == st.st_size &&
                           p->mtime.tv_sec == st.st_mtim.tv_sec && p->mtime.tv_nsec == st.st_mtim.tv_nsec
                       ? &p->bytes
                       : nullptr;
        // A file is compressed only if its size fits the budget with what is held. With 500 MiB
        // held, a 20 MiB file goes as it is.
        if (p->state != Packed::NONE || packed_bytes_ + (size_t)st.st_size > PACKED_BUDGET)
            return nullptr;
        p->state = Packed::WORKING;
        packed_bytes_ += (size_t)st.st_size;  // reserved until the packed size is known
    }
    // Compression runs outside the lock, so other requests go on meanwhile. Others asking for the
    // same path see WORKING.
    std::string raw, packed;
    bool worth = read_all(fd, (size_t)st.st_size, raw) && gzip(raw, packed) && packed.size() < raw.size();
    std::lock_guard<std::mutex> lock(packed_mutex_);
    // The reservation made above is released whatever the outcome.
    packed_bytes_ -= (size_t)st.st_size;
    if (!worth) {
        // The file is never tried again: a failed read, a failed compression, or a copy not
        // smaller all lead here.
        p->state = Packed::SKIP;
        return nullptr;
    }
    p->dev = st.st_dev;
    p->ino = st.st_ino;
    p->size = st.st_size;
    p->mtime = st.st_mtim;
    p->bytes = std::move(packed);
    // The budget now holds the compressed size in place of the reserved raw size.
    packed_bytes_ += p->bytes.size();
    p->state = Packed::DONE;
    // The pointer stays valid because bytes never change once DONE, and the Packed sits behind a
    // unique_ptr that is not erased here.
    return &p->bytes;
}

} // namespace serve
