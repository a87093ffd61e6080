// The text screen: a grid of character cells with a cursor, drawn by the backend.
#include "screen.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "host.h"

namespace {

std::mutex screen_lock;  // the main thread writes while a backend or the exit path reads
char cells[SCREEN_ROWS][SCREEN_COLS];
int cursor_x, cursor_y;
bool cells_ready;

void ensure_ready()
{
    if (!cells_ready) {
        memset(cells, ' ', sizeof cells);
        cells_ready = true;
    }
}

// Moving onto a row by a line feed or by wrapping clears it first.
void next_row()
{
    cursor_x = 0;
    cursor_y = (cursor_y + 1) % SCREEN_ROWS;
    memset(cells[cursor_y], ' ', SCREEN_COLS);
}

void put_char(char c)
{
    switch (c) {
    case '\n':
        next_row();
        break;
    case '\r':
        cursor_x = 0;
        break;
    case '\t':
        // Five blanks without wrapping: the cursor stops at the last column.
        for (int i = 0; i < 5 && cursor_x + i < SCREEN_COLS; i++)
            cells[cursor_y][cursor_x + i] = ' ';
        cursor_x = cursor_x + 5 < SCREEN_COLS ? cursor_x + 5 : SCREEN_COLS - 1;
        break;
    default:
        cells[cursor_y][cursor_x] = c;
        if (++cursor_x >= SCREEN_COLS)
            next_row();
    }
}

} // namespace

extern "C" void pspDebugScreenInit(void)
{
    std::lock_guard<std::mutex> hold(screen_lock);
    memset(cells, ' ', sizeof cells);
    cells_ready = true;
    cursor_x = cursor_y = 0;
}

extern "C" void pspDebugScreenSetXY(int x, int y)
{
    std::lock_guard<std::mutex> hold(screen_lock);
    if (x >= 0 && x < SCREEN_COLS)
        cursor_x = x;
    if (y >= 0 && y < SCREEN_ROWS)
        cursor_y = y;
}

extern "C" int pspDebugScreenPrintf(const char *format, ...)
{
    char text[2048];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0)
        return n;
    if (n > (int)sizeof text - 1)
        n = (int)sizeof text - 1;
    std::lock_guard<std::mutex> hold(screen_lock);
    ensure_ready();
    for (int i = 0; i < n; i++)
        put_char(text[i]);
    return n;
}

void screen_snapshot(char out[SCREEN_ROWS][SCREEN_COLS])
{
    std::lock_guard<std::mutex> hold(screen_lock);
    ensure_ready();
    memcpy(out, cells, sizeof cells);
}

bool screen_write_file(const char *path)
{
    char snap[SCREEN_ROWS][SCREEN_COLS];
    screen_snapshot(snap);
    FILE *f = fopen(path, "wb");
    if (!f)
        return false;
    bool ok = true;
    for (int y = 0; y < SCREEN_ROWS; y++) {
        ok = ok && fwrite(snap[y], 1, SCREEN_COLS, f) == SCREEN_COLS;
        ok = ok && fputc('\n', f) != EOF;
    }
    return fclose(f) == 0 && ok;
}
