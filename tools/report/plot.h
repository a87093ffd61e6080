// The chart listening tests are shown with: mean grade per encoder with its 95 % interval on the
// 1.0 to 5.0 scale and its verbal anchors.
#pragma once
#include <string>

#include "analysis.h"

namespace report {

// Writes an SVG or a PNG, by the name's ending (".svg", ".png"); the file appears whole or not at
// all. False with a reason when it cannot be written.
bool write_plot(const Analysis &a, const std::string &path, std::string &error);

// True when the name ends in ".svg" or ".png".
bool plot_format_known(const std::string &path);

} // namespace report
