// Stage 2: the inputs read, and each sound's candidates lined up with its original.
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "align.h"
#include "level.h"
#include "run.h"

namespace prepare {

namespace {

std::string replace_name(const std::string &pattern, const std::string &name)
{
    std::string out = pattern;
    for (size_t at = out.find("{name}"); at != std::string::npos; at = out.find("{name}", at + name.size()))
        out.replace(at, 6, name);
    return out;
}

long long gcd(long long a, long long b) { return b ? gcd(b, a % b) : a; }

// Frames [from, from + count) of a file at its own rate, brought to 44,100 Hz. offset receives
// where the result begins in 44,100 Hz frames of the whole file; from is moved back onto a frame
// that falls on a whole 44,100 Hz frame, with room for the resampler's filter.
// runs receives the frames of the file where it was clipped before (full_scale_runs).
Audio load_region(const std::string &path, const FileInfo &info, int64_t from, int64_t count, int64_t &offset,
                  const std::string &what, std::vector<int64_t> &runs)
{
    int64_t step = info.rate / gcd(info.rate, CLIP_RATE), end = std::min(from + count, info.frames);
    if (info.rate != CLIP_RATE) {
        int64_t margin = info.rate / 5;
        from = std::max<int64_t>(0, from - margin);
        end = std::min(end + margin, info.frames);
    }
    from = from / step * step;
    Audio audio, resampled;
    std::string error;
    progress.stage(what + ": reading");
    if (!read_file(path, from, end - from, audio, error, progress.fn()))
        fail(1, path + ": " + error);
    runs = full_scale_runs(audio);
    for (int64_t &run : runs)
        run += from;
    progress.stage(what + ": resampling");
    if (!resample(audio, CLIP_RATE, resampled, error, progress.fn()))
        fail(1, path + ": " + error);
    offset = from * CLIP_RATE / info.rate;
    return resampled;
}

// Its header, or fail naming the file (after prefix) and what it is for (after it, in brackets).
FileInfo probe(const std::string &path, const std::string &prefix, const std::string &role)
{
    FileInfo info;
    std::string error;
    if (!probe_file(path, info, error))
        fail(1, prefix + path + ": " + error + (role.empty() ? "" : " (" + role + ")"));
    return info;
}

FileInfo probe(const std::string &path) { return probe(path, "", ""); }

// Where the excerpt lies in an original, bounded by what the file holds.
Excerpt place_excerpt(const Original &o, const FileInfo &info)
{
    double duration = (double)info.frames / info.rate, start = o.start, length = o.length;
    std::string holds = " (the file holds " + seconds(duration) + ")";
    std::string path = o.where.empty() ? o.path : o.where + ": " + o.path;
    std::string start_is = (o.where.empty() ? "--start " : "start ") + seconds(start);
    std::string length_is = (o.where.empty() ? "--length " : "length ") + seconds(length);
    if (start >= duration)
        fail(1, path + ": " + start_is + " is past its end" + holds);
    if (length > 0 && start + length > duration + 0.5 / info.rate)
        fail(1, path + ": the excerpt, " + start_is + " " + length_is + ", ends past the file's end" + holds);
    if (length < 0 && duration - start < MIN_SECONDS)
        fail(1, path + ": " + seconds(duration - start) + " from " + start_is + " to its end; an excerpt needs at least " +
                    seconds(MIN_SECONDS));
    if (length < 0 && duration - start > DEFAULT_MAX_SECONDS)
        warn("note: " + path + ": the excerpt is its first " + seconds(DEFAULT_MAX_SECONDS) + " from " +
             (o.where.empty() ? "--start; --length sets another" : "its start; a length in the plan sets another"));
    Excerpt e;
    e.start_src = std::llround(start * info.rate);
    e.count_src = std::min<int64_t>(info.frames - e.start_src,
                           std::llround((length > 0 ? length : std::min(duration - start, DEFAULT_MAX_SECONDS)) *
                                        info.rate));
    e.start44 = e.start_src * CLIP_RATE / info.rate;
    e.length44 = (size_t)(e.count_src * CLIP_RATE / info.rate);
    return e;
}

// Full-scale runs of a file that fall in frames [from, to) of it, said once: the file was
// clipped before it came here, which cannot be mended.
void note_clipped_input(const std::string &path, const std::vector<int64_t> &runs, int64_t from, int64_t to, int rate)
{
    std::vector<int64_t> within;
    for (int64_t run : runs)
        if (run >= from && run < to)
            within.push_back(run);
    if (within.empty())
        return;
    std::string where = fixed("%.3f s", (double)within.front() / rate);
    if (within.size() > 1)
        where = "from " + where + " to " + fixed("%.3f s", (double)within.back() / rate);
    warn("warning: " + path + ": already clipped before earbench-prepare: " +
         plural(within.size(), "run", "runs") + " of 3 or more samples at full scale in the excerpt, " + where +
         " of the file; this cannot be mended here");
}

float largest_sample(const Audio &clip)
{
    float peak = 0;
    for (size_t i = 0; i < clip.frames(); i++)
        peak = std::max({peak, std::fabs(clip.left[i]), std::fabs(clip.right[i])});
    return peak;
}

// The original's excerpt as read, in floats at the tester's rate.
Audio read_original(size_t s, const FileInfo &info, const Excerpt &e, bool report)
{
    const Original &o = settings.originals[s];
    int64_t offset = 0;
    std::vector<int64_t> runs;
    Audio region = load_region(o.path, info, e.start_src, e.count_src, offset, settings.def.sounds[s], runs);
    if (report)
        note_clipped_input(o.path, runs, e.start_src, e.start_src + e.count_src, info.rate);
    Audio excerpt = cut(region, (long)(e.start44 - offset), e.length44);
    if (largest_sample(excerpt) * 32768 < 0.5)  // nothing a 16-bit clip would hold
        fail(1, o.path + ": the excerpt is silent; nothing to line candidates up with");
    return excerpt;
}

// A candidate before alignment, with the lags to search.
struct Found {
    Audio audio;
    std::string source;
    int64_t lead = 0;  // where the audio's frame 0 lies against the excerpt's first frame
    long min_lag = 0, max_lag = 0;
    std::vector<int64_t> runs;  // of a file: where it was clipped before, in its frames
    int rate = CLIP_RATE;       // of that file
};

Found find_candidate(size_t s, size_t k, const Audio &source, const Excerpt &e)
{
    const Candidate &c = settings.candidates[k];
    const std::string &sound = settings.def.sounds[s];
    std::string what = sound + " " + c.label, error;
    Found f;
    if (c.pattern.empty()) {
        f.source = c.label + " of " + settings.originals[s].path;
        progress.stage(what + ": encoding");
        if (!round_trip(source, c.encoding, f.audio, error, progress.fn()))
            fail(1, f.source + ": " + error);
        f.min_lag = -ENCODER_SLACK;
        f.max_lag = std::max(0L, (long)f.audio.frames() - (long)e.length44) + ENCODER_SLACK;
        return f;
    }
    f.source = replace_name(c.pattern, sound);
    FileInfo info = probe(f.source);
    // the file's frames within the search window either way of the excerpt
    int64_t window = std::llround(SEARCH_SECONDS * info.rate);
    int64_t from = std::max<int64_t>(0, e.start44 * info.rate / CLIP_RATE - window);
    int64_t count = ((int64_t)e.length44 * info.rate / CLIP_RATE) + 2 * window + 1;
    int64_t offset = 0;
    if (from >= info.frames)
        fail(1, f.source + ": no audio where the excerpt lies (it holds " + seconds((double)info.frames / info.rate) +
                    ")");
    f.audio = load_region(f.source, info, from, count, offset, what, f.runs);
    f.rate = info.rate;
    f.lead = offset - e.start44;
    long window44 = (long)(SEARCH_SECONDS * CLIP_RATE);
    f.min_lag = (long)(-window44 - f.lead);
    f.max_lag = (long)(window44 - f.lead);
    return f;
}

// The part of the excerpt, in frames, from the first to the last half second in which the
// candidate matches on its own; false when none does.
bool matching_part(const Audio &original, const Audio &candidate, const Alignment &a, size_t &from, size_t &to)
{
    const size_t WINDOW = CLIP_RATE / 2;
    bool found = false;
    for (size_t at = a.head; at + WINDOW <= original.frames() - a.tail; at += WINDOW) {
        double correlation = 0, gain = 0;
        compare(original, candidate, a.lag, at, at + WINDOW, correlation, gain);
        if (std::fabs(correlation) >= WEAK_CORRELATION) {
            from = found ? from : at;
            to = at + WINDOW;
            found = true;
        }
    }
    return found;
}

// Refuses a candidate that is no version of the original, or that lacks so much of the excerpt
// that cutting every clip to it would leave another passage.
void check_match(const Found &f, const Alignment &a, size_t s, const Excerpt &e, const Audio &source)
{
    const std::string &path = settings.originals[s].path;
    double excerpt = (double)e.length44 / CLIP_RATE;
    if (a.head + a.tail >= e.length44)
        fail(1, f.source + ": no audio where the excerpt of " + path + " lies, within " + seconds(SEARCH_SECONDS) +
                    " either way");
    size_t from = 0, to = 0;
    if (a.correlation < MIN_CORRELATION && matching_part(source, f.audio, a, from, to))
        fail(1, f.source + ": matches " + path + " only in part, " + fixed("%.2f s", (double)from / CLIP_RATE) +
                    " to " + fixed("%.2f s", (double)to / CLIP_RATE) + " of the excerpt" +
                    fixed(" (correlation %.2f over the whole)", a.correlation) +
                    "; another edit or take of the recording?");
    if (a.correlation < MIN_CORRELATION)
        fail(1, f.source + ": does not match " + path + fixed(" (correlation %.2f)", a.correlation) +
                    "; another recording, the wrong file, or shifted by over " + seconds(SEARCH_SECONDS) + "?");
    if ((double)(a.head + a.tail) > MAX_LACK_SECONDS * CLIP_RATE)
        fail(1, f.source + ": matches " + path + fixed(" (correlation %.2f)", a.correlation) + " but covers only " +
                    fixed("%.2f s", (double)a.head / CLIP_RATE) + " to " +
                    fixed("%.2f s", excerpt - (double)a.tail / CLIP_RATE) + " of the " + fixed("%.2f s", excerpt) +
                    " excerpt; every clip would be cut to that, and at most " + seconds(MAX_LACK_SECONDS) +
                    " may go: move the excerpt or shorten it");
}

// A candidate lined up with the excerpt: its frames at the excerpt's, silence where it has none.
struct Taken {
    Audio clip;
    Row row;
    Found found;  // without its audio
    long lag = 0;
};

void warn_rival(const Row &r, const Alignment &a)
{
    if (a.rival_correlation < a.correlation - RIVAL_MARGIN)
        return;
    long apart = std::labs(a.rival_lag - a.lag);
    warn("warning: " + r.candidate + " of " + r.sound + ": a lag " + std::to_string(apart) + " frames (" +
         fixed("%.3f s", (double)apart / CLIP_RATE) + ") " + (a.rival_lag > a.lag ? "later" : "earlier") +
         fixed(" matches almost as well (correlation %.3f", a.rival_correlation) +
         fixed(" against %.3f); the music may repeat: check its alignment by ear", a.correlation));
}

Taken take_candidate(size_t s, size_t k, const Aligner &aligner, const Audio &source, const Excerpt &e, bool report)
{
    const std::string &sound = settings.def.sounds[s];
    const Candidate &c = settings.candidates[k];
    Taken t;
    t.found = find_candidate(s, k, source, e);
    progress.stage(sound + " " + c.label + ": aligning");
    progress.update(0);
    Alignment a = aligner.align(t.found.audio, t.found.min_lag, t.found.max_lag);
    check_match(t.found, a, s, e, source);
    t.clip = cut(t.found.audio, a.lag, e.length44);
    t.found.audio = Audio();
    t.lag = a.lag;
    t.row.sound = sound;
    t.row.candidate = c.label;
    t.row.delay = (long)(t.found.lead + a.lag);
    t.row.inverted = a.inverted;
    t.row.correlation = a.correlation;
    t.row.head = a.head;
    t.row.tail = a.tail;
    if (report)
        warn_rival(t.row, a);
    return t;
}

// The part every clip covers; what is cut, and which candidates lack it, go into the note.
void common_part(const std::vector<Taken> &taken, SoundNote &note)
{
    for (const Taken &t : taken) {
        note.head = std::max(note.head, t.row.head);
        note.tail = std::max(note.tail, t.row.tail);
    }
    for (const Taken &t : taken) {
        if (note.head && t.row.head == note.head)
            note.head_by += (note.head_by.empty() ? "" : ", ") + t.row.candidate;
        if (note.tail && t.row.tail == note.tail)
            note.tail_by += (note.tail_by.empty() ? "" : ", ") + t.row.candidate;
    }
    if ((double)(note.excerpt - note.head - note.tail) < MIN_SECONDS * CLIP_RATE)
        fail(1, note.sound + ": the candidates together cover only " +
                    fixed("%.2f s", (double)(note.excerpt - note.head - note.tail) / CLIP_RATE) +
                    " of the excerpt (" + note.head_by + (note.head_by.empty() || note.tail_by.empty() ? "" : "; ") +
                    note.tail_by + "); an excerpt needs at least " + seconds(MIN_SECONDS));
}

} // namespace

Inputs open_inputs()
{
    Inputs inputs;
    for (const Original &o : settings.originals)
        inputs.originals.push_back(probe(o.path, o.where.empty() ? "" : o.where + ": ", ""));
    for (const Candidate &c : settings.candidates)
        if (!c.pattern.empty())
            for (size_t s = 0; s < settings.originals.size(); s++)
                probe(replace_name(c.pattern, settings.def.sounds[s]), "",
                      "candidate " + c.label + " for " + settings.originals[s].path);
    for (size_t s = 0; s < settings.originals.size(); s++)
        inputs.excerpts.push_back(place_excerpt(settings.originals[s], inputs.originals[s]));
    return inputs;
}

SoundClips build_sound(size_t s, const FileInfo &info, const Excerpt &e, bool report)
{
    Audio source = read_original(s, info, e, report);
    Aligner aligner(source);
    std::vector<Taken> taken;
    for (size_t k = 0; k < settings.candidates.size(); k++)
        taken.push_back(take_candidate(s, k, aligner, source, e, report));

    SoundClips sound;
    sound.note.sound = settings.def.sounds[s];
    sound.note.excerpt = e.length44;
    common_part(taken, sound.note);
    size_t from = sound.note.head, length = e.length44 - sound.note.head - sound.note.tail;
    size_t fade = (size_t)std::llround(settings.fade_ms / 1000 * CLIP_RATE);
    Row original;
    original.sound = sound.note.sound;
    original.candidate = ORIGINAL_LABEL;
    sound.clips.push_back(cut(source, (long)from, length));
    sound.rows.push_back(original);
    fade_ends(sound.clips.back(), fade);
    double target = loudness(sound.clips.back(), 1.0f);
    for (Taken &t : taken) {
        int64_t at = e.start44 + t.row.delay + (int64_t)from;  // the clip's start in the file, at 44,100 Hz
        if (report)
            note_clipped_input(t.found.source, t.found.runs, at * t.found.rate / CLIP_RATE,
                               (at + (int64_t)length) * t.found.rate / CLIP_RATE, t.found.rate);
        sound.clips.push_back(cut(t.clip, (long)from, length));
        t.clip = Audio();
        fade_ends(sound.clips.back(), fade);
        set_level(sound.clips.back(), t.row.inverted, target, t.row);
        sound.rows.push_back(t.row);
    }
    for (const Audio &clip : sound.clips)
        sound.peak = std::max(sound.peak, largest_sample(clip));
    return sound;
}

} // namespace prepare
