// The plan file: each original with its own excerpt, one line each.
#pragma once
#include <string>
#include <vector>

namespace prepare {

struct PlannedExcerpt {
    std::string path;     // as written, or joined to the plan's folder when relative
    double start = 0;
    double length = -1;   // -1: to the file's end ("-" in the plan)
    std::string where;    // "PLAN:LINE", for messages
};

// Reads lines "FILE START LENGTH" (seconds; LENGTH "-" runs to the end; FILE may hold spaces,
// the last two fields are the numbers); blank lines and lines starting with '#' are skipped.
// False with "PLAN:LINE: reason" (or "PLAN: reason") in error.
bool read_plan(const std::string &plan, double least_length, std::vector<PlannedExcerpt> &excerpts,
               std::string &error);

} // namespace prepare
