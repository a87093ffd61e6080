/*
 * Sends bytes to an output path: "-" and any path that is the same file as standard output or
 * standard error go to that stream, devices, pipes and other files that are not regular are opened
 * and written in place, and a regular or new file is replaced whole through a temporary file
 * renamed over the end of its link chain. write_all and read_at are the retry loops the rest
 * builds on.
 */
#include "output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The standard stream (1 or 2) that `st` is, or -1. A device is the same whichever way it is
// opened; a file or a pipe is written through the stream, where the shell put it.
int standard_stream(const struct stat &st)
{
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return -1;
    // Descriptor 1 is tried first, so a file open as both streams counts as standard output.
    for (int fd = 1; fd <= 2; fd++) {
        struct stat open;
        if (fstat(fd, &open) == 0 && open.st_dev == st.st_dev && open.st_ino == st.st_ino)
            return fd;
    }
    return -1;
}

bool write_and_close(int fd, const void *bytes, size_t size)
{
    bool ok = write_all(fd, bytes, size);
    // A failed write keeps its own errno, and a failed close is reported only when the write
    // succeeded.
    int saved = errno;
    if (close(fd) != 0 && ok) {
        saved = errno;
        ok = false;
    }
    errno = saved;
    return ok;
}

// The name a chain of symbolic links ends at, which need not exist yet.
bool link_target(std::string &path)
{
    for (int hops = 0;; hops++) {
        struct stat st;
        // A name that does not exist ends the chain too, as the name the file will be created
        // under.
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return true;
        if (hops == 40) {
            errno = ELOOP;
            return false;
        }
        // readlink writes no terminating zero, so the buffer is cut to the count it returns, and a
        // relative target is joined to the link's own folder.
        std::string target(4096, '\0');
        ssize_t n = readlink(path.c_str(), &target[0], target.size());
        if (n < 0)
            return false;
        target.resize((size_t)n);
        size_t slash = path.rfind('/');
        path = target[0] == '/' || slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
    }
}

// Written under a name of its own in the same folder and renamed over `path`. The signals that
// end a program wait meanwhile, so none leaves that file behind.
bool replace_file(const std::string &path, const void *bytes, size_t size)
{
    sigset_t ending, before;
    sigemptyset(&ending);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&ending, s);
    // Blocking comes before mkstemp, so no ending signal arrives between creating the temporary
    // file and renaming or removing it; the earlier mask is restored at the end.
    pthread_sigmask(SIG_BLOCK, &ending, &before);
    struct stat old;
    const bool existed = stat(path.c_str(), &old) == 0;
    std::string temporary = path + ".XXXXXX";
    int fd = mkstemp(&temporary[0]);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        // umask can only be read by setting it, so it is set and put straight back. A new file
        // gets 0666 less the mask; an existing one keeps its permission bits.
        mode_t mask = umask(0);
        umask(mask);
        // fsync before rename, so the data is on disk before the name points to it.
        if (fchmod(fd, existed ? old.st_mode & 07777 : 0666 & ~mask) != 0 ||
            !write_all(fd, bytes, size) || fsync(fd) != 0)
            error = errno;
        if (close(fd) != 0 && !error)
            error = errno;
        if (!error && rename(temporary.c_str(), path.c_str()) != 0)
            error = errno;
        // On any failure the temporary file is removed and the old file stays as it was.
        if (error)
            unlink(temporary.c_str());
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = error;
    return error == 0;
}

} // namespace

bool is_standard_output(const char *path)
{
    struct stat st;
    // A device path never counts here, as standard_stream returns -1 for it.
    return strcmp(path, "-") == 0 || (stat(path, &st) == 0 && standard_stream(st) == 1);
}

bool write_output_file(const char *path, const void *bytes, size_t size)
{
    if (strcmp(path, "-") == 0)
        return write_all(1, bytes, size);
    struct stat st;
    // When stat fails, the path is taken as a file still to be created and goes to the replacement
    // below.
    if (stat(path, &st) == 0) {
        int stream = standard_stream(st);
        if (stream > 0)
            return write_all(stream, bytes, size);
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            // O_NOCTTY keeps a terminal opened here from becoming the controlling terminal; no
            // O_CREAT, since the file exists.
            int fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
            return fd >= 0 && write_and_close(fd, bytes, size);
        }
    }
    std::string target = path;
    return link_target(target) && replace_file(target, bytes, size);
}

bool write_all(int fd, const void *data, size_t size)
{
    const char *bytes = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes is reported as EIO, so the loop cannot spin without progress.
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        bytes += n;
        size -= (size_t)n;
    }
    return true;
}

size_t read_at(int fd, long long offset, void *data, size_t size)
{
    char *bytes = static_cast<char *>(data);
    size_t done = 0;
    while (done < size) {
        // pread leaves the descriptor's offset unmoved; a short total means end of file or an
        // error.
        ssize_t n = pread(fd, bytes + done, size - done, (off_t)(offset + (long long)done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    return done;
}
