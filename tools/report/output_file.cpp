/*
 * Writes go to a temporary file beside the path; commit renames it over the path, and the
 * destructor removes it otherwise.
 */
#include "output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace report {

OutputFile::OutputFile(const std::string &path) : path_(path), temp_(path + ".XXXXXX")
{
    int fd = mkstemp(&temp_[0]);
    if (fd < 0) {
        error_ = strerror(errno);
        temp_.clear();
        return;
    }
    // mkstemp creates the file with mode 0600. Reading the umask and restoring it gives the file
    // the mode a plain create would have.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    close(fd);
}

OutputFile::~OutputFile()
{
    if (!temp_.empty())
        unlink(temp_.c_str());
}

bool OutputFile::commit()
{
    if (!ok())
        return false;
    if (rename(temp_.c_str(), path_.c_str()) != 0) {
        error_ = strerror(errno);
        return false;
    }
    temp_.clear();
    return true;
}

} // namespace report
