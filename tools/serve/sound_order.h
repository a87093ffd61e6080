// --shuffle-sounds: each listener's own order of the test's sounds, the same whenever they come
// back, given to the page as a config.txt with its sound lines reordered. Only config.txt
// differs between listeners; the clips, and so their digest, stay the same for all.
#pragma once
#include <string>
#include <vector>

namespace serve {

// A listener id as the page keeps it: 1 to 64 of [A-Za-z0-9_-].
bool valid_listener_id(const std::string &id);

// A permutation of 0..COUNT-1 drawn from the SHA-256 of the listener id and the test's name.
std::vector<size_t> sound_order(const std::string &listener, const std::string &test, size_t count);

// CONFIG's text with the lines of its sounds section (which hold SOUNDS, in that order) put in
// ORDER: line i of the section becomes the sound ORDER[i]. Each line keeps its place's line end,
// so the text keeps its size. False when the section does not hold exactly SOUNDS.
bool reorder_sounds(const std::string &config, const std::vector<std::string> &sounds,
                    const std::vector<size_t> &order, std::string &reordered);

} // namespace serve
