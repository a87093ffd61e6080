// Both ways of opening without links (openat2, and component by component where the kernel lacks
// it) refuse the same paths.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "harness.h"
#include "no_links.h"

namespace {

// The links are made after the file, so each link's target exists; a refused path is refused for
// its link, not for a missing target.
TEST(NoLinks, BothWaysRefuseALinkAnywhereOnThePath)
{
    TempFolder folder;
    folder.write("dir/file", "x");
    // The link points at dir by absolute path, so "dir_link/file" names a real file and only the
    // link in the middle of the path keeps it from opening.
    symlink(folder.file("dir").c_str(), folder.file("dir_link").c_str());
    symlink(folder.file("dir/file").c_str(), folder.file("file_link").c_str());
    struct Case {
        std::string path;
        bool opens;
    } cases[] = {
        {folder.file("dir/file"), true},
        {folder.file("dir//file"), true},
        {folder.file("dir_link/file"), false},
        {folder.file("file_link"), false},
        {folder.file("dir/../dir/file"), false},
        {folder.file("dir/./file"), false},
        {"dir/file", false},  // relative
        {folder.file("missing"), false},
    };
    // Every case runs through both functions with the same flags, so the two must agree on each
    // path, including that "." and ".." are refused though they resolve to the real file while a
    // doubled slash opens.
    for (auto open_path : {serve::open_without_links, serve::open_without_links_walking})
        for (const Case &c : cases) {
            int fd = open_path(c.path, O_RDONLY, 0);
            EXPECT_EQ(fd >= 0, c.opens) << c.path;
            // Only a successful open leaves a descriptor to close; a refusal returns a negative
            // value.
            if (fd >= 0)
                close(fd);
        }
}

} // namespace
