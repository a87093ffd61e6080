/*
 * Writes the files a test folder needs, builds button scripts and reads audio back from a run, for
 * the end-to-end tests. config_text and write_test lay out config.txt and one raw clip per cue and
 * per sound and encoder. Each clip is tagged with an id so its audio can be recognised. A Script
 * gathers (frame, buttons) lines whose text() becomes the button input run_earbench hands to
 * run_program. block_is and heard_at check the resulting channels block by block. Draws,
 * draw_layout and worked_example replay MT19937 draws to find a start clock whose layout and deals
 * match the worked example.
 */
#include "fixture.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

namespace eb {

std::string config_text(const TestDef &t)
{
    std::string s = "[testname]\n" + t.testname + "\n[criteria]\n" + t.criteria + "\n[encoders]\n";
    for (const Encoder &e : t.encoders)
        s += e.name + "=" + e.suffix + "\n";
    s += "[sounds]\n";
    for (const std::string &n : t.sounds)
        s += n + "\n";
    return s;
}

void write_test(const TempFolder &folder, const TestDef &t)
{
    folder.write("config.txt", config_text(t));
    const char *cues[] = {"ok", "ng", "perari", "pi", "katakata", "collision"};
    // Cue i gets id CUE_OK + i, so ok is 101 and collision is 106.
    for (int i = 0; i < 6; i++)
        folder.write_clip(std::string("syssound/") + cues[i] + ".raw", CUE_OK + i, CUE_FRAMES);
    // Sound s with encoder k gets clip_id(s, k); for example the second sound with the third
    // encoder is 1012.
    for (size_t s = 0; s < t.sounds.size(); s++)
        for (size_t k = 0; k < t.encoders.size(); k++)
            folder.write_clip(t.sounds[s] + t.encoders[k].suffix + ".raw", clip_id((int)s, (int)k), SOUND_FRAMES);
}

int Script::press(const std::string &buttons)
{
    return hold(buttons, 1);
}

int Script::press_at(int frame, const std::string &buttons)
{
    // Never moves backwards: a frame earlier than next_ is pressed at next_ instead.
    if (frame > next_)
        next_ = frame;
    return press(buttons);
}

int Script::hold(const std::string &buttons, int frames)
{
    // With next_ = 5 and frames = 1, the buttons go down at 5, are released at 6 and next_ becomes
    // 7.
    int at = next_;
    lines_.push_back({at, buttons});
    lines_.push_back({at + frames, "-"});
    next_ = at + frames + 1;
    return at;
}

void Script::set(int frame, const std::string &buttons)
{
    lines_.push_back({frame, buttons});
    // Unlike press_at, this can move next_ back to an earlier frame.
    next_ = frame + 1;
}

void Script::align_to_new_block()
{
    // Advances until the pass's block differs from both neighbours' blocks. Passes 1, 2 and 3 fall
    // in blocks 1, 2 and 3, so next_ = 2 stays. Pass 4 shares block 3 with pass 3, so next_ = 3
    // moves on.
    while (first_block_after(next_) == first_block_after(next_ + 1) ||
           first_block_after(next_) == first_block_after(next_ - 1))
        next_++;
}

void Script::press_times(const std::string &buttons, int times)
{
    for (int i = 0; i < times; i++)
        press(buttons);
}

std::string Script::text() const
{
    // Every script starts released at frame 0.
    std::string s = "0 -\n";
    for (const auto &l : lines_)
        s += std::to_string(l.first) + " " + l.second + "\n";
    int last = lines_.empty() ? 0 : lines_.back().first;
    // The closing release makes the run last until end() even after idle().
    if (next_ > last)
        s += std::to_string(next_) + " -\n";
    return s;
}

RunResult run_earbench(const TempFolder &folder, const Script &script, long long clock, const std::string &program)
{
    Run run;
    run.program = program;
    run.folder = folder.path();
    run.buttons = script.text();
    run.clock = clock;
    return run_program(run);
}

RunResult run_startup_only(const TempFolder &folder, const std::string &program)
{
    Run run;
    run.program = program;
    run.folder = folder.path();
    run.frames = 0;
    return run_program(run);
}

Heard heard_at(const RunResult &r, int block)
{
    return {r.left(block * BLOCK), r.right(block * BLOCK)};
}

bool block_is(const RunResult &r, int block, int id, int from)
{
    // A run that is too short to hold the block fails the probe rather than reading past its
    // frames.
    if (r.frames() < (block + 1) * BLOCK)
        return false;
    for (int i = 0; i < BLOCK; i++)
        if (r.left(block * BLOCK + i) != id || r.right(block * BLOCK + i) != (from + i) % 32768)
            return false;
    return true;
}

bool block_is_silent(const RunResult &r, int block)
{
    if (r.frames() < (block + 1) * BLOCK)
        return false;
    for (int i = 0; i < BLOCK; i++)
        if (r.left(block * BLOCK + i) != 0 || r.right(block * BLOCK + i) != 0)
            return false;
    return true;
}

std::string trimmed(const std::string &row)
{
    size_t end = row.find_last_not_of(' ');
    // A row of only spaces becomes empty.
    return end == std::string::npos ? "" : row.substr(0, end + 1);
}

std::vector<std::string> rows_from(const RunResult &r, int first, int count)
{
    std::vector<std::string> rows;
    for (int y = first; y < first + count; y++)
        rows.push_back(trimmed(r.row(y)));
    return rows;
}

Draws::Draws(unsigned seed, DrawRule rule) : mt_(seed), rule_(rule)
{
    // Zero outputs are drawn but not counted, so the warm-up stops after 32000 nonzero outputs.
    for (int remain = 32000; remain > 0;)
        if (mt_() != 0)
            remain--;
}

unsigned Draws::below(unsigned bound)
{
    // REMAINDER uses one output whatever the bound.
    if (rule_ == DrawRule::REMAINDER)
        return (unsigned)mt_() % bound;
    if (bound < 2)
        return 0;
    if (bound == 2)
        return (unsigned)mt_() & 1;
    // Takes the smallest all-ones mask covering bound - 1 and redraws until the value fits. With
    // bound 5 the mask is 7, so 5 to 7 are rejected; with bound 4 the mask is 3 and no draw is
    // rejected.
    unsigned mask = 1;
    while (mask < bound - 1)
        mask = mask * 2 + 1;
    for (;;) {
        unsigned r = (unsigned)mt_() & mask;
        if (r < bound)
            return r;
    }
}

Layout draw_layout(Draws &d, int enc_num)
{
    Layout l;
    l.align.assign(std::max(enc_num, 1), 0);
    l.nonref.assign(std::max(enc_num, 1), 0);
    // Encoder 0 stays in column 0 and on X. Each later encoder draws its side before any column is
    // shuffled.
    for (int i = 1; i < enc_num; i++) {
        l.nonref[i] = (int)d.below(2);
        l.align[i] = i;
    }
    // Shuffles only columns 1 and up. With three encoders one draw decides: 0 swaps columns 1 and
    // 2, giving {0, 2, 1}; 1 leaves them unchanged.
    for (int n = enc_num - 1; n >= 2; n--)
        std::swap(l.align[1 + d.below((unsigned)n)], l.align[n]);
    return l;
}

// The clock decides the layout and the deals: find one, below the first answer's time, that
// gives the example's layout, Y carrying enc1 at its trial and X carrying enc2 at its trial.
WorkedExample worked_example(DrawRule rule)
{
    const bool release_2_3 = rule == DrawRule::REMAINDER;  // starts at home after four draws of its own
    const long long first_answer = EXAMPLE_SAVED_AT - 499, second_answer = EXAMPLE_SAVED_AT - 234;
    WorkedExample w;
    // Searches backwards from two seconds before the first answer, for less than an hour; the
    // first matching clock ends the loop.
    for (long long clock = first_answer - 2; clock > first_answer - 3600 && w.clock == 0; clock--) {
        Draws d((unsigned)clock, rule);
        // These four draws must come first so that the layout draws line up.
        for (int i = 0; release_2_3 && i < 4; i++)
            d.below(4);
        Layout l = draw_layout(d, 3);
        if (l.align != std::vector<int>{0, 2, 1} || l.nonref[1] != 1 || l.nonref[2] != 0)
            continue;
        d.below(2);                      // L into training
        bool y1 = d.below(2) == 0;       // L into testing: Y carries the candidate when 0 is drawn
        d.below(2);                      // the deal after the answer
        d.below(2);                      // training
        bool x2 = d.below(2) == 1;       // testing
        if (y1 && x2)
            w.clock = clock;
    }
    if (w.clock == 0)
        return w;
    // Turns a wall-clock second into a frame: 60 per second from the start clock, plus 30. A time
    // 10 s after the start is frame 630.
    auto at = [&](long long when) { return (int)(when - w.clock) * 60 + 30; };
    Script &s = w.script;
    if (!release_2_3)
        s.press("l");  // home
    s.press("right");  // column 1: enc2
    s.press("right");  // column 2: enc1
    s.press("circle");
    s.press_times("down", 15);  // 35, picked Y
    s.press("l");               // training
    s.press("l");               // testing
    s.press("circle");
    s.press_at(at(first_answer), "r");  // code 3, block complete: home
    s.press("left");                    // column 1: enc2
    s.press("l");
    s.press("l");
    s.press("circle");
    s.press_at(at(second_answer), "r");  // code 2, block complete: home, pick set to X
    s.press("circle");
    s.press_times("down", 8);  // 42, picked Y
    s.press("left");
    if (!release_2_3)
        s.press("l");  // sample select; release 2.3 saves in column 0 of any room
    s.press_at(at(EXAMPLE_SAVED_AT), "start");
    return w;
}

void write_worked_example_test(const TempFolder &folder)
{
    TestDef t;
    t.criteria = "1/1";
    t.encoders = {{"orig", "_o"}, {"enc1", "_1"}, {"enc2", "_2"}};
    t.sounds = {"castanets"};
    write_test(folder, t);
}

bool set_immutable(const std::string &path, bool on)
{
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    // If the flags cannot be read, the set is skipped and false is returned; the descriptor is
    // closed in every case.
    bool ok = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

} // namespace eb
