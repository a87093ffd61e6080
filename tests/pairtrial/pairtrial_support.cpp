/*
 * Helpers for the pairtrial end-to-end tests. write_bank fills a folder with every slot's clip,
 * each tagged with its clip_id, press builds button-script lines, and run_pairtrial runs the
 * program headless on the folder. heard and clip_frame render frames as "left/right", so an
 * expected frame and a heard frame compare as strings.
 */
#include "pairtrial_support.h"

const char *const slot_file[BANK_FILES] = {
    "ok.raw",
    "ng.raw",
    "finished.raw",
    "ng.raw",
    "10xh_.32b.wav.raw",
    "10xh_v23.32b.wav.raw",
    "10xh_cbrn192k.32b.wav.raw",
    "10xh_go192k.32b.wav.raw",
    "11ff_.32b.wav.raw",
    "11ff_v23.32b.wav.raw",
    "11ff_cbrn192k.32b.wav.raw",
    "11ff_go192k.32b.wav.raw",
    "12at_.32b.wav.raw",
    "12at_v23.32b.wav.raw",
    "12at_cbrn192k.32b.wav.raw",
    "12at_go192k.32b.wav.raw",
    "13by_.32b.wav.raw",
    "13by_v23.32b.wav.raw",
    "13by_cbrn192k.32b.wav.raw",
    "13by_go192k.32b.wav.raw",
};

int clip_id(int slot)
{
    // Slot 3 shares slot 1's file, so it takes slot 1's id: slot 3 gives 101, slot 7 gives 107.
    return 100 + (slot == 3 ? 1 : slot);
}

void write_bank(const TempFolder &folder, int frames, const std::vector<std::string> &missing)
{
    for (int slot = 0; slot < BANK_FILES; slot++) {
        bool skip = false;
        for (const std::string &m : missing)
            skip = skip || m == slot_file[slot];
        // Slot 3 is skipped because slot 1 already writes the shared file; any name listed in
        // missing is left out too.
        if (!skip && slot != 3)
            folder.write_clip(slot_file[slot], clip_id(slot), frames);
    }
}

std::string press(int frame, const std::string &buttons)
{
    // press(30, "square") gives "30 square\n31 -\n".
    return std::to_string(frame) + " " + buttons + "\n" + std::to_string(frame + 1) + " -\n";
}

int heard_from(int pass)
{
    // Integer division picks the block after the last one due by the pass. For pass 30: 30 * 1470
    // = 44100, / 2048 = 21, + 1 = 22, * 1024 = 22528.
    return (pass * 1470 / 2048 + 1) * 1024;
}

RunResult run_pairtrial(const TempFolder &folder, const std::string &buttons, long frames)
{
    Run run;
    run.program = "pairtrial";
    run.folder = folder.path();
    run.buttons = buttons;
    run.frames = frames;
    return run_program(run);
}

std::string row_text(const std::string &text)
{
    std::string row = text;
    // Longer text is cut to 68 characters; shorter text is padded with blanks.
    row.resize(68, ' ');
    return row;
}

std::string heard(const RunResult &r, int frame)
{
    return std::to_string(r.left(frame)) + "/" + std::to_string(r.right(frame));
}

std::string clip_frame(int slot, int frame)
{
    return std::to_string(clip_id(slot)) + "/" + std::to_string(frame);
}
