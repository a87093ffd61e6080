// The sdl backend: not built yet; the default choice passes it by.
#include "backend.h"

namespace {

bool usable() { return false; }
bool open() { return false; }
void frame(long) {}
unsigned buttons() { return 0; }
bool audio_start() { return false; }
void close() {}

} // namespace

const Backend backend_sdl = {"sdl", false, usable, open, frame, buttons, audio_start, close};
