// Makes a folder a person can try the programs on: synthetic recordings, their degraded
// "encodings" and the cue clips, as raw 44,100 Hz stereo 16-bit clips.
//   make_demo earbench FOLDER    config.txt, syssound/ cues, two sounds in four versions
//   make_demo pairtrial FOLDER   the cue clips and the sixteen fixed sound clips
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "folder_format.h"
#include "pairtrial_folder.h"

namespace {

// Sample rate of every clip made here; clip lengths in seconds become frame counts through it.
const double RATE = 44100.0;
const double PI = 3.14159265358979323846;

// A stereo clip of float samples, both channels made the same length; samples may leave [-1, 1]
// while a clip is built and are only clamped when written.
struct Clip {
    std::vector<float> left, right;
    // The frame count truncates: 8.0 s gives 352800 frames, 6.0 s gives 264600.
    explicit Clip(double seconds) : left((size_t)(seconds * RATE)), right((size_t)(seconds * RATE)) {}
    size_t frames() const { return left.size(); }
};

// One generator state shared by every call of noise(), so each click's noise depends on how many
// noise samples were drawn before it; runs with the same arguments repeat the same sequence.
unsigned noise_state = 12345;
float noise()
{
    // A linear congruential step; bits 8 to 23 of the new state, 0 to 65535, are then mapped to
    // [-1, 1): 0 gives -1, 32768 gives 0, 65535 about 0.99997.
    noise_state = noise_state * 1664525u + 1013904223u;
    return (float)((noise_state >> 8) & 0xffff) / 32768.0f - 1.0f;
}

// Mixes a decaying tone into c from start for length seconds: a 5 ms linear attack, exp(-t·decay),
// and the second and third harmonics at 0.3 and 0.1 of the fundamental. pan splits it linearly, 0
// all left, 1 all right, 0.5 half to each. Frames past the clip's end are dropped, and a start
// past the end adds nothing.
void add_tone(Clip &c, double start, double length, double freq, double gain, double decay, double pan)
{
    size_t from = (size_t)(start * RATE), to = std::min(c.frames(), (size_t)((start + length) * RATE));
    for (size_t i = from; i < to; i++) {
        double t = (double)(i - from) / RATE;
        double attack = std::min(1.0, t / 0.005);
        double v = gain * attack * std::exp(-t * decay) *
                   (std::sin(2 * PI * freq * t) + 0.3 * std::sin(4 * PI * freq * t) + 0.1 * std::sin(6 * PI * freq * t));
        c.left[i] += (float)(v * (1 - pan));
        c.right[i] += (float)(v * pan);
    }
}

// Mixes a click of 2000 frames (about 45 ms) at start: noise plus a 2500 Hz sine under an envelope
// falling by e every 1/180 s, panned as in add_tone.
void add_click(Clip &c, double start, double gain, double pan)
{
    size_t from = (size_t)(start * RATE);
    for (size_t i = from; i < std::min(c.frames(), from + 2000); i++) {
        double t = (double)(i - from) / RATE;
        double v = gain * std::exp(-t * 180) * (noise() * 0.7 + 0.3 * std::sin(2 * PI * 2500 * t));
        c.left[i] += (float)(v * (1 - pan));
        c.right[i] += (float)(v * pan);
    }
}

Clip chord_recording()
{
    Clip c(8.0);
    const double notes[] = {261.63, 329.63, 392.00, 493.88, 587.33, 523.25, 440.00, 349.23};
    for (int bar = 0; bar < 4; bar++)
        for (int n = 0; n < 8; n++)
            add_tone(c, bar * 2.0 + n * 0.25, 1.8, notes[n] * (bar % 2 ? 0.75 : 1.0), 0.25, 2.5, 0.2 + 0.08 * n);
    return c;
}

// Forty clicks 0.14 s apart, every third one (i = 0, 3, 6 ...) 35 ms late so the rhythm is uneven,
// panned alternately 0.7 and 0.3, over a quiet 110 Hz tone lasting the whole 6 s; the last click
// starts at 5.595 s and its 2000 frames fit before the end.
Clip castanet_recording()
{
    Clip c(6.0);
    for (int i = 0; i < 40; i++) {
        double start = 0.1 + i * 0.14 + ((i % 3) ? 0.0 : 0.035);
        add_click(c, start, 0.5, (i % 2) ? 0.3 : 0.7);
    }
    add_tone(c, 0.0, 6.0, 110.0, 0.08, 0.2, 0.5);
    return c;
}

// Two cascaded one-pole stages per channel, each y = (1 - a)·x + a·y; for a cutoff of 8000 Hz, a =
// exp(-2π·8000/44100) ≈ 0.32. The filter state starts at zero for each channel.
Clip lowpass(const Clip &in, double cutoff)
{
    Clip out = in;
    double a = std::exp(-2 * PI * cutoff / RATE);
    for (std::vector<float> *ch : {&out.left, &out.right}) {
        double y1 = 0, y2 = 0;
        for (float &s : *ch) {  // two one-pole stages
            y1 = (1 - a) * s + a * y1;
            y2 = (1 - a) * y1 + a * y2;
            s = (float)y2;
        }
    }
    return out;
}

Clip requantise(const Clip &in, int bits)
{
    Clip out = in;
    double steps = std::pow(2.0, bits - 1);
    for (std::vector<float> *ch : {&out.left, &out.right})
        for (float &s : *ch)
            s = (float)(std::round(s * steps) / steps);
    return out;
}

// Keeps the mid and scales the side (half the left-right difference) by width: 1 leaves the clip
// as it is, 0 makes both channels the mid, 0.6 keeps 60% of the difference.
Clip narrow(const Clip &in, double width)
{
    Clip out = in;
    for (size_t i = 0; i < in.frames(); i++) {
        double mid = (in.left[i] + in.right[i]) / 2, side = (in.left[i] - in.right[i]) / 2 * width;
        out.left[i] = (float)(mid + side);
        out.right[i] = (float)(mid - side);
    }
    return out;
}

// Writes headerless 16-bit little-endian PCM, left then right, four bytes a frame; samples are
// clamped to [-1, 1] and scaled by 32767, so -1 gives -32767. A failed write or close returns
// false and can leave a partial file.
bool write_clip(const std::string &path, const Clip &c)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) {
        perror(path.c_str());
        return false;
    }
    std::vector<unsigned char> bytes;
    bytes.reserve(c.frames() * 4);
    for (size_t i = 0; i < c.frames(); i++) {
        for (float v : {c.left[i], c.right[i]}) {
            long s = std::lround(std::max(-1.0f, std::min(1.0f, v)) * 32767.0f);
            bytes.push_back((unsigned char)(s & 0xff));
            bytes.push_back((unsigned char)((s >> 8) & 0xff));
        }
    }
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

