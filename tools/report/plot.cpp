#include "plot.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include "output_file.h"

namespace report {

namespace {

const double WIDTH = 820, HEIGHT = 520;
const double LEFT = 250, RIGHT = 30, TOP = 60, BOTTOM = 80;

const char *const ANCHORS[] = {"very annoying", "annoying", "slightly annoying", "perceptible but not annoying",
                               "imperceptible"};

bool ends_with(const std::string &s, const std::string &end)
{
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

double y_of(double grade)
{
    grade = std::min(5.0, std::max(1.0, grade));
    return TOP + (5.0 - grade) / 4.0 * (HEIGHT - TOP - BOTTOM);
}

void text_at(cairo_t *cr, const std::string &s, double x, double y, double align)  // align 0 left .. 1 right
{
    cairo_text_extents_t ext;
    cairo_text_extents(cr, s.c_str(), &ext);
    cairo_move_to(cr, x - align * ext.x_advance, y);
    cairo_show_text(cr, s.c_str());
}

std::string fixed(double v, int decimals)
{
    char s[32];
    snprintf(s, sizeof s, "%.*f", decimals, v);
    return s;
}

void draw(const Analysis &a, cairo_t *cr)
{
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);

    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_font_size(cr, 16);
    std::string title = "Mean grade per encoder with its 95 % interval (" + std::to_string(a.kept) +
                        (a.kept == 1 ? " log)" : " logs)");
    text_at(cr, title, WIDTH / 2, 32, 0.5);

    // The scale: a line per whole grade, with its anchor.
    cairo_set_font_size(cr, 13);
    cairo_set_line_width(cr, 1);
    for (int g = 1; g <= 5; g++) {
        double y = y_of(g);
        cairo_set_source_rgb(cr, 0.82, 0.82, 0.82);
        cairo_move_to(cr, LEFT, y);
        cairo_line_to(cr, WIDTH - RIGHT, y);
        cairo_stroke(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        text_at(cr, std::to_string(g) + ".0  " + ANCHORS[g - 1], LEFT - 10, y + 4.5, 1);
    }
    cairo_move_to(cr, LEFT, y_of(5));
    cairo_line_to(cr, LEFT, y_of(1));
    cairo_stroke(cr);

    const size_t m = a.encoders.size();
    const double step = (WIDTH - RIGHT - LEFT) / (double)std::max<size_t>(m, 1);
    for (size_t i = 0; i < m; i++) {
        const Pooled &p = a.encoders[i];
        double x = LEFT + (i + 0.5) * step;
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_set_font_size(cr, 13);
        text_at(cr, p.name, x, HEIGHT - BOTTOM + 22, 0.5);
        cairo_set_font_size(cr, 11);
        text_at(cr, "n = " + std::to_string(p.grade.n), x, HEIGHT - BOTTOM + 40, 0.5);
        if (p.grade.n == 0)
            continue;
        cairo_set_source_rgb(cr, 0.1, 0.25, 0.65);
        cairo_set_line_width(cr, 2);
        if (p.grade.has_interval) {
            double lo = y_of(p.grade.low), hi = y_of(p.grade.high);
            cairo_move_to(cr, x, lo);
            cairo_line_to(cr, x, hi);
            cairo_move_to(cr, x - 8, lo);
            cairo_line_to(cr, x + 8, lo);
            cairo_move_to(cr, x - 8, hi);
            cairo_line_to(cr, x + 8, hi);
            cairo_stroke(cr);
        }
        double y = y_of(p.grade.mean);
        cairo_arc(cr, x, y, 5, 0, 6.283185307179586);
        cairo_fill(cr);
        cairo_set_font_size(cr, 12);
        text_at(cr, fixed(p.grade.mean, 2), x + 12, y + 4, 0);
    }
}

} // namespace

bool plot_format_known(const std::string &path)
{
    return path == "-" || ends_with(path, ".svg") || ends_with(path, ".png");
}

namespace {

cairo_status_t append(void *bytes, const unsigned char *data, unsigned int length)
{
    static_cast<std::string *>(bytes)->append(reinterpret_cast<const char *>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

} // namespace

bool write_plot(const Analysis &a, const std::string &path, std::string &error)
{
    const bool svg = ends_with(path, ".svg");
    std::string bytes;
    cairo_surface_t *surface = svg ? cairo_svg_surface_create_for_stream(append, &bytes, WIDTH, HEIGHT)
                                   : cairo_image_surface_create(CAIRO_FORMAT_RGB24, (int)WIDTH, (int)HEIGHT);
    cairo_t *cr = cairo_create(surface);
    draw(a, cr);
    cairo_status_t status = cairo_status(cr);
    cairo_destroy(cr);
    if (status == CAIRO_STATUS_SUCCESS && !svg)
        status = cairo_surface_write_to_png_stream(surface, append, &bytes);
    cairo_surface_finish(surface);
    if (status == CAIRO_STATUS_SUCCESS)
        status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    // The font caches live for the process otherwise; freed here so that leak checks stay quiet.
    cairo_debug_reset_static_data();
    FcFini();
    if (status != CAIRO_STATUS_SUCCESS) {
        error = cairo_status_to_string(status);
        return false;
    }
    if (!write_output_file(path.c_str(), bytes.data(), bytes.size())) {
        error = strerror(errno);
        return false;
    }
    return true;
}

} // namespace report
