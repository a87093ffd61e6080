/*
 * Opens an absolute path without following a symbolic link in any of its components, and refuses
 * "." and ".." before any system call. open_without_links asks the kernel once through openat2
 * with RESOLVE_NO_SYMLINKS. When that call is missing or forbidden (ENOSYS or EPERM), it falls
 * back to open_without_links_walking. The walking way opens "/" and then each folder in turn with
 * O_NOFOLLOW, each relative to the one before. Both ways add O_CLOEXEC and leave errno set for the
 * caller when they fail.
 */
#include "no_links.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace serve {

namespace {

// The components of an absolute path; false for a relative one or one with "." or "..".
bool plain_components(const std::string &path, std::vector<std::string> &components)
{
    if (path.empty() || path[0] != '/')
        return false;
    // Starts just past the leading slash. Empty parts from doubled or trailing slashes are
    // skipped, so "/a//b/" gives a and b.
    size_t at = 1;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        // With no further slash, at jumps past the end, so the loop stops after this last part.
        at = slash == std::string::npos ? path.size() + 1 : slash + 1;
        if (part.empty())
            continue;
        if (part == "." || part == "..")
            return false;
        components.push_back(part);
    }
    // Just "/" has no components and is refused, since there is no last name to open.
    return !components.empty();
}

} // namespace

int open_without_links_walking(const std::string &path, int flags, mode_t mode)
{
    std::vector<std::string> components;
    if (!plain_components(path, components)) {
        errno = EINVAL;
        return -1;
    }
    int dir = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Each folder on the way is opened as an O_PATH descriptor with O_NOFOLLOW, so a link among
    // them fails with ELOOP or ENOTDIR. The descriptor before it is closed at each step.
    for (size_t i = 0; dir >= 0 && i + 1 < components.size(); i++) {
        int next = openat(dir, components[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // errno is saved across close, so the caller sees why openat failed rather than what close
        // left.
        int saved = errno;
        close(dir);
        errno = saved;
        dir = next;
    }
    if (dir < 0)
        return -1;
    // O_NOFOLLOW on the last name too, so a link there fails with ELOOP.
    int fd = openat(dir, components.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    int saved = errno;
    close(dir);
    errno = saved;
    return fd;
}

int open_without_links(const std::string &path, int flags, mode_t mode)
{
    std::vector<std::string> components;
    if (!plain_components(path, components)) {
        errno = EINVAL;
        return -1;
    }
    struct open_how how = {};
    how.flags = (unsigned long long)(flags | O_CLOEXEC);
    // A mode is passed only when the flags create a file, because openat2 rejects a nonzero mode
    // otherwise.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd < 0 && (errno == ENOSYS || errno == EPERM))  // an old kernel, or a filter that forbids it
        return open_without_links_walking(path, flags, mode);
    return (int)fd;
}

} // namespace serve
