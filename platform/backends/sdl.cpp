// The sdl backend: a window showing the text screen, the keyboard and gamepads as the controller,
// and the sound device, all through SDL2.
#include <SDL.h>
#include <png.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "backend.h"
#include "ctrl.h"
#include "font.h"
#include "host.h"
#include "legend.h"
#include "output_file.h"

namespace {

// The handheld's display; the text grid leaves a strip of four pixels on the right.
enum { WIDTH = 480, HEIGHT = 272, MAX_SCALE = 3 };
static_assert(SCREEN_COLS * GLYPH_WIDTH <= WIDTH && SCREEN_ROWS * GLYPH_HEIGHT <= HEIGHT, "the grid fits");
enum { MAX_PADS = 8 };
const Uint32 INK = 0xffffff, PAPER = 0x000000;
const unsigned DIRECTIONS = PSP_CTRL_UP | PSP_CTRL_DOWN | PSP_CTRL_LEFT | PSP_CTRL_RIGHT;

std::mutex video_lock;  // the main thread draws while close() may come from another thread
SDL_Window *window;
SDL_Renderer *renderer;
SDL_Texture *texture;
SDL_Texture *legend_texture;
SDL_GameController *pads[MAX_PADS];
unsigned pad_held[MAX_PADS];  // the buttons each pad holds, let go when it is unplugged
pthread_t main_thread;
bool closed;

Uint32 pixels[HEIGHT][WIDTH];  // 0x00RRGGBB
Uint32 legend_pixels[LEGEND_HEIGHT][WIDTH];
char shown[SCREEN_ROWS][SCREEN_COLS];
bool shown_valid;
bool redraw = true;  // the window needs drawing again

std::atomic<unsigned> button_word{0};

// What the strip below the handheld screen shows; F1 goes to the next page. The question before
// quitting takes the strip while it is asked, also when the legend is hidden.
enum class Page { keys, steps, hidden };
Page page = Page::keys;
std::string strip_shown;  // the text drawn in the strip now
bool strip_valid;

// The label of the key table (keys.h) for a key of SDL's: its own name but for Enter and Escape.
std::string key_label(SDL_Keycode key)
{
    switch (key) {
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return "Enter";
    case SDLK_ESCAPE: return "Esc";
    default: return SDL_GetKeyName(key);
    }
}

unsigned sdl_key_button(SDL_Keycode key)
{
    return key_button(key_label(key).c_str());
}

// Face buttons by position: SDL names them after the south/east/west/north buttons of its layout,
// and the key table by their index in the browsers' standard layout.
unsigned pad_button(int button)
{
    int index = -1;
    switch (button) {
    case SDL_CONTROLLER_BUTTON_A: index = 0; break;
    case SDL_CONTROLLER_BUTTON_B: index = 1; break;
    case SDL_CONTROLLER_BUTTON_X: index = 2; break;
    case SDL_CONTROLLER_BUTTON_Y: index = 3; break;
    case SDL_CONTROLLER_BUTTON_LEFTSHOULDER: index = 4; break;
    case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER: index = 5; break;
    case SDL_CONTROLLER_BUTTON_BACK: index = 8; break;
    case SDL_CONTROLLER_BUTTON_START: index = 9; break;
    case SDL_CONTROLLER_BUTTON_DPAD_UP: index = 12; break;
    case SDL_CONTROLLER_BUTTON_DPAD_DOWN: index = 13; break;
    case SDL_CONTROLLER_BUTTON_DPAD_LEFT: index = 14; break;
    case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: index = 15; break;
    default: break;
    }
    const HostKey *k = key_by_pad(index);
    return k ? k->button : 0;
}

void pad_added(int device)
{
    if (!SDL_IsGameController(device))
        return;
    SDL_GameController *pad = SDL_GameControllerOpen(device);
    if (!pad)
        return;
    for (SDL_GameController *&slot : pads) {
        if (slot == pad)
            return;  // already open: SDL reports the pads present at start as added too
        if (!slot) {
            slot = pad;
            return;
        }
    }
    SDL_GameControllerClose(pad);
}

int pad_slot(SDL_JoystickID id)
{
    for (int i = 0; i < MAX_PADS; i++)
        if (pads[i] && SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(pads[i])) == id)
            return i;
    return -1;
}

