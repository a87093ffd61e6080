// Opening a file of the test the way a server facing a network must: never through a link, so
// that a folder swapped for a link after the start cannot lead a request outside it.
#pragma once
#include <sys/types.h>

#include <string>

namespace serve {

// Opens the absolute PATH (flags and mode as open(2) takes them, O_CLOEXEC added) without following
// a link in any of its components, and refusing "." and ".." components, so that it stays within
// the link-free folder it was built from: -1 with errno ELOOP (or ENOTDIR) for a link on the way,
// EINVAL for a "." or "..". Through openat2 where the kernel has it, else component by component.
int open_without_links(const std::string &path, int flags, mode_t mode = 0);

// The component-by-component way, which open_without_links takes where openat2 is missing.
int open_without_links_walking(const std::string &path, int flags, mode_t mode = 0);

} // namespace serve
