/*
 * Groups a test's served clips by sound, cuts each group at shared frame positions, and turns each
 * segment into one byte string holding a length-prefixed FLAC stream per clip. The constructor
 * stats every file once, derives each group's token from those stats, and creates one Made slot
 * per segment. make() is the one place a slot gets filled, and both the background thread and
 * segment() call it; a mutex and condition variable let one caller encode a slot while others
 * wait. encode() reads through read_range, which refuses any file whose stat no longer matches the
 * one hashed into the token.
 */
#include "clip_forms.h"

#include <FLAC/stream_encoder.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "folder_format.h"
#include "pairtrial_folder.h"
#include "no_links.h"
#include "output_file.h"

namespace serve {

namespace {

// Frames per second. A frame is stereo 16-bit, so 4 bytes, and a file's size / 4 is its whole
// frame count everywhere below.
const long long RATE = 44100;
const char *const SEGMENT_SUFFIX = ".flacs";

bool ends_with(const std::string &text, const std::string &tail)
{
    // The size test comes first so the subtraction cannot wrap around when the tail is longer than
    // the text.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// FNV-1a, 64 bits.
void mix(unsigned long long &hash, const void *data, size_t size)
{
    const unsigned char *p = (const unsigned char *)data;
    for (size_t i = 0; i < size; i++)
        hash = (hash ^ p[i]) * 0x100000001b3ull;
}

// The token changes when any clip of the group changes path, device, inode, size or modification
// time. A file the constructor could not stat hashes its zeroed record, so it still gets a token.
std::string token_of(const ServedTest &test, const ClipGroup &group, const std::vector<struct stat> &stats)
{
    unsigned long long hash = 0xcbf29ce484222325ull;
    // Mixed in first, as 7 bytes without the terminating NUL: changing this text changes every
    // token at once.
    mix(hash, "flacs 1", 7);
    for (size_t f : group.files) {
        const struct stat &st = stats[f];
        // The terminating NUL is hashed too, so the paths "ab","c" and "a","bc" give different
        // hashes.
        mix(hash, test.files[f].path.data(), test.files[f].path.size() + 1);
        long long parts[] = {(long long)st.st_dev, (long long)st.st_ino, (long long)st.st_size,
                             (long long)st.st_mtim.tv_sec, (long long)st.st_mtim.tv_nsec};
        mix(hash, parts, sizeof parts);
    }
    // Holds 16 hex digits plus the NUL, the same width that segment() parses back with
    // %16[0-9a-f].
    char hex[17];
    snprintf(hex, sizeof hex, "%016llx", hash);
    return hex;
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The libFLAC encoder writing into a string, with the seeks it makes to finish the stream's header.
struct Sink {
    // `at` is the write position. After a seek back, writes overwrite bytes already there instead
    // of appending.
    std::string bytes;
    size_t at = 0;
};

FLAC__StreamEncoderWriteStatus sink_write(const FLAC__StreamEncoder *, const FLAC__byte buffer[], size_t size,
                                          uint32_t, uint32_t, void *data)
{
    Sink &sink = *(Sink *)data;
    // The string grows only when a write runs past its end. Rewriting the header after a seek
    // stays inside the existing bytes.
    if (sink.at + size > sink.bytes.size())
        sink.bytes.resize(sink.at + size);
    memcpy(&sink.bytes[sink.at], buffer, size);
    sink.at += size;
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__StreamEncoderSeekStatus sink_seek(const FLAC__StreamEncoder *, FLAC__uint64 offset, void *data)
{
    Sink &sink = *(Sink *)data;
    // A seek past the written bytes is refused. A seek to exactly the end is accepted.
    if (offset > sink.bytes.size())
        return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
    sink.at = (size_t)offset;
    return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus sink_tell(const FLAC__StreamEncoder *, FLAC__uint64 *offset, void *data)
{
    *offset = ((Sink *)data)->at;
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

// FRAMES stereo 16-bit frames (the raw clip's bytes) as one FLAC stream at 44,100 Hz.
bool flac_of(const std::string &raw, long long frames, std::string &out)
{
    FLAC__StreamEncoder *encoder = FLAC__stream_encoder_new();
    if (!encoder)
        return false;
    FLAC__stream_encoder_set_channels(encoder, 2);
    FLAC__stream_encoder_set_bits_per_sample(encoder, 16);
    FLAC__stream_encoder_set_sample_rate(encoder, (uint32_t)RATE);
    FLAC__stream_encoder_set_compression_level(encoder, 5);
    FLAC__stream_encoder_set_total_samples_estimate(encoder, (FLAC__uint64)frames);
    Sink sink;
    // If init fails, ok is false and the loop is skipped, but finish and delete still run.
    bool ok = FLAC__stream_encoder_init_stream(encoder, sink_write, sink_seek, sink_tell, nullptr, &sink) ==
              FLAC__STREAM_ENCODER_INIT_STATUS_OK;
    const unsigned char *p = (const unsigned char *)raw.data();
    // Room for 4096 frames, interleaved left then right.
    FLAC__int32 samples[2 * 4096];
    for (long long done = 0; ok && done < frames;) {
        long long n = std::min<long long>(4096, frames - done);
        for (long long i = 0; i < 2 * n; i++) {
            // Sample i of this block is at byte 2*(2*done+i): two samples per earlier frame, two
            // bytes per sample. For example, done 4096 and i 1 give byte 16386, the right channel
            // of frame 4096.
            const unsigned char *s = p + 2 * (2 * done + i);
            // Little-endian, and the cast to int16 sign-extends: bytes 0xff 0xff become -1.
            samples[i] = (FLAC__int16)(s[0] | (s[1] << 8));
        }
        ok = FLAC__stream_encoder_process_interleaved(encoder, samples, (uint32_t)n);
        done += n;
    }
    // finish runs even after a failed write, and its result joins ok. A success therefore needs
    // init, every block and finish to succeed.
    ok = FLAC__stream_encoder_finish(encoder) && ok;
    FLAC__stream_encoder_delete(encoder);
    // out receives whatever was written even on failure, so callers must check the return value.
    out = std::move(sink.bytes);
    return ok;
}

void put_u32(std::string &out, size_t value)
{
    for (int i = 0; i < 4; i++)
        out += (char)((value >> (8 * i)) & 0xff);
}

std::string hex_of(const std::string &bytes)
{
    static const char *const HEX = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += HEX[c >> 4];
        out += HEX[c & 15];
    }
    return out;
}

// Reads SIZE bytes at OFFSET of the file, which must still be the one seen at the start.
bool read_range(const ServedFile &file, const struct stat &seen, long long offset, size_t size, std::string &bytes,
                std::string &error)
{
    // The descriptor's fstat, not the path, is compared with the startup stat, so the check and
    // the read concern the same open file. Any failure to open or stat is reported as a change.
    int fd = open_without_links(file.real_path, O_RDONLY | O_NONBLOCK);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !same_file(st, seen)) {
        if (fd >= 0)
            close(fd);
        error = file.path + " has changed since the server started: start it again";
        return false;
    }
    bytes.resize(size);
    size_t done = read_at(fd, offset, &bytes[0], size);
    close(fd);
    // A short read counts as failure, so the caller never gets a partly filled buffer.
    if (done < size) {
        error = "cannot read " + file.path;
        return false;
    }
    return true;
}

} // namespace

// Starting from 0, each step doubles up to 4 s and the last end is clamped to FRAMES. For 400000
// frames the ends are 22050, 66150, 154350, 330750, 400000. Zero frames gives no segments.
std::vector<long long> segment_ends(long long frames)
{
    std::vector<long long> ends;
    long long step = RATE / 2, end = 0;
    while (end < frames) {
        end = std::min(frames, end + step);
        ends.push_back(end);
        step = std::min(step * 2, 4 * RATE);
    }
    return ends;
}

std::vector<ClipGroup> clip_groups(const ServedTest &test)
{
    std::vector<ClipGroup> groups(1);
    groups[0].name = "cues";
    // `taken` keeps a file in at most one group. add() takes every untaken file with exactly that
    // path.
    std::vector<bool> taken(test.files.size());
    auto add = [&](ClipGroup &group, const std::string &path) {
        for (size_t f = 0; f < test.files.size(); f++)
            if (!taken[f] && test.files[f].path == path) {
                taken[f] = true;
                group.files.push_back(f);
            }
    };
    if (test.program == "earbench") {
        for (const ServedFile &f : test.files) {
            // Only the files listed before the config file are cues, in their listed order.
            if (f.path == CONFIG_FILE)
                break;
            add(groups[0], f.path);
        }
        for (const std::string &sound : test.sounds) {
            ClipGroup group;
            group.name = sound;
            for (const std::string &suffix : test.suffixes)
                add(group, sound + suffix + CLIP_EXTENSION);
            groups.push_back(group);
        }
    } else {
        for (const ServedFile &f : test.files)
            if (!ends_with(f.path, PAIRTRIAL_CLIP_EXTENSION))
                add(groups[0], f.path);
        for (const ServedFile &f : test.files) {
            if (!ends_with(f.path, PAIRTRIAL_CLIP_EXTENSION))
                continue;
            // With no '_', find gives npos and the whole path becomes the piece name.
            std::string piece = f.path.substr(0, f.path.find('_'));
            // Only the last group is compared, so clips join one group only while their piece
            // names come one after another.
            if (groups.back().name != piece) {
                groups.emplace_back();
                groups.back().name = piece;
            }
            add(groups.back(), f.path);
        }
    }
    std::vector<ClipGroup> kept;
    for (ClipGroup &group : groups) {
        for (size_t f : group.files)
            group.frames = std::max(group.frames, test.files[f].size / 4);
        group.ends = segment_ends(group.frames);
        if (!group.files.empty() || kept.empty())  // the cues first, even none: the page counts on it
            kept.push_back(group);
    }
    return kept;
}

// The state moves from NONE to WORKING, then to DONE, or back to NONE on failure so that a later
// call tries again.
struct ClipForms::Made {
    enum State { NONE, WORKING, DONE } state = NONE;
    std::string bytes;  // never changes once DONE
};

ClipForms::ClipForms(const ServedTest &test) : test_(test), groups_(clip_groups(test)), stats_(test.files.size())
{
    for (size_t f = 0; f < test.files.size(); f++)
        if (stat(test.files[f].real_path.c_str(), &stats_[f]) != 0)
            memset(&stats_[f], 0, sizeof stats_[f]);
    for (ClipGroup &group : groups_) {
        group.token = token_of(test, group, stats_);
        made_.emplace_back();
        for (size_t k = 0; k < group.ends.size(); k++)
            made_.back().emplace_back(new Made);
    }
}

ClipForms::~ClipForms()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    // The thread is joinable only if make_all_in_background ran. It sees stopping_ between
    // segments, so the join waits at most for the segment in progress.
    if (background_.joinable())
        background_.join();
}

void ClipForms::make_all_in_background()
{
    // Must run at most once, since assigning to a joinable std::thread terminates the program.
    background_ = std::thread([this] {
        for (size_t g = 0; g < groups_.size(); g++)
            for (size_t k = 0; k < groups_[g].ends.size(); k++) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (stopping_)
                        return;
                }
                std::string error;
                // Errors are dropped here. A failed segment returns to NONE and is tried again
                // when asked for.
                make(g, k, error);
            }
    });
}

std::string ClipForms::manifest_part() const
{
    std::string out = ",\"groups\":[";
    for (size_t g = 0; g < groups_.size(); g++) {
        const ClipGroup &group = groups_[g];
        out += (g ? ",{" : "{");
        out += "\"name\":" + json_string(group.name) + ",\"frames\":" + std::to_string(group.frames) + ",\"clips\":[";
        for (size_t i = 0; i < group.files.size(); i++) {
            const ServedFile &f = test_.files[group.files[i]];
            std::string tail, error;
            // For a 10-byte clip, frames is 2 and bytes 8 and 9 go out as four hex digits. A
            // failed read leaves the tail empty.
            if (f.size % 4)
                read_range(f, stats_[group.files[i]], f.size - f.size % 4, (size_t)(f.size % 4), tail, error);
            out += (i ? ",{" : "{");
            out += "\"path\":" + json_string(f.path) + ",\"frames\":" + std::to_string(f.size / 4) +
                   ",\"tail\":\"" + hex_of(tail) + "\"}";
        }
        out += "],\"segments\":[";
        for (size_t k = 0; k < group.ends.size(); k++) {
            out += (k ? ",{" : "{");
            // The name part after "clips/" is g-k-token.flacs, the exact form segment() accepts.
            out += "\"url\":\"clips/" + std::to_string(g) + "-" + std::to_string(k) + "-" + group.token +
                   SEGMENT_SUFFIX + "\",\"end\":" + std::to_string(group.ends[k]) + "}";
        }
        out += "]}";
    }
    return out + "]";
}

const std::string *ClipForms::segment(const std::string &name, int &status, std::string &error)
{
    unsigned long g, k;
    char token[17];
    int used = 0;
    status = 404;
    error = "no such segment: " + name;
    // %n records where the token ends. The final rebuild rejects names sscanf accepts loosely,
    // such as "01-0-…" or "+1-0-…", so each segment has exactly one name.
    if (sscanf(name.c_str(), "%lu-%lu-%16[0-9a-f]%n", &g, &k, token, &used) != 3 ||
        name.compare(used, std::string::npos, SEGMENT_SUFFIX) != 0 || g >= groups_.size() ||
        k >= groups_[g].ends.size() || groups_[g].token != token ||
        name != std::to_string(g) + "-" + std::to_string(k) + "-" + token + SEGMENT_SUFFIX)
        return nullptr;
    // Once the name is valid, any failure is a read or encode failure and is reported as 500.
    status = 500;
    return make(g, k, error);
}

const std::string *ClipForms::make(size_t g, size_t k, std::string &error)
{
    Made &made = *made_[g][k];
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Waits while another thread encodes this segment. If that attempt failed, this caller
        // claims the segment and tries again itself.
        done_.wait(lock, [&] { return made.state != Made::WORKING; });
        if (made.state == Made::DONE)
            return &made.bytes;
        made.state = Made::WORKING;
    }
    std::string bytes;
    // Encoding runs without the lock, so different segments can be made side by side.
    bool ok = encode(g, k, bytes, error);
    std::lock_guard<std::mutex> lock(mutex_);
    made.state = ok ? Made::DONE : Made::NONE;
    if (ok)
        made.bytes = std::move(bytes);
    done_.notify_all();
    return ok ? &made.bytes : nullptr;
}

bool ClipForms::encode(size_t g, size_t k, std::string &bytes, std::string &error) const
{
    const ClipGroup &group = groups_[g];
    long long begin = k ? group.ends[k - 1] : 0, end = group.ends[k];
    for (size_t f : group.files) {
        const ServedFile &file = test_.files[f];
        // Each clip's range is clamped to its own length. With begin 66150, end 154350 and a
        // 100000-frame clip, 33850 frames are read from byte 264600; a shorter clip gets an empty
        // range.
        long long from = std::min(begin, file.size / 4), to = std::min(end, file.size / 4);
        std::string raw, flac;
        if (to > from) {
            if (!read_range(file, stats_[f], 4 * from, (size_t)(4 * (to - from)), raw, error))
                return false;
            if (!flac_of(raw, to - from, flac)) {
                error = "cannot encode " + file.path;
                return false;
            }
        }
        // The length is written even for an empty stream, so the n-th entry always belongs to the
        // group's n-th clip.
        put_u32(bytes, flac.size());
        bytes += flac;
    }
    return true;
}

} // namespace serve
