// Test folders, button scripts and audio probes for the tester's end-to-end tests.
#pragma once
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace eb {

// Every clip's left channel holds its id, so the audio tells which clip played.
enum { CUE_OK = 101, CUE_NG, CUE_PERARI, CUE_PI, CUE_KATAKATA, CUE_COLLISION };
inline int clip_id(int sound, int encoder) { return 1000 + 10 * sound + encoder; }
enum { CUE_FRAMES = 2500, SOUND_FRAMES = 30000, BLOCK = 1024 };

struct Encoder {
    std::string name, suffix;
};

struct TestDef {
    std::string testname = "demo";
    std::string criteria = "9/10";
    std::vector<Encoder> encoders = {{"orig", "_o"}, {"enc1", "_1"}, {"enc2", "_2"}};
    std::vector<std::string> sounds = {"castanets", "bells"};
};

std::string config_text(const TestDef &t);  // LF line ends
// config.txt, the six cue clips and a clip for every sound and encoder.
void write_test(const TempFolder &folder, const TestDef &t);

// A button script. press() holds the buttons for one frame, releases them the next and moves on
// two frames; the run goes on to the script's end().
class Script {
public:
    int press(const std::string &buttons);                // the frame of the press
    int press_at(int frame, const std::string &buttons);  // at a later frame
    int hold(const std::string &buttons, int frames);     // held for frames, then released
    void press_times(const std::string &buttons, int times);
    void set(int frame, const std::string &buttons);      // a raw line: held from frame on
    void idle(int frames) { next_ += frames; }
    void align_to_new_block();  // the next press is heard in a block of its own
    int end() const { return next_; }
    std::string text() const;

private:
    std::vector<std::pair<int, std::string>> lines_;
    int next_ = 1;
};

// program: "earbench" (release 2.4) or "earbench-2.3".
RunResult run_earbench(const TempFolder &folder, const Script &script, long long clock = 1362479467,
                       const std::string &program = "earbench");
// --frames 0: the screen as start-up left it
RunResult run_startup_only(const TempFolder &folder, const std::string &program = "earbench");

// Audio: a switch in pass n is heard from this block on.
inline int first_block_after(int pass) { return pass * 1470 / 2048 + 1; }
// The clip id and clip frame at the first frame of a block (id 0: silence).
struct Heard {
    int id, frame;
    bool operator==(const Heard &o) const { return id == o.id && frame == o.frame; }
};
Heard heard_at(const RunResult &r, int block);
// The whole block is clip id from clip frame `from` on, contiguous.
bool block_is(const RunResult &r, int block, int id, int from);
bool block_is_silent(const RunResult &r, int block);

std::string trimmed(const std::string &row);

// Marks a folder immutable, so that nothing can be made in it, not even by root; false where the
// file system has no such flag.
bool set_immutable(const std::string &path, bool on);
std::vector<std::string> rows_from(const RunResult &r, int first, int count);  // trimmed rows

// How a draw is brought below its bound: release 2.4 masks and rejects, release 2.3 takes the
// remainder of one output.
enum class DrawRule { MASK, REMAINDER };

// MT19937 seeded and warmed up as the tester does it, and its rules for a draw below a bound.
class Draws {
public:
    explicit Draws(unsigned seed, DrawRule rule = DrawRule::MASK);
    unsigned below(unsigned bound);
    unsigned raw() { return (unsigned)mt_(); }

private:
    std::mt19937 mt_;
    DrawRule rule_;
};

struct Layout {
    std::vector<int> align;   // column -> encoder
    std::vector<int> nonref;  // encoder -> 0 X, 1 Y
};
Layout draw_layout(Draws &d, int enc_num);

// The session of the result log's worked example: demo, criteria 1, encoders orig, enc1, enc2,
// sound castanets; enc2 in column 1 and enc1 in column 2, enc1 on Y and enc2 on X. enc1 is graded
// 35 on Y; its trial is answered on Y while Y carries it; enc2's trial on Y while X carries it,
// which completes its block; enc2 is then graded 42 on Y. Answers at 10:22:48 and 10:27:13, the
// save at 10:31:07 (EXAMPLE_SAVED_AT).
const long long EXAMPLE_SAVED_AT = 1362479467;
struct WorkedExample {
    long long clock = 0;  // the clock at start; 0 when no clock gives the example's layout
    Script script;
};
WorkedExample worked_example(DrawRule rule = DrawRule::MASK);  // REMAINDER: the session in release 2.3
void write_worked_example_test(const TempFolder &folder);  // its config.txt and clips

} // namespace eb
