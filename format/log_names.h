// The result log's name and number, as the tester chooses them: "TEST_SOUND_logN.txt" with the
// first free N, a gap refilled, never a name that is there in any form. The tester's module
// chooses with its own copy of this rule (result_log.inc), since its imports are fixed; the tools
// choose and read names with this one, and tests/format/log_names_tester_test.cpp holds the two to
// the same choices in the same folders.
#pragma once
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tool_common {

// "TEST_SOUND_logN.txt" as the tester names it: a test and sound name too long together are
// shortened to fit its 240-byte buffer, and '/' and '\' become '_'.
std::string log_file_name(const std::string &test, const std::string &sound, int n);

// N from a name ending in "_logN.txt" (N without leading zeros, as the tester writes it); 0 else.
int log_number(const std::string &name);

// The first free log number of each sound of a folder, kept in memory, by the tester's rule: the
// lowest number whose name is taken in no form (a link to nowhere counts as taken), so a gap is
// refilled and no name is ever reused while its file is there. The folder's names are read at
// the first use and again whenever the folder changed since, other than by a link made here. Not
// thread-safe: its user holds a lock.
class LogNumbers {
public:
    // FOLDER_FD: the folder, open (O_RDONLY | O_DIRECTORY).
    int first_free(int folder_fd, const std::string &test, const std::string &sound);
    // N's name is taken: made here just after first_free (MADE_HERE), or found taken by another.
    void taken(int folder_fd, const std::string &test, const std::string &sound, int n, bool made_here);
    // Every number of the sound whose name is taken, as last read.
    const std::set<int> &numbers(int folder_fd, const std::string &test, const std::string &sound);

private:
    void refresh(int folder_fd);
    struct Numbered {
        std::string name;
        int n;
    };
    timespec seen_{-1, 0};                 // the folder's modification time when last read
    std::vector<Numbered> entries_;         // the folder's names that end in _logN.txt
    std::map<std::pair<std::string, std::string>, std::set<int>> taken_;  // per test and sound
    std::map<std::pair<std::string, std::string>, int> lowest_free_;       // a bound below the first free
};

} // namespace tool_common
