// Checking a test folder the way the tester reads it, without changing anything.
#pragma once
#include <string>
#include <vector>

namespace prepare {

struct ConfigReading {
    std::vector<std::string> problems;  // the tester's own messages, without their line end
    std::string testname;
    int pass = 9, trials = 10;
    std::vector<std::string> names, suffixes, sounds;
};

// Reads FOLDER/config.txt line by line as the tester does.
ConfigReading read_config(const std::string &folder);

// Every problem the tester would meet in the folder, one line each.
std::vector<std::string> check_folder(const std::string &folder);

} // namespace prepare
