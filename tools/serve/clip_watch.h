// The test folder's SHA256SUMS, held to at start and watched while the server runs: a clip
// changed on disk is named, so the organiser learns that listeners may hear other clips than
// were prepared.
#pragma once
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "file_list.h"

namespace serve {

struct FolderCheck {
    tool_common::ListState state = tool_common::ListState::absent;
    std::vector<tool_common::ListedFile> files;  // as listed
    std::vector<std::string> problems;           // "NAME: ..." per file that differs from the list, or the
                                                 // list's own fault when it is unreadable
};

// Reads FOLDER's list and hashes every listed file again.
FolderCheck check_folder(const std::string &folder);

// Looks at the listed files every PERIOD_MS: a file whose size, time or inode changed is hashed
// again, and one whose bytes are no longer the listed ones gets a line in the server's log (once
// for each change) and stays among changed().
class ClipWatch {
public:
    // CHECK: the folder's check at start (its problems are the first seen).
    ClipWatch(const std::string &folder, const FolderCheck &check, int period_ms = 2000);
    ~ClipWatch();
    ClipWatch(const ClipWatch &) = delete;
    ClipWatch &operator=(const ClipWatch &) = delete;

    // "NAME: ..." for each listed file that differs from the list now, as last seen.
    std::vector<std::string> changed() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> lines;
        for (const Watched &w : watched_)
            if (!w.problem.empty())
                lines.push_back(w.problem);
        return lines;
    }

private:
    struct Watched {
        tool_common::ListedFile listed;
        struct stat seen;
        bool present;
        std::string problem;  // "" while it holds the listed bytes
    };
    void run();
    void look(Watched &w);

    std::string folder_;
    std::vector<Watched> watched_;
    int period_ms_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace serve