void pad_removed(SDL_JoystickID id)
{
    int i = pad_slot(id);
    if (i < 0)
        return;
    SDL_GameControllerClose(pads[i]);
    pads[i] = nullptr;
    input_up(pad_held[i]);
    pad_held[i] = 0;
}

void pad_event(SDL_JoystickID id, int button, bool down)
{
    int i = pad_slot(id);
    unsigned bit = pad_button(button);
    if (i < 0 || !bit)
        return;
    if (down) {
        if (quit_prompt_key(false))
            return;
        pad_held[i] |= bit;
        input_down(bit);
    } else if (pad_held[i] & bit) {
        pad_held[i] &= ~bit;
        input_up(bit);
    }
}

// The button symbols in the handheld's colours, in a glyph's cell.
void draw_symbol(Uint32 *cell[GLYPH_HEIGHT], int symbol)
{
    const Uint32 colour[] = {0, 0xff80c0, 0x40e0a0, 0x80a0ff, 0xff6060};
    for (int y = 0; y < 7; y++) {
        for (int x = 0; x < 7; x++) {
            int dx = x - 3, dy = y - 3;
            bool on = false;
            switch (symbol) {
            case SYMBOL_SQUARE: on = x == 0 || x == 6 || y == 0 || y == 6; break;
            case SYMBOL_TRIANGLE: on = y == 6 || (y >= 0 && (x == 3 - y / 2 || x == 3 + y / 2)); break;
            case SYMBOL_CROSS: on = x == y || x == 6 - y; break;
            case SYMBOL_CIRCLE: on = dx * dx + dy * dy >= 6 && dx * dx + dy * dy <= 11; break;
            }
            if (on)
                cell[y][x] = colour[symbol];
        }
    }
}

// The text of the strip, line by line, in the ink given; the button symbols in their colours.
void draw_strip(const std::vector<std::string> &lines, Uint32 ink)
{
    for (auto &row : legend_pixels)
        for (Uint32 &p : row)
            p = 0x202020;
    for (int line = 0; line < (int)lines.size() && line < LEGEND_LINES; line++) {
        int top = 4 + line * LEGEND_LINE_HEIGHT;
        for (int i = 0; i < (int)lines[line].size() && (i + 1) * GLYPH_WIDTH <= WIDTH; i++) {
            unsigned char c = (unsigned char)lines[line][i];
            Uint32 *cell[GLYPH_HEIGHT];
            for (int y = 0; y < GLYPH_HEIGHT; y++)
                cell[y] = &legend_pixels[top + y][i * GLYPH_WIDTH];
            if (c >= SYMBOL_SQUARE && c <= SYMBOL_CIRCLE) {
                draw_symbol(cell, c);
                continue;
            }
            for (int y = 0; y < GLYPH_HEIGHT; y++)
                for (int x = 0; x < GLYPH_WIDTH; x++)
                    if (font_pixel(c, x, y))
                        cell[y][x] = ink;
        }
    }
}

bool strip_in_view()
{
    return legend_texture && (page != Page::hidden || quit_prompt_shown());
}

