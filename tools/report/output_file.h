// A file that appears under its name only once it is written whole.
#pragma once
#include <string>

namespace report {

class OutputFile {
public:
    explicit OutputFile(const std::string &path);
    ~OutputFile();  // removes the temporary file unless committed
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    bool ok() const { return error_.empty(); }
    const std::string &temporary() const { return temp_; }  // write here
    const std::string &error() const { return error_; }
    bool commit();  // renames the temporary file to the path

private:
    std::string path_, temp_, error_;
};

} // namespace report
