// The keys of the interactive backends, in one table: each handheld button, the key that presses
// it, the gamepad button at its place, its symbol and its name. The window, the terminal, the page,
// the legends and --help all take their keys from here.
#pragma once

// A program's legend and steps name a key by its label between KEY_MARK and KEY_MARK_END (KEY_UP,
// ...), so that the page can mark each key it names; the window and the terminal show the label
// alone. Bytes that no text of the programs uses otherwise.
#define KEY_MARK "\x0e"
#define KEY_MARK_END "\x0f"
#define KEY_NAMED(label) KEY_MARK label KEY_MARK_END
#define KEY_A KEY_NAMED("A")
#define KEY_B KEY_NAMED("B")
#define KEY_X KEY_NAMED("X")
#define KEY_Y KEY_NAMED("Y")
#define KEY_L KEY_NAMED("L")
#define KEY_R KEY_NAMED("R")
#define KEY_ENTER KEY_NAMED("Enter")
#define KEY_BACKSPACE KEY_NAMED("Backspace")
#define KEY_UP KEY_NAMED("Up")
#define KEY_DOWN KEY_NAMED("Down")
#define KEY_LEFT KEY_NAMED("Left")
#define KEY_RIGHT KEY_NAMED("Right")
#define KEY_F1 KEY_NAMED("F1")
#define KEY_ESC KEY_NAMED("Esc")

// Bytes in a legend line that stand for the button symbols, drawn as shapes in a glyph's cell.
enum { SYMBOL_SQUARE = 1, SYMBOL_TRIANGLE = 2, SYMBOL_CROSS = 3, SYMBOL_CIRCLE = 4 };

// What a key does besides pressing a button: the window's F1 pages through its legend, Escape asks
// before quitting.
enum KeyRole { KEY_PRESSES_BUTTON, KEY_TURNS_LEGEND_PAGE, KEY_ASKS_TO_QUIT };

struct HostKey {
    KeyRole role;
    unsigned button;    // PSP_CTRL_*, 0 for a key of the window's own
    const char *key;    // its label as the texts write it: "A", "Enter", "Up", "Esc"
    int pad;            // the gamepad button at the handheld button's place, as its index in the
                        // standard layout of the browsers' Gamepad API; -1 for none
    int symbol;         // SYMBOL_*, 0 for none
    const char *name;   // the handheld's name of the button, or what the key does
};

extern const HostKey host_keys[];
extern const int host_key_count;

const HostKey *key_by_label(const char *label);  // nullptr for a key that is none of them
const HostKey *key_by_pad(int pad);              // nullptr for a pad button that presses none
unsigned key_button(const char *label);          // the button a key presses, 0 for none
// "Square A, Triangle B, ..., R trigger R": each button but the directions with its key.
const char *key_list_text(void);
// A program's text with the key marks taken out, as the window and the terminal show it.
const char *key_marks_removed(const char *text);
