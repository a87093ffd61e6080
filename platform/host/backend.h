// A backend serves the display, the input and the sound device. One is chosen at start-up. Every
// backend fills every entry, with one that does nothing where it has nothing to do.
#pragma once

struct Backend {
    const char *name;
    bool virtual_time;                 // headless: time is counted in passes, not read from a clock
    bool (*usable)(void);              // may the default choice take this backend here
    bool (*open)(void);                // set up display, input and sound device; false when impossible
    void (*draw)(void);                // show the screen of the pass just ended
    void (*read_input)(void);          // take the keys that came since the last read: the next pass's buttons
    unsigned (*buttons)(void);         // the button word of the real input now
    bool (*audio_start)(void);         // start the sound device pulling audio_mix_pull; false when there is none
    bool (*screenshot)(const char *path);  // the handheld screen as a PNG file; false when not written
    void (*close)(void);               // give back the terminal, window and device; called once at the end
};

extern const Backend backend_headless;
extern const Backend backend_sdl;
extern const Backend backend_term;
extern const Backend backend_web;
extern const Backend backend_web_virtual;

// The backends in the order the default choice tries them.
extern const Backend *const host_backends[];
const Backend *backend_by_name(const char *name);
