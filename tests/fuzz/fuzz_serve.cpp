// Fuzz target: earbench-serve's answer to a request, from the target's decoding and routing to the
// log intake, on a small test folder with a result log, a hidden file and a link leading outside.
// Input: "METHOD\nTARGET\nADDRESS\n", header lines "Name: value", an empty line, then the body.
// Every answer must be a file of the test or the page, never a log or anything outside, and the
// folder may only gain logs that are exactly a body that was sent.
#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "result_log.h"
#include "site.h"

namespace {

// A result log's text; the log file written below is this text followed by the private marker, so
// any answer that shows the stored log carries the marker.
const char *const LOG_2_4 =
    "earbench v2.4\r\n50\r\nFinished time: Tue Mar  5 10:31:07 2013\n\r\ntestname: fz\r\ntested sound: s\r\n"
    "tested encoders: enc,\r\n\r\n5_ 00/00 original\r\n50 00/00 enc  s_e.raw\r\n\r\n\r\noriginal vs enc\r\n0/0\r\n\r\n";

struct Fixture {
    std::string root, folder, assets;
    serve::ServedTest test;
    serve::Site *site = nullptr;
    // Files are matched by device and inode rather than by path, so a file reached through a link
    // or another spelling of its path still counts as the same file.
    std::set<std::pair<dev_t, ino_t>> allowed;  // the files an answer may send
    // The folder's names before any input; check_folder treats every other name as one the input
    // created.
    std::set<std::string> start_names;
};

void write_file(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0)
        abort();
}

// A missing file reads as empty rather than failing.
std::string read_file(const std::string &path)
{
    std::string bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return bytes;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.append(buffer, n);
    fclose(f);
    return bytes;
}

std::set<std::string> names_in(const std::string &folder)
{
    std::set<std::string> names;
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        return names;
    while (dirent *e = readdir(dir))
        names.insert(e->d_name);
    closedir(dir);
    return names;
}

void allow(Fixture &f, const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        f.allowed.insert({st.st_dev, st.st_ino});
}

// Callback for nftw that removes each entry; a nonzero return stops the walk.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

void remove_fixture();

// Built on the first call and kept in a static pointer, so every input shares one folder, one
// served test and one Site.
Fixture &fixture()
{
    static Fixture *f = nullptr;
    if (f)
        return *f;
    f = new Fixture;
    char root[] = "/tmp/fuzz_serve-XXXXXX";
    if (!mkdtemp(root))
        abort();
    f->root = root;
    atexit(remove_fixture);
    f->folder = f->root + "/test";
    f->assets = f->root + "/web";
    mkdir(f->folder.c_str(), 0755);
    mkdir((f->folder + "/syssound").c_str(), 0755);
    mkdir((f->folder + "/sub").c_str(), 0755);
    mkdir(f->assets.c_str(), 0755);
    write_file(f->folder + "/config.txt",
               "[testname]\nfz\n[criteria]\n9/10\n[encoders]\noriginal=\nenc=_e\nfar=_far\n[sounds]\ns\nsub/t\n");
    for (const char *clip : {"s.raw", "s_e.raw", "sub/t.raw", "sub/t_e.raw", "syssound/ok.raw"})
        write_file(f->folder + "/" + clip, std::string(4000, clip[0]));
    // Each private file holds the marker "PRIVATE", which check_answer looks for in every answer.
    write_file(f->folder + "/fz_s_log1.txt", std::string(LOG_2_4) + "PRIVATE");
    write_file(f->folder + "/.hidden", "PRIVATE");
    write_file(f->root + "/outside.raw", "PRIVATE");
    // The link is named as encoder far's clip of sound s, and its target lies outside the test
    // folder and holds the marker.
    symlink((f->root + "/outside.raw").c_str(), (f->folder + "/s_far.raw").c_str());
    write_file(f->assets + "/index.html", "<!doctype html>");
    write_file(f->assets + "/page.js", std::string(3000, ';'));
    std::string error;
    if (!serve::open_served_test(f->folder, "", f->test, error))
        abort();
    serve::SiteSettings settings;
    // The limits are set far above any rate the fuzzer reaches, so the intake's rate limits do not
    // decide the answers.
    settings.intake.per_minute = settings.intake.refusals_per_minute = 1000000;
    settings.intake.alias = serve::AliasMode::optional;
    f->site = new serve::Site(f->test, f->assets, settings);
    // Only the files the opened test lists, plus the two page assets, may be sent as a descriptor.
    for (const serve::ServedFile &file : f->test.files)
        allow(*f, file.real_path);
    allow(*f, f->assets + "/index.html");
    allow(*f, f->assets + "/page.js");
    f->start_names = names_in(f->folder);
    return *f;
}