// Tones 0.3 s long starting step apart, centred, in a clip step·count + 0.15 s long; for {880,
// 1320} with step 0.08 the clip is 0.31 s, so the second tone, starting at 0.08 s, is cut after
// 0.23 s.
Clip cue(const std::vector<double> &freqs, double step, double decay)
{
    Clip c(step * (double)freqs.size() + 0.15);
    for (size_t i = 0; i < freqs.size(); i++)
        add_tone(c, step * (double)i, 0.3, freqs[i], 0.3, decay, 0.5);
    return c;
}

// Six centred clicks 50 ms apart; the last ends at about 0.295 s, inside the 0.4 s clip.
Clip clatter()
{
    Clip c(0.4);
    for (int i = 0; i < 6; i++)
        add_click(c, i * 0.05, 0.4, 0.5);
    return c;
}

bool write_file(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) {
        perror(path.c_str());
        return false;
    }
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

bool make_earbench(const std::string &dir)
{
    // The cue folder may already exist, so mkdir's result is not checked; a folder that could not
    // be made shows as a failed write_clip. The && chain stops at the first failed write.
    mkdir((dir + "/" CUE_FOLDER).c_str(), 0755);
    bool ok = write_clip(dir + "/" CUE_FILE_OK, cue({880, 1320}, 0.08, 12)) &&
              write_clip(dir + "/" CUE_FILE_NG, cue({220, 185}, 0.12, 6)) &&
              write_clip(dir + "/" CUE_FILE_PERARI, cue({660, 990, 1320}, 0.05, 20)) &&
              write_clip(dir + "/" CUE_FILE_PI, cue({1760}, 0.1, 10)) &&
              write_clip(dir + "/" CUE_FILE_KATAKATA, clatter()) &&
              write_clip(dir + "/" CUE_FILE_COLLISION, cue({98}, 0.1, 15));
    // Each version of a sound: its config label, and the suffix appended to the sound's name; the
    // original's suffix is empty, so its clip is named by the sound alone.
    struct Encoder {
        const char *label, *suffix;
        std::function<Clip(const Clip &)> encode;
    } encoders[] = {
        {"original", "", [](const Clip &c) { return c; }},
        {"lowpass 8k", "_lp8k", [](const Clip &c) { return lowpass(c, 8000); }},
        {"8 bit", "_8bit", [](const Clip &c) { return requantise(c, 8); }},
        {"narrow", "_narrow", [](const Clip &c) { return narrow(c, 0.6); }},
    };
    struct Sound {
        const char *name;
        Clip clip;
    } sounds[] = {{"chord", chord_recording()}, {"castanets", castanet_recording()}};
    // Each section header is followed by its lines: the test name, the criteria 7/8, one
    // label=suffix line per encoder, one line per sound.
    std::string config = SECTION_TESTNAME "\ndemo\n" SECTION_CRITERIA "\n7/8\n" SECTION_ENCODERS "\n";
    for (const Encoder &e : encoders)
        config += std::string(e.label) + "=" + e.suffix + "\n";
    config += SECTION_SOUNDS "\n";
    for (const Sound &s : sounds)
        config += std::string(s.name) + "\n";
    ok = ok && write_file(dir + "/" CONFIG_FILE, config);
    // Two sounds in four versions give eight clips named sound + suffix + extension; once ok is
    // false, the && skips encoding and writing the rest.
    for (const Sound &s : sounds)
        for (const Encoder &e : encoders)
            ok = ok && write_clip(dir + "/" + s.name + e.suffix + CLIP_EXTENSION, e.encode(s.clip));
    return ok;
}

