// earbench-prepare: a ready earbench test folder from recordings and real encoders, in four
// stages (run.h): the command line, reading and aligning, the level, writing.
#include <cstdio>
#include <string>
#include <vector>

#include "run.h"

using namespace prepare;

namespace {

// Every sound, each with its own headroom or one for them all; for one for the whole test every
// sound is made twice, first for its peak, so that no more than one sound's clips are held.
void prepare_sounds(const std::vector<FileInfo> &info, const std::vector<Excerpt> &excerpts)
{
    double headroom = settings.headroom;
    if (settings.headroom_mode == Headroom::by_test) {
        float peak = 0;
        for (size_t s = 0; s < settings.originals.size(); s++)
            peak = std::max(peak, build_sound(s, info[s], excerpts[s], false).peak);
        headroom = least_headroom(peak);
    }
    for (size_t s = 0; s < settings.originals.size(); s++) {
        SoundClips sound = build_sound(s, info[s], excerpts[s], true);
        write_sound(s, sound, settings.headroom_mode == Headroom::by_sound ? least_headroom(sound.peak) : headroom);
    }
}

} // namespace

int main(int argc, char **argv)
{
    catch_ending_signals();
    read_command_line(argc, argv);
    Inputs inputs = open_inputs();

    std::string error;
    if (!writer.begin(settings.target, settings.force, error))
        fail(1, error);
    prepare_sounds(inputs.originals, inputs.excerpts);
    progress.done();
    write_test_files();

    SignalsHeld finished;  // from here on the folder is in place: no signal undoes it
    if (!writer.commit(error))
        fail(1, error);
    print_summary();
    printf("%s: ready for earbench: %s, %s%s\n", settings.target.c_str(),
           plural(settings.def.sounds.size(), "sound", "sounds").c_str(),
           plural(settings.candidates.size(), "candidate", "candidates").c_str(),
           settings.match_level ? ", each at its original's loudness" : "");
    print_next(settings.target);
    return 0;
}
