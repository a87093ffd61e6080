// earbench-serve under a crowd: LISTENERS listeners (default 200), each from a loopback address of
// its own as each would come from its own machine, connect together, then each loads the test as
// the page does (the page and its files when built, the manifest, every file of the test with gzip
// accepted) over one kept-alive connection and sends one log. Every byte is checked against the
// folder and every log must be stored once; prints the throughput and the times.
//   build/bin/serve_bench [LISTENERS [ASSETS]]      ASSETS: the page's files, default build/web
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "harness.h"
#include "serve_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// One request a listener makes; check is false only for targets whose body is not compared against
// a file, such as the manifest.
struct Fetch {
    std::string target;
    bool check = false;
    unsigned long crc = 0;  // of the file's bytes
    size_t size = 0;
};

// Takes the CRC-32 (zlib, seeded with 0) and length of the file's bytes, so each listener compares
// its replies without holding a copy.
Fetch fetch_of(const std::string &target, const std::string &bytes)
{
    return {target, true, crc32(0, (const Bytef *)bytes.data(), (uInt)bytes.size()), bytes.size()};
}

// Reads four bytes at AT as an unsigned little-endian number, the order of a gzip trailer: bytes
// 01 02 00 00 give 0x0201.
unsigned long little_endian_32(const std::string &bytes, size_t at)
{
    return (unsigned long)(unsigned char)bytes[at] | (unsigned long)(unsigned char)bytes[at + 1] << 8 |
           (unsigned long)(unsigned char)bytes[at + 2] << 16 | (unsigned long)(unsigned char)bytes[at + 3] << 24;
}

// The bytes of the file, checked by their CRC-32 and length: a gzip body's own trailer holds both,
// which spares a crowd of listeners on two cores the work of inflating everything.
bool same_file(const Reply &r, const Fetch &f)
{
    // An unencoded body must match in length and CRC exactly.
    if (r.header("content-encoding") != "gzip")
        return r.body.size() == f.size && crc32(0, (const Bytef *)r.body.data(), (uInt)r.body.size()) == f.crc;
    size_t n = r.body.size();
    // A gzip stream is at least 18 bytes, a 10-byte header and an 8-byte trailer, and opens with
    // 1f 8b; the trailer holds the CRC-32 of the inflated bytes at n-8 and their length modulo
    // 2^32 at n-4, hence the mask on the size.
    return n >= 18 && (unsigned char)r.body[0] == 0x1f && (unsigned char)r.body[1] == 0x8b &&
           little_endian_32(r.body, n - 8) == f.crc && little_endian_32(r.body, n - 4) == (f.size & 0xffffffffu);
}

// Each thread writes only its own element of the results, and main reads them only after joining
// every thread, so no lock guards them.
struct Listener {
    int connect_fault = 0, faults = 0, requests = 0;
    // wire_bytes counts bodies as received, gzip included; file_bytes counts the files' own sizes,
    // which gives the second throughput figure.
    long long wire_bytes = 0, file_bytes = 0;
    double load_ms = 0, log_ms = 0;
    std::string stored, first_fault;
};

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A send may take only part of the bytes, so it loops until all are gone; zero or an error gives
// false, and MSG_NOSIGNAL keeps a connection the server closed from raising SIGPIPE.
bool send_all(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    // Takes its values by copy and sorts them, then picks the element at round(p × (n−1)): with
    // 200 values and p = 0.95 that is index 189, and p = 1 gives the maximum; an empty set gives
    // 0.
    return values.empty() ? 0 : values[std::min(values.size() - 1, (size_t)(p * (values.size() - 1) + 0.5))];
}

} // namespace