// The cues, then sixteen clips: pieces alternate chord (even s) and castanets (odd s), and
// versions[v] is written under suffixes[v]. Recordings are made anew for each piece, and since
// noise() keeps its state, the two castanet pieces get different click noise.
bool make_pairtrial(const std::string &dir)
{
    bool ok = write_clip(dir + "/" PAIRTRIAL_CUE_OK, cue({880, 1320}, 0.08, 12)) &&
              write_clip(dir + "/" PAIRTRIAL_CUE_NG, cue({220, 185}, 0.12, 6)) &&
              write_clip(dir + "/" PAIRTRIAL_CUE_FINISHED, cue({660, 880, 1100, 1320}, 0.1, 8));
    const char *pieces[] = {PAIRTRIAL_PIECES};
    std::function<Clip(const Clip &)> versions[] = {
        [](const Clip &c) { return c; },
        [](const Clip &c) { return lowpass(c, 11000); },
        [](const Clip &c) { return requantise(c, 10); },
        [](const Clip &c) { return narrow(c, 0.8); },
    };
    const char *suffixes[] = {PAIRTRIAL_VERSIONS};
    for (int s = 0; s < 4; s++) {
        Clip base = (s % 2) ? castanet_recording() : chord_recording();
        for (int v = 0; v < 4; v++)
            ok = ok && write_clip(dir + "/" + pieces[s] + suffixes[v] + PAIRTRIAL_CLIP_EXTENSION, versions[v](base));
    }
    return ok;
}

// Makes the folder and any missing parents.
void make_folder(const std::string &dir)
{
    // Creates each prefix that ends before a slash, so "a/b/c" makes "a" and "a/b" before "a/b/c";
    // the search starts at index 1 so a leading slash yields no empty path. Errors, such as a
    // folder that exists, are ignored.
    for (size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1))
        mkdir(dir.substr(0, slash).c_str(), 0755);
    mkdir(dir.c_str(), 0755);
}

} // namespace

int main(int argc, char **argv)
{
    const char *usage = "usage: make_demo earbench|pairtrial FOLDER\n"
                        "Makes FOLDER (and missing parents) a demo folder for the tester or the trainer.\n";
    // Exit codes: 0 for help or success, 2 for a wrong command line, 1 when any file could not be
    // written.
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        fputs(usage, stdout);
        return 0;
    }
    if (argc != 3 || (std::string(argv[1]) != "earbench" && std::string(argv[1]) != "pairtrial")) {
        fputs("make_demo: give earbench or pairtrial and a FOLDER (see --help)\n", stderr);
        return 2;
    }
    std::string dir = argv[2];
    // make_folder reports nothing; a folder that could not be made shows up as a failed write
    // below.
    make_folder(dir);
    bool ok = std::string(argv[1]) == "earbench" ? make_earbench(dir) : make_pairtrial(dir);
    return ok ? 0 : 1;
}
