// What the pairtrial end-to-end tests share: a folder of clips that tell by their content which one
// plays, button scripts, and the audio frame at which a switch is heard.
#pragma once
#include <string>
#include <vector>

#include "harness.h"

enum { BANK_FILES = 20 };

// The file registered in each of the twenty bank slots (slots 1 and 3 both name "ng.raw").
extern const char *const slot_file[BANK_FILES];

// The left-channel value of every frame of a slot's clip; slots 1 and 3 share one.
int clip_id(int slot);

// Writes every clip file of the bank into the folder, frames long, except the names in missing.
void write_bank(const TempFolder &folder, int frames = 44100, const std::vector<std::string> &missing = {});

// A script line pressing a button in one pass and releasing everything in the next.
std::string press(int frame, const std::string &buttons);

// The first audio frame that a switch made in pass n is heard at.
int heard_from(int pass);

// A headless run of pairtrial on the folder.
RunResult run_pairtrial(const TempFolder &folder, const std::string &buttons, long frames = -1);

// A screen row as the text screen holds it: the text padded with blanks to 68 characters.
std::string row_text(const std::string &text);

// "left/right" of an audio frame, for readable failures: "105/0" is frame 0 of slot 5's clip.
std::string heard(const RunResult &r, int frame);
std::string clip_frame(int slot, int frame);
