// The keys of the interactive backends as the controller sees them, and the question before quitting.
//
// The programs take a button when its bit is set and was clear in the pass before, and the tester
// takes one new button a pass. So a key press reaches them as its own pass: the button set where
// it was clear, and no other button new in that pass or the next. Presses wait their turn in the
// order they came, however fast; a tap shorter than a pass is still held for one; a key still held
// stays held; a press of a button that is held already (a desktop's key repeat, or the same button
// on the gamepad) clears it for a pass first.
#include <deque>

#include "host.h"

namespace {

enum { MAX_EVENTS = 512, TAP_PASSES = 6 };

enum class Kind { down, repeat, up, tap };
struct Event {
    Kind kind;
    unsigned button;
};

std::deque<Event> events;
unsigned word;          // the word of the last pass
bool pressed_last;      // the last pass set a button that was clear
unsigned tapped;        // the button a terminal's key press holds, 0 for none
int tap_left;           // passes it is still held

bool prompt_shown;

void add(Kind kind, unsigned button)
{
    if (!button)
        return;
    // Releases are kept even when the queue is full, so that no key stays stuck.
    if (events.size() < MAX_EVENTS || (kind == Kind::up && events.size() < 2 * MAX_EVENTS))
        events.push_back({kind, button});
}

bool press_waiting()
{
    return !events.empty() && events.front().kind != Kind::up;
}

} // namespace

const char quit_prompt_text[] = "Quit? Answers not saved are lost. Escape again to quit, any other key to go on";

void input_down(unsigned button)
{
    add(Kind::down, button);
}

// A repeat that comes while another repeat of the same button still waits adds nothing: repeats
// never pile up behind a pass that stalls.
void input_repeat(unsigned button)
{
    for (const Event &e : events)
        if (e.kind == Kind::repeat && e.button == button)
            return;
    add(Kind::repeat, button);
}

void input_up(unsigned button)
{
    add(Kind::up, button);
}

void input_tap(unsigned button)
{
    add(Kind::tap, button);
}

unsigned input_next_word(void)
{
    if (tapped && (--tap_left <= 0 || press_waiting())) {
        word &= ~tapped;
        tapped = 0;
    }
    bool pressed = false;
    while (!events.empty()) {
        Event e = events.front();
        if (e.kind == Kind::up) {
            word &= ~e.button;
            events.pop_front();
            continue;
        }
        if (pressed_last)
            break;  // the pass after a press sets nothing new, so that it counts as seen
        if (word & e.button) {
            word &= ~e.button;  // released for this pass, pressed in the next
            break;
        }
        word |= e.button;
        pressed = true;
        events.pop_front();
        if (e.kind == Kind::tap) {
            tapped = e.button;
            tap_left = TAP_PASSES;
        }
        break;
    }
    pressed_last = pressed;
    return word;
}

bool quit_prompt_key(bool quit_key)
{
    if (!quit_key) {
        bool taken = prompt_shown;
        prompt_shown = false;
        return taken;
    }
    if (prompt_shown)
        host_request_exit();
    prompt_shown = true;
    return true;
}

bool quit_prompt_shown(void)
{
    return prompt_shown;
}
