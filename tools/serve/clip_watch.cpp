/*
 * Checks a folder's listed files against their listed SHA-256 at start, then polls them from a
 * thread of its own. The constructor records each file's stat and any problem found at start.
 * run() wakes every period and rehashes only files whose presence or stat changed, logging each
 * change into or out of a problem. The mutex guards watched_ and stopping_, and the destructor's
 * notify ends a wait at once.
 */
#include "clip_watch.h"

#include <chrono>

#include "http_server.h"

namespace serve {

namespace {

bool same_stat(const struct stat &a, const struct stat &b)
{
    // Also compares ctime, which changes with any change to the inode.
    return a.st_size == b.st_size && a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

} // namespace

FolderCheck check_folder(const std::string &folder)
{
    FolderCheck check;
    std::string error;
    check.state = tool_common::read_file_list(folder, check.files, error);
    // Only an unreadable list records its error. An absent list returns with no problems, and the
    // files are verified only when the list was read.
    if (check.state == tool_common::ListState::unreadable)
        check.problems.push_back(error);
    if (check.state != tool_common::ListState::read)
        return check;
    check.problems = tool_common::verify_file_list(folder, check.files);
    return check;
}

ClipWatch::ClipWatch(const std::string &folder, const FolderCheck &check, int period_ms)
    : folder_(folder), period_ms_(period_ms)
{
    for (const tool_common::ListedFile &f : check.files) {
        Watched w{f, {}, false, ""};
        w.present = stat((folder_ + "/" + f.name).c_str(), &w.seen) == 0;
        for (const std::string &problem : check.problems)
            if (problem.compare(0, f.name.size() + 2, f.name + ": ") == 0)
                w.problem = problem;
        watched_.push_back(w);
    }
    thread_ = std::thread([this] { run(); });
}

ClipWatch::~ClipWatch()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void ClipWatch::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait returns true only once stopping_ is set. Each timeout runs one pass, and stopping
    // is seen only at the next wait, so the destructor's join can wait for a whole pass.
    while (!wake_.wait_for(lock, std::chrono::milliseconds(period_ms_), [this] { return stopping_; })) {
        for (Watched &w : watched_) {
            struct stat now;
            bool present = stat((folder_ + "/" + w.listed.name).c_str(), &now) == 0;
            // Skipped when presence is unchanged and, if present, the stat is too, so a file that
            // stays missing is not rehashed on every pass.
            if (present == w.present && (!present || same_stat(now, w.seen)))
                continue;
            w.present = present;
            w.seen = now;
            lock.unlock();  // hashing a clip takes a while; changed() is answered meanwhile
            std::string hex, error, problem;
            if (!tool_common::sha256_of_file(folder_ + "/" + w.listed.name, hex, error))
                problem = w.listed.name + ": " + error + " (listed in " + tool_common::FILE_LIST_NAME + ")";
            else if (hex != w.listed.sha256)
                problem = w.listed.name + ": changed on disk while serving (its SHA-256 is no longer " +
                          tool_common::FILE_LIST_NAME + "'s)";
            lock.lock();
            // Logs only when the problem text differs, so finding the same problem again after a
            // stat change adds no line. A recovery is logged once.
            if (!problem.empty() && problem != w.problem)
                log_line(problem);
            else if (problem.empty() && !w.problem.empty())
                log_line(w.listed.name + ": holds the listed bytes again");
            w.problem = problem;
        }
    }
}

} // namespace serve