int main(int argc, char **argv)
{
    int listeners = argc > 1 ? atoi(argv[1]) : 200;
    if (listeners < 1 || listeners > 250) {
        fprintf(stderr, "serve_bench: LISTENERS from 1 to 250\n");
        return 2;
    }
    TempFolder folder;
    std::string log;
    // log is filled here and later sent as every listener's body and looked for among the stored
    // files.
    make_test(folder.path(), log);
    std::string assets = argc > 2 ? argv[2] : program_path("../web");
    std::vector<Fetch> fetches;
    struct stat st;
    // The page's files are fetched only when index.html is there, and of the others only those
    // that exist.
    bool page = stat((assets + "/index.html").c_str(), &st) == 0;
    if (page) {
        fetches.push_back(fetch_of("/", read_file(assets + "/index.html")));
        for (const char *file : {"page.js", "worklet.js", "earbench.js", "earbench.wasm", "earbench.worker.js"})
            if (stat((assets + "/" + file).c_str(), &st) == 0)
                fetches.push_back(fetch_of(std::string("/app/") + file, read_file(assets + "/" + file)));
    }
    fetches.push_back({"/api/test"});
    // Names holding "_log" are left out of the fetches; those are the files counted as stored logs
    // at the end.
    for (const auto &f : snapshot(folder.path()))
        if (f.first.find("_log") == std::string::npos)
            fetches.push_back(fetch_of("/files/" + f.first, f.second));

    // The logs-per-minute option is set far above the at most 250 logs this sends.
    Server server(folder.path(), {"--logs-per-minute", "1000", "--assets", assets});
    if (server.port() == 0) {
        fprintf(stderr, "serve_bench: the server did not start:\n%s", server.log().c_str());
        return 1;
    }
    std::vector<Listener> results(listeners);
    std::mutex mutex;
    std::condition_variable go;
    // ready counts threads past their connect; started is set once by main, under the mutex, to
    // release them all at once.
    int ready = 0;
    bool started = false;
    Clock::time_point start;
    std::vector<std::thread> threads;
    for (int i = 0; i < listeners; i++) {
        threads.emplace_back([&, i] {
            Listener &me = results[i];
            std::string source = "127.0.0." + std::to_string(2 + i);
            // Each thread connects before the barrier, so every connection is open before any
            // request is sent.
            int fd = connect_to(server.port(), source);
            {
                std::unique_lock<std::mutex> lock(mutex);
                ready++;
                go.notify_all();
                go.wait(lock, [&] { return started; });
            }
            // A failed connect is checked only after the barrier, so that thread still counted
            // toward ready and main does not wait for it forever.
            if (fd < 0) {
                me.connect_fault = 1;
                return;
            }
            // Counts every fault but keeps the text of the first, which is all main prints.
            auto fault = [&](const std::string &what) {
                if (me.faults++ == 0)
                    me.first_fault = what;
            };
            auto t0 = Clock::now();
            for (const Fetch &f : fetches) {
                // No Connection: close, so every fetch and the log travel one after another on the
                // same kept-alive connection.
                if (!send_all(fd, "GET " + f.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n")) {
                    fault("send " + f.target);
                    break;
                }
                Reply r = read_reply(fd, 60);
                me.requests++;
                me.wire_bytes += (long long)r.body.size();
                // For checked files the file's own size is counted, not the possibly compressed
                // body.
                me.file_bytes += f.check ? (long long)f.size : (long long)r.body.size();
                if (r.status != 200 || (f.check && !same_file(r, f)))
                    fault(f.target + ": " + std::to_string(r.status));
            }
            me.load_ms = ms_since(t0);
            auto t1 = Clock::now();
            std::string request = "POST /api/logs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                                  "X-Upload-Id: " + upload_id() + "\r\nContent-Length: " +
                                  std::to_string(log.size()) + "\r\n\r\n" + log;
            Reply r = send_all(fd, request) ? read_reply(fd, 60) : Reply();
            me.requests++;
            me.log_ms = ms_since(t1);
            if (r.status != 201)
                fault("log: " + std::to_string(r.status) + " " + r.body);
            // The reply's body is kept as the log's stored name and compared across listeners
            // after the run.
            me.stored = r.body;
            close(fd);
        });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Main waits until every thread has connected, then sets started and the clock, and wakes
        // them after releasing the lock.
        go.wait(lock, [&] { return ready == listeners; });
        started = true;
        start = Clock::now();
    }
    go.notify_all();
    for (std::thread &t : threads)
        t.join();
    double wall_ms = ms_since(start);

    int faults = 0, requests = 0;
    long long wire = 0, bytes = 0;
    std::vector<double> loads, logs;
    std::vector<std::string> names;
    for (const Listener &l : results) {
        faults += l.faults + l.connect_fault;
        if (l.faults)
            fprintf(stderr, "listener fault: %s\n", l.first_fault.c_str());
        requests += l.requests;
        wire += l.wire_bytes;
        bytes += l.file_bytes;
        loads.push_back(l.load_ms);
        logs.push_back(l.log_ms);
        names.push_back(l.stored);
    }
    std::sort(names.begin(), names.end());
    // After sorting, unique collapses equal names, so two listeners given the same name lower the
    // count below listeners.
    int distinct = (int)(std::unique(names.begin(), names.end()) - names.begin());
    int stored = 0;
    for (const auto &f : snapshot(folder.path()))
        stored += f.first.find("_log") != std::string::npos && f.second == log;
    int status = server.stop();

    printf("listeners %d, %zu requests each (%s), %d faults, %d logs stored of %d (%d distinct names), "
           "server exit %d\n",
           listeners, fetches.size() + 1, page ? "page, manifest, files, log" : "no page built: manifest, files, log",
           faults, stored, listeners, distinct, status);
    printf("wall %.0f ms; %.0f requests/s; %.1f MB/s on the wire, %.1f MB/s of the files' own bytes\n", wall_ms,
           requests / (wall_ms / 1000), wire / 1e6 / (wall_ms / 1000), bytes / 1e6 / (wall_ms / 1000));
    printf("one listener's load: median %.0f ms, p95 %.0f ms, max %.0f ms; its log: median %.1f ms, p95 %.1f ms, "
           "max %.1f ms\n",
           percentile(loads, 0.5), percentile(loads, 0.95), percentile(loads, 1), percentile(logs, 0.5),
           percentile(logs, 0.95), percentile(logs, 1));
    // Succeeds only with no fault, one stored log per listener, a distinct name for each, and a
    // clean server exit.
    return faults == 0 && stored == listeners && distinct == listeners && status == 0 ? 0 : 1;
}