void remove_fixture()
{
    // FTW_DEPTH removes each folder's entries before the folder, and FTW_PHYS removes the link
    // itself instead of following it.
    nftw(fixture().root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void fail(const char *what)
{
    fprintf(stderr, "fuzz_serve: %s\n", what);
    abort();
}

// asked: the request itself holds the private marker, which a refusal may quote.
void check_answer(Fixture &f, bool asked, const serve::Response &r)
{
    if (r.status < 200 || r.status > 599)
        fail("an answer with no HTTP status");
    // Every answer, refusals included, must carry Cross-Origin-Embedder-Policy: require-corp.
    bool isolated = false;
    for (const auto &h : r.headers)
        isolated = isolated || (h.first == "Cross-Origin-Embedder-Policy" && h.second == "require-corp");
    if (!isolated)
        fail("an answer without the isolation headers");
    // When the request itself holds the marker, a refusal may quote it, so the leak check is
    // skipped.
    if (!asked && (r.body.find("PRIVATE") != std::string::npos ||
                   (r.shared_body && r.shared_body->find("PRIVATE") != std::string::npos)))
        fail("an answer shows a log or a file outside the test");
    // The descriptor is closed here so that descriptors do not pile up across inputs.
    if (r.fd >= 0) {
        struct stat st;
        if (fstat(r.fd, &st) != 0 || !f.allowed.count({st.st_dev, st.st_ino}))
            fail("an answer sends a file that is neither the test's nor the page's");
        close(r.fd);
    }
}

// New names in the folder are logs holding exactly a body that was sent; they are removed so that
// the next input starts from the same folder.
void check_folder(Fixture &f, const std::string &body, bool sent_body)
{
    for (const std::string &name : names_in(f.folder)) {
        // The records file may appear and is left in place; it is not checked.
        if (f.start_names.count(name) || name == tool_common::RECORDS_FILE)
            continue;
        // A new file must be named as a log and hold exactly the sent body, byte for byte.
        if (!sent_body || read_file(f.folder + "/" + name) != body || name.find("_log") == std::string::npos)
            fail("the folder gained a file that is not a log that was sent");
        report::ResultLog log;
        report::ReadError error;
        if (!report::read_result_log(body, log, error))
            fail("a stored log does not read as a log");
        unlink((f.folder + "/" + name).c_str());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fixture &f = fixture();
    std::string input((const char *)data, size);
    serve::Request request;
    size_t at = 0;
    // Returns the text up to the next newline and moves past it; at the end of input it returns
    // the rest, then empty strings, e.g. "GET\n/" gives "GET", "/", then "".
    auto line = [&]() {
        size_t end = input.find('\n', at);
        std::string text = input.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? input.size() : end + 1;
        return text;
    };
    request.method = line();
    request.target = line();
    request.address = line();
    // Headers end at the first empty line or at the end of input, since line then returns empty.
    for (std::string header = line(); !header.empty(); header = line()) {
        // A line with no colon becomes a header whose name is the whole line and whose value is
        // empty; names are lowercased, and a later duplicate replaces an earlier one.
        size_t colon = header.find(':');
        std::string name = header.substr(0, colon), value;
        for (char &c : name)
            c = (char)tolower((unsigned char)c);
        if (colon != std::string::npos)
            value = header.substr(colon + 1);
        // If the value is all spaces, find_first_not_of returns npos and erase clears the value.
        value.erase(0, value.find_first_not_of(' '));
        request.headers[name] = value;
    }
    request.body = input.substr(at);
    bool asked = input.find("PRIVATE") != std::string::npos;
    bool wants_body = false;
    // begin either answers at once or sets wants_body; in that case the answer from finish is the
    // one checked, not the head.
    serve::Response head = f.site->begin(request, wants_body, std::chrono::steady_clock::now());
    if (wants_body) {
        serve::Response answer = f.site->finish(request);
        check_answer(f, asked, answer);
    } else {
        check_answer(f, asked, head);
    }
    // The folder may gain a log only when the body was read.
    check_folder(f, request.body, wants_body);
    return 0;
}