// Brings the strip and the window's layout up to the page and the question; true when they changed.
bool update_strip()
{
    std::string text;
    if (quit_prompt_shown())
        text = quit_prompt_text;
    else if (page == Page::keys)
        text = legend_keys();
    else if (page == Page::steps)
        text = legend_steps();
    if (strip_valid && text == strip_shown)
        return false;
    strip_valid = true;
    strip_shown = text;
    if (quit_prompt_shown()) {
        std::vector<std::string> lines = quit_prompt_lines(LEGEND_COLUMNS);
        lines.insert(lines.begin(), "");
        draw_strip(lines, 0xffd040);
    } else {
        draw_strip(legend_split(text.c_str(), LEGEND_COLUMNS), 0xc0c0c0);
    }
    if (legend_texture)
        SDL_UpdateTexture(legend_texture, nullptr, legend_pixels, sizeof legend_pixels[0]);
    SDL_RenderSetLogicalSize(renderer, WIDTH, HEIGHT + (strip_in_view() ? LEGEND_HEIGHT : 0));
    return true;
}

void next_page()
{
    if (page == Page::keys)
        page = *legend_steps() ? Page::steps : Page::hidden;
    else if (page == Page::steps)
        page = Page::hidden;
    else
        page = Page::keys;
}

void key_down(const SDL_KeyboardEvent &key)
{
    if (key.repeat) {
        // A held direction repeats as the desktop repeats it; other keys never do.
        unsigned bit = sdl_key_button(key.keysym.sym) & DIRECTIONS;
        if (bit && !quit_prompt_shown())
            input_repeat(bit);
        return;
    }
    if (key.keysym.sym == SDLK_ESCAPE) {
        quit_prompt_key(true);
        return;
    }
    if (quit_prompt_key(false))
        return;  // the answer to the question, no button
    if (key.keysym.sym == SDLK_F1)
        next_page();
    input_down(sdl_key_button(key.keysym.sym));
}

// Takes the events since the last read, in order; notes when the window needs drawing again.
void pump_events()
{
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        switch (e.type) {
        case SDL_QUIT:
            quit_prompt_key(true);
            break;
        case SDL_KEYDOWN:
            key_down(e.key);
            break;
        case SDL_KEYUP:
            input_up(sdl_key_button(e.key.keysym.sym));
            break;
        case SDL_CONTROLLERBUTTONDOWN:
        case SDL_CONTROLLERBUTTONUP:
            pad_event(e.cbutton.which, e.cbutton.button, e.type == SDL_CONTROLLERBUTTONDOWN);
            break;
        case SDL_CONTROLLERDEVICEADDED:
            pad_added(e.cdevice.which);
            break;
        case SDL_CONTROLLERDEVICEREMOVED:
            pad_removed(e.cdevice.which);
            break;
        case SDL_WINDOWEVENT:
            redraw = true;
            break;
        default:
            break;
        }
    }
    button_word.store(input_next_word());
}

void draw_cell(int col, int row, unsigned char c)
{
    for (int y = 0; y < GLYPH_HEIGHT; y++) {
        unsigned char bits = font_row(c, y);
        Uint32 *out = &pixels[row * GLYPH_HEIGHT + y][col * GLYPH_WIDTH];
        for (int x = 0; x < GLYPH_WIDTH; x++)
            out[x] = (bits >> (GLYPH_WIDTH - 1 - x)) & 1 ? INK : PAPER;
    }
}

// Draws the cells that changed since the last frame; true when any did.
bool update_pixels()
{
    char cells[SCREEN_ROWS][SCREEN_COLS];
    screen_snapshot(cells);
    bool changed = false;
    for (int row = 0; row < SCREEN_ROWS; row++) {
        for (int col = 0; col < SCREEN_COLS; col++) {
            if (shown_valid && cells[row][col] == shown[row][col])
                continue;
            draw_cell(col, row, (unsigned char)cells[row][col]);
            shown[row][col] = cells[row][col];
            changed = true;
        }
    }
    shown_valid = true;
    return changed;
}

// The largest whole scale, up to three, at which the window fits well on the display.
int window_scale()
{
    SDL_Rect bounds;
    if (SDL_GetDisplayUsableBounds(0, &bounds) != 0)
        return 2;
    int scale = MAX_SCALE;
    while (scale > 1 && (WIDTH * scale > bounds.w * 9 / 10 || (HEIGHT + LEGEND_HEIGHT) * scale > bounds.h * 9 / 10))
        scale--;
    return scale;
}

