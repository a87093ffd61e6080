// The headless backend: no display, no input but the button script, no sound device, virtual time.
#include "backend.h"

namespace {

bool usable() { return true; }
bool open() { return true; }
void draw() {}
void read_input() {}
unsigned buttons() { return 0; }
bool audio_start() { return false; }
void close() {}

bool no_screenshot(const char *)
{
    return false;
}

} // namespace

const Backend backend_headless = {"headless", true, usable, open, draw, read_input, buttons, audio_start, no_screenshot, close};
