// The clips as they travel to the page: the unit is the sound. Its clips are cut at the same
// moments into segments (short first, so that the sound starts early, then longer), and a sound's
// segment is one file holding every clip's stretch as a FLAC stream, so that each clip of a sound
// has received exactly as many seconds as every other. The files are made once, in the
// background from the start and at once for a segment asked before its turn, and never change:
// their names carry a token of the clips they come from, so browsers may keep them for good, and
// any static host could serve them as plain files.
//
// A segment file: for each clip of its sound, in the sound's order, the FLAC stream's length in
// bytes (32 bits, little-endian) and the stream; a clip that has ended before the segment has a
// stream of 0 bytes.
#pragma once
#include <sys/stat.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "served_folder.h"

namespace serve {

struct ClipGroup {
    std::string name;                  // "cues", or the sound's name
    std::vector<size_t> files;         // indexes into the test's files, in the group's order
    long long frames = 0;              // whole frames of its longest clip
    std::vector<long long> ends;       // segment k holds the frames [ends[k-1], ends[k]) of each clip
    std::string token;                 // changes with any of its clips
};

// Where a sound of FRAMES frames is cut: after 0.5 s, 1 s more, 2 s more, then every 4 s.
std::vector<long long> segment_ends(long long frames);

// The cue clips in one group, then each sound's clips in one each, as the program names them.
std::vector<ClipGroup> clip_groups(const ServedTest &test);

class ClipForms {
public:
    explicit ClipForms(const ServedTest &test);
    ~ClipForms();
    ClipForms(const ClipForms &) = delete;
    ClipForms &operator=(const ClipForms &) = delete;

    // Makes every segment in turn on a thread of its own, until all are made or this ends.
    void make_all_in_background();
    // ,"groups":[{"name","frames","clips":[{"path","frames","tail"}],"segments":[{"url","end"}]}]
    std::string manifest_part() const;
    // The segment file named NAME (as in its url after "clips/"), made now if it is not yet;
    // nullptr with a reason when there is no such segment or its clips cannot be read as they were.
    const std::string *segment(const std::string &name, int &status, std::string &error);

    const std::vector<ClipGroup> &groups() const { return groups_; }

private:
    struct Made;
    const std::string *make(size_t group, size_t segment, std::string &error);
    bool encode(size_t group, size_t segment, std::string &bytes, std::string &error) const;

    const ServedTest &test_;
    std::vector<ClipGroup> groups_;
    std::vector<struct stat> stats_;  // of each served file, when the server started
    std::vector<std::vector<std::unique_ptr<Made>>> made_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool stopping_ = false;
    std::thread background_;
};

} // namespace serve