void complain(const char *what)
{
    fprintf(stderr, "%s: %s: %s\n", host_options.program.c_str(), what, SDL_GetError());
}

bool usable()
{
    const char *x11 = getenv("DISPLAY");
    const char *wayland = getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

bool open()
{
    main_thread = pthread_self();
    thread_raise_main();
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");  // the platform owns SIGINT and SIGTERM
    SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "0");
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        complain("cannot open a window");
        return false;
    }
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0)
        complain("no gamepads");
    int scale = window_scale();
    window = SDL_CreateWindow(host_options.program.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                              WIDTH * scale, (HEIGHT + LEGEND_HEIGHT) * scale, SDL_WINDOW_RESIZABLE);
    if (window)
        renderer = SDL_CreateRenderer(window, -1, 0);
    if (renderer)
        texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING, WIDTH, HEIGHT);
    if (!texture) {
        complain("cannot open a window");
        SDL_Quit();
        window = nullptr;
        renderer = nullptr;
        return false;
    }
    // Keys only, no text: an input method would hold key presses back and hand them on out of order.
    SDL_StopTextInput();
    SDL_SetWindowMinimumSize(window, WIDTH, HEIGHT + LEGEND_HEIGHT);
    legend_texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STATIC, WIDTH, LEGEND_HEIGHT);
    update_strip();
    SDL_RenderSetIntegerScale(renderer, SDL_TRUE);
    return true;
}

void draw()
{
    std::lock_guard<std::mutex> hold(video_lock);
    if (closed)
        return;
    if (update_pixels()) {
        SDL_UpdateTexture(texture, nullptr, pixels, sizeof pixels[0]);
        redraw = true;
    }
    if (update_strip())
        redraw = true;
    if (!redraw)
        return;
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
    SDL_RenderClear(renderer);
    SDL_Rect screen = {0, 0, WIDTH, HEIGHT}, strip = {0, HEIGHT, WIDTH, LEGEND_HEIGHT};
    SDL_RenderCopy(renderer, texture, nullptr, &screen);
    if (strip_in_view())
        SDL_RenderCopy(renderer, legend_texture, nullptr, &strip);
    SDL_RenderPresent(renderer);
    redraw = false;
}

void read_input()
{
    std::lock_guard<std::mutex> hold(video_lock);
    if (!closed)
        pump_events();
}

unsigned buttons()
{
    return button_word.load();
}

bool audio_start()
{
    return sound_device_open();
}

bool screenshot(const char *path)
{
    std::lock_guard<std::mutex> hold(video_lock);
    update_pixels();
    static unsigned char rgb[HEIGHT][WIDTH][3];
    for (int y = 0; y < HEIGHT; y++)
        for (int x = 0; x < WIDTH; x++)
            for (int c = 0; c < 3; c++)
                rgb[y][x][c] = (unsigned char)(pixels[y][x] >> (16 - 8 * c));
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = WIDTH;
    image.height = HEIGHT;
    image.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    if (!png_image_write_get_memory_size(image, size, 0, rgb, WIDTH * 3, nullptr)) {
        errno = ENOMEM;
        return false;
    }
    std::vector<unsigned char> png(size);
    if (!png_image_write_to_memory(&image, png.data(), &size, 0, rgb, WIDTH * 3, nullptr)) {
        errno = ENOMEM;
        return false;
    }
    return write_output_file(path, png.data(), size);
}

void close()
{
    sound_device_close();
    std::lock_guard<std::mutex> hold(video_lock);
    if (closed)
        return;
    closed = true;
    // The window belongs to the main thread; from any other one the process ends without it.
    if (pthread_equal(pthread_self(), main_thread))
        SDL_Quit();
}

} // namespace

const Backend backend_sdl = {"sdl", false, usable, open, draw, read_input, buttons, audio_start, screenshot, close};
