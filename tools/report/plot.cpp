/*
 * Draws the analysis's chart with cairo as SVG or PNG and writes it through write_output_file.
 * layout_of sizes the picture from the panels and the wrapped note. draw paints the note and
 * places one panel per chart entry in one or two columns. Each panel draws the scale, one column
 * per encoder sorted by mean grade, and Friedman's verdict. For SVG, labels are not drawn by cairo
 * but gathered as text elements and inserted before the closing tag of cairo's output. One grade
 * range is shared by every panel, so their columns line up.
 */
#include "plot.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include "output_file.h"

namespace report {

namespace {

// A panel, in its own coordinates: the title; the whole scale with its anchors on the left, the
// part of it that the grades use drawn large beside it; a column per encoder.
const double NOTE_LINE = 16;              // a line of the picture's note above the panels
// Panel y coordinates: the range in use runs from PLOT_TOP at its highest to PLOT_BOTTOM at its
// lowest, and the labels fill the space below down to PANEL_HEIGHT.
const double PLOT_TOP = 58, PLOT_BOTTOM = 292, PANEL_HEIGHT = 424;
const double STRIP_X = 214, STRIP_WIDTH = 8;   // the whole scale, 1.0 to 5.0
const double AXIS_X = 288;                // the scale of the range used
// COLUMN is one encoder's width; RIGHT is the margin after the last column.
const double COLUMN = 104, RIGHT = 18;
const char *const FONT = "DejaVu Sans";

// Labels for 1.0 to 5.0 in that order; draw_scales indexes them by the whole grade less one.
const char *const ANCHORS[] = {"very annoying", "annoying", "slightly annoying", "perceptible but not annoying",
                               "imperceptible"};

struct Colour {
    double r, g, b;
};
const Colour BLACK = {0, 0, 0}, GREY = {0.45, 0.45, 0.45}, LIGHT = {0.86, 0.86, 0.86}, BLUE = {0.1, 0.25, 0.65},
             HEARD = {0.7, 0.1, 0.05};

bool ends_with(const std::string &s, const std::string &end)
{
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

std::string xml_escaped(const std::string &s)
{
    std::string out;
    for (char c : s)
        out += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : c == '"' ? "&quot;" : std::string(1, c);
    return out;
}

// Cairo's SVG surface turns text into glyph outlines; for SVG the labels are written as text
// elements of their own instead, in the same coordinates, so that they can be searched and edited.
struct Canvas {
    cairo_t *cr;
    bool svg;
    std::string texts;
};

void font(Canvas &c, double size, bool bold)
{
    cairo_select_font_face(c.cr, FONT, CAIRO_FONT_SLANT_NORMAL, bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(c.cr, size);
}

// Even in SVG mode the width comes from cairo's font metrics, so fitting and wrapping use the same
// measure for both formats.
double text_width(Canvas &c, const std::string &s, double size, bool bold)
{
    font(c, size, bold);
    cairo_text_extents_t ext;
    cairo_text_extents(c.cr, s.c_str(), &ext);
    return ext.x_advance;
}

// The text, shortened with an ellipsis to fit `width`.
std::string fitted(Canvas &c, std::string s, double width, double size, bool bold)
{
    if (text_width(c, s, size, bold) <= width)
        return s;
    // Drops characters from the end until the rest plus the ellipsis fits or nothing is left; a
    // very narrow width gives the ellipsis alone.
    while (!s.empty() && text_width(c, s + "\xe2\x80\xa6", size, bold) > width) {
        s.pop_back();
        // UTF-8 continuation bytes look like 10xxxxxx. Popping them and then a lead byte of
        // 11xxxxxx never leaves a partial sequence at the end.
        while (!s.empty() && ((unsigned char)s.back() >> 6) == 2)  // a whole character
            s.pop_back();
        if (!s.empty() && (unsigned char)s.back() >= 0xc0)
            s.pop_back();
    }
    return s + "\xe2\x80\xa6";
}

// `align` 0 puts the text's start at x, 0.5 its middle, 1 its end; y is the baseline.
void text(Canvas &c, const std::string &s, double x, double y, double size, double align, bool bold = false,
          Colour colour = BLACK)
{
    // SVG text is recorded, not drawn: alignment becomes text-anchor and the colour becomes hex,
    // so GREY's 0.45 rounds to 115, written as 737373.
    if (c.svg) {
        // Only the fixed attributes go through this buffer; the label is escaped and appended
        // after it.
        char head[320];
        snprintf(head, sizeof head,
                 "<text x=\"%.2f\" y=\"%.2f\" font-family=\"%s\" font-size=\"%g\"%s%s fill=\"#%02x%02x%02x\" "
                 "xml:space=\"preserve\">",
                 x, y, FONT, size, bold ? " font-weight=\"bold\"" : "",
                 align == 0 ? "" : align == 1 ? " text-anchor=\"end\"" : " text-anchor=\"middle\"",
                 (int)std::lround(colour.r * 255), (int)std::lround(colour.g * 255), (int)std::lround(colour.b * 255));
        c.texts += head + xml_escaped(s) + "</text>\n";
        return;
    }
    double width = text_width(c, s, size, bold);
    cairo_set_source_rgb(c.cr, colour.r, colour.g, colour.b);
    // Cairo has no text alignment, so the start moves left by align times the width: with align
    // 0.5 and a width of 40, the text starts 20 left of x.
    cairo_move_to(c.cr, x - align * width, y);
    cairo_show_text(c.cr, s.c_str());
}

void line(Canvas &c, double x0, double y0, double x1, double y1, double width, Colour colour)
{
    cairo_set_source_rgb(c.cr, colour.r, colour.g, colour.b);
    cairo_set_line_width(c.cr, width);
    cairo_move_to(c.cr, x0, y0);
    cairo_line_to(c.cr, x1, y1);
    cairo_stroke(c.cr);
}

// The part of the scale the grades and their intervals use, in tenths: whole halves around the
// lowest and highest, at least one grade wide, within 1.0 to 5.0.
struct Range {
    // In tenths, like the logs' grades: 10 is 1.0 and 50 is 5.0.
    int low = 10, high = 50;
    int step = 5;  // tenths between ticks

    double y(double grade) const
    {
        // Linear, with low at PLOT_BOTTOM and high at PLOT_TOP: for low 30 and high 50, a grade of
        // 4.0 lands halfway, at 292 - 117 = 175.
        return PLOT_BOTTOM - (grade * 10 - low) / (high - low) * (PLOT_BOTTOM - PLOT_TOP);
    }
};

Range range_of(const Analysis &a)
{
    // Starts inverted, so a chart with no grades and no intervals leaves lowest above highest, and
    // the whole scale is used.
    int lowest = 50, highest = 10;
    for (size_t i = 0; i < a.logs.size(); i++)
        if (!a.screened[i])
            for (const EncoderResult &e : a.logs[i].encoders) {
                lowest = std::min(lowest, e.grade);
                highest = std::max(highest, e.grade);
            }
    for (const SoundSummary &s : a.chart)
        for (const Pooled &p : s.encoders)
            if (p.grade.has_interval) {  // clipped to the scale
                // Interval ends are rounded outward to tenths and clipped to 1.0 to 5.0, which is
                // where draw_encoder clips them too.
                lowest = std::min(lowest, std::max(10, (int)std::floor(p.grade.low * 10)));
                highest = std::max(highest, std::min(50, (int)std::ceil(p.grade.high * 10)));
            }
    Range r;
    if (lowest > highest)
        return r;
    // Rounded out to halves: 32 and 47 give 30 and 50, twenty tenths, so a tick every 2. A span
    // under a whole grade is widened downward first and upward only where 1.0 stops it: 41 to 44
    // gives 40 to 45, then 35 to 45 with a tick every tenth; 10 to 15 becomes 10 to 20.
    r.low = lowest / 5 * 5;
    r.high = (highest + 4) / 5 * 5;
    if (r.high - r.low < 10)
        r.low = std::max(10, r.high - 10);
    if (r.high - r.low < 10)
        r.high = r.low + 10;
    r.step = r.high - r.low <= 10 ? 1 : r.high - r.low <= 20 ? 2 : 5;
    return r;
}

std::string tenths_text(int tenths)
{
    // Tenths as one decimal, so 35 gives "3.5"; it is called here with values from 10 to 50.
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

double panel_width(const SoundSummary &s)
{
    // At least two columns wide, whatever the number of encoders: 3 encoders give 288 + 312 + 18 =
    // 618.
    return AXIS_X + std::max<size_t>(s.encoders.size(), 2) * COLUMN + RIGHT;
}

// The whole scale as a strip with the anchors, the range used marked on it and led to the axis.
void draw_scales(Canvas &c, const Range &r, double width)
{
    // The strip always maps 1.0 to 5.0 onto the same height, while r.y maps only the range in use.
    auto strip_y = [](double grade) { return PLOT_BOTTOM - (grade - 1) / 4 * (PLOT_BOTTOM - PLOT_TOP); };
    cairo_set_source_rgb(c.cr, 0.93, 0.93, 0.93);
    cairo_rectangle(c.cr, STRIP_X, PLOT_TOP, STRIP_WIDTH, PLOT_BOTTOM - PLOT_TOP);
    cairo_fill(c.cr);
    cairo_set_source_rgb(c.cr, 0.55, 0.65, 0.85);
    cairo_rectangle(c.cr, STRIP_X, strip_y(r.high / 10.0), STRIP_WIDTH, strip_y(r.low / 10.0) - strip_y(r.high / 10.0));
    cairo_fill(c.cr);
    for (int g = 1; g <= 5; g++) {
        line(c, STRIP_X - 4, strip_y(g), STRIP_X, strip_y(g), 1, GREY);
        text(c, std::to_string(g) + ".0 " + ANCHORS[g - 1], STRIP_X - 7, strip_y(g) + 4, 11, 1, false, GREY);
    }
    // Two lines lead from the marked part of the strip to the top and bottom of the axis, showing
    // which part is drawn large.
    const double lead_end = AXIS_X - 34;
    line(c, STRIP_X + STRIP_WIDTH, strip_y(r.high / 10.0), lead_end, PLOT_TOP, 0.8, GREY);
    line(c, STRIP_X + STRIP_WIDTH, strip_y(r.low / 10.0), lead_end, PLOT_BOTTOM, 0.8, GREY);

    for (int t = r.low; t <= r.high; t += r.step) {
        double y = r.y(t / 10.0);
        // Whole grades get a heavier line than the ticks between them.
        line(c, AXIS_X, y, width - RIGHT, y, t % 10 == 0 ? 1.2 : 0.8, LIGHT);
        text(c, tenths_text(t), AXIS_X - 6, y + 4, 11, 1);
    }
    line(c, AXIS_X, PLOT_TOP, AXIS_X, PLOT_BOTTOM, 1, BLACK);
}

// The interval's end at y: a cap, or, where the interval runs on past the end of the scale and is
// clipped there, an arrow pointing on.
void interval_end(Canvas &c, double x, double y, int direction, bool clipped)  // -1 up, +1 down
{
    if (!clipped) {
        line(c, x - 7, y, x + 7, y, 2, BLUE);
        return;
    }
    cairo_set_source_rgb(c.cr, BLUE.r, BLUE.g, BLUE.b);
    // The tip sits at y and the base 9 away against the direction: direction -1 puts the base
    // below the tip, so the arrow points up.
    cairo_move_to(c.cr, x - 6, y - direction * 9);
    cairo_line_to(c.cr, x + 6, y - direction * 9);
    cairo_line_to(c.cr, x, y);
    cairo_close_path(c.cr);
    cairo_fill(c.cr);
}

void draw_encoder(Canvas &c, const Pooled &p, const Range &r, double x)
{
    const double width = COLUMN - 8;
    text(c, fitted(c, p.name, width, 12, true), x, PLOT_BOTTOM + 20, 12, 0.5, true);
    text(c, p.logs == 1 ? "1 log" : std::to_string(p.logs) + " logs", x, PLOT_BOTTOM + 36, 11, 0.5, false, GREY);
    // ABX lines appear only when the encoder has answers; a p below 0.05 is drawn bold in the
    // HEARD colour.
    if (p.total > 0) {
        const bool heard = abx_p_value(p.correct, p.total) < 0.05;
        text(c, "ABX " + std::to_string(p.correct) + "/" + std::to_string(p.total), x, PLOT_BOTTOM + 52, 11, 0.5);
        text(c, "p = " + format_p(abx_p_value(p.correct, p.total)), x, PLOT_BOTTOM + 68, 11, 0.5, heard,
             heard ? HEARD : BLACK);
    } else {
        text(c, "no ABX answers", x, PLOT_BOTTOM + 52, 11, 0.5, false, GREY);
    }
    // An encoder without grades gets its labels but no mark.
    if (p.grade.n == 0)
        return;
    if (p.grade.has_interval) {
        // Ends beyond 1.0 or 5.0 are drawn at the scale's end, with an arrow instead of a cap.
        double top = r.y(std::min(p.grade.high, 5.0)), bottom = r.y(std::max(p.grade.low, 1.0));
        line(c, x, top, x, bottom, 2, BLUE);
        interval_end(c, x, top, -1, p.grade.high > 5.0);
        interval_end(c, x, bottom, 1, p.grade.low < 1.0);
    }
    double y = r.y(p.grade.mean);
    cairo_set_source_rgb(c.cr, BLUE.r, BLUE.g, BLUE.b);
    cairo_arc(c.cr, x, y, 5, 0, 6.283185307179586);
    cairo_fill(c.cr);
    text(c, mean_text(p.grade, 2), x + 10, y + 4, 11, 0, false, BLUE);
}

// Under the panel: what Friedman's test over its logs says, and the pairs that differ.
void draw_verdict(Canvas &c, const SoundSummary &s, double width)
{
    const PanelTest &t = s.friedman;
    const double y = PLOT_BOTTOM + 96, room = width - 32;
    std::string verdict, pairs;
    // Three cases: not tested, tested without a defined statistic, or a p-value. Only a p below
    // 0.05 lists the differing pairs and turns the verdict bold in the HEARD colour.
    if (!t.tested)
        verdict = "Friedman's test: needs 3 or more logs grading the same encoders";
    else if (!t.test.defined)
        verdict = "Friedman's test over " + std::to_string(t.test.blocks) + " logs: every log grades them alike";
    else
        verdict = "Friedman's test over " + std::to_string(t.test.blocks) + " logs: p = " + format_p(t.test.f_p) +
                  (t.test.f_p < 0.05 ? ", the encoders differ" : ", no difference shown");
    if (t.tested && t.test.defined && t.test.f_p < 0.05) {
        for (const std::string &pair : t.differ)
            pairs += (pairs.empty() ? "" : "; ") + pair;
        pairs = pairs.empty() ? "no single pair differs (p < 0.05)" : "differ (p < 0.05): " + pairs;
    }
    const bool differ = t.tested && t.test.defined && t.test.f_p < 0.05;
    text(c, fitted(c, verdict, room, 12, differ), 16, y, 12, 0, differ, differ ? HEARD : BLACK);
    if (!pairs.empty())
        text(c, fitted(c, pairs, room, 11, false), 16, y + 17, 11, 0);
}

// The encoders by mean grade, best first; those without a grade last.
std::vector<Pooled> by_mean_grade(std::vector<Pooled> encoders)
{
    // Graded encoders come first, by falling mean. Ungraded ones compare equal among themselves,
    // so the stable sort keeps the analysis's order for them.
    std::stable_sort(encoders.begin(), encoders.end(), [](const Pooled &a, const Pooled &b) {
        if ((a.grade.n > 0) != (b.grade.n > 0))
            return a.grade.n > 0;
        return a.grade.n > 0 && a.grade.mean > b.grade.mean;
    });
    return encoders;
}

void draw_panel(Canvas &c, const SoundSummary &s, const Range &r)
{
    const double width = panel_width(s);
    // The analysis has escaped the names: they are valid UTF-8 without controls, as fonts and XML need.
    std::string title = s.test + " \xe2\x80\x94 " + (s.all_sounds ? "all sounds" : s.sound);
    std::string logs = s.logs == 1 ? "1 log" : std::to_string(s.logs) + " logs";
    // The log count is placed first, so the title can be fitted into the width that remains.
    text(c, logs, width - RIGHT, 28, 12, 1, false, GREY);
    text(c, fitted(c, title, width - 40 - text_width(c, logs, 12, false), 15, true), 16, 28, 15, 0, true);
    draw_scales(c, r, width);
    if (s.encoders.empty())
        text(c, "no encoders besides the original", (AXIS_X + width) / 2, (PLOT_TOP + PLOT_BOTTOM) / 2, 12, 0.5,
             false, GREY);
    std::vector<Pooled> sorted = by_mean_grade(s.encoders);
    // Column i is centred at AXIS_X + (i + 0.5) * COLUMN, so the first is at 340.
    for (size_t i = 0; i < sorted.size(); i++)
        draw_encoder(c, sorted[i], r, AXIS_X + (i + 0.5) * COLUMN);
    draw_verdict(c, s, width);
}

// Words into lines no wider than width.
std::vector<std::string> wrapped(Canvas &c, const std::string &words, double width, double size)
{
    std::vector<std::string> lines(1);
    for (size_t from = 0; from < words.size();) {
        // Splits on single spaces; a word wider than width still gets a line of its own rather
        // than being cut.
        size_t end = std::min(words.find(' ', from), words.size());
        std::string word = words.substr(from, end - from);
        std::string longer = lines.back().empty() ? word : lines.back() + " " + word;
        if (!lines.back().empty() && text_width(c, longer, size, false) > width)
            lines.push_back(word);
        else
            lines.back() = longer;
        from = end + 1;
    }
    return lines;
}

struct Layout {
    int columns = 1;
    double panel = 0;  // width of a panel's cell
    double width = 0, height = 0;
    std::vector<std::string> note;  // the lines above the panels
    double header = 0;
};

std::vector<std::string> note_lines(const Analysis &a, double width)
{
    // A 1×1 scratch surface gives cairo something to measure the note on, because the real
    // surface's height depends on how many lines the note takes.
    cairo_surface_t *scratch = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
    Canvas c = {cairo_create(scratch), false, ""};
    std::vector<std::string> lines = wrapped(
        c,
        a.chart.empty() ? "No grades to show."
                        : "Mean grade per encoder, best first, with its 95 % interval over logs (an arrow: clipped at "
                          "the end of the scale). Under each encoder its pooled ABX answers and their one-sided "
                          "binomial p; under each panel Friedman's test over the panel's logs.",
        width - 32, 12);
    cairo_destroy(c.cr);
    cairo_surface_destroy(scratch);
    return lines;
}

Layout layout_of(const Analysis &a)
{
    Layout l;
    // Two columns as soon as there is more than one panel. Every cell is as wide as the widest
    // panel, and never narrower than two encoder columns.
    l.columns = a.chart.size() > 1 ? 2 : 1;
    l.panel = 2 * COLUMN + AXIS_X + RIGHT;
    for (const SoundSummary &s : a.chart)
        l.panel = std::max(l.panel, panel_width(s));
    // Rows round up, with at least one: 3 panels in 2 columns give 2 rows, and an empty chart
    // still gets one panel's height under its note.
    const size_t rows = std::max<size_t>((a.chart.size() + l.columns - 1) / l.columns, 1);
    l.width = l.columns * l.panel;
    l.note = note_lines(a, l.width);
    l.header = 12 + NOTE_LINE * (double)l.note.size();
    l.height = l.header + rows * PANEL_HEIGHT;
    return l;
}

void draw(const Analysis &a, Canvas &c, const Layout &l)
{
    cairo_set_source_rgb(c.cr, 1, 1, 1);
    cairo_paint(c.cr);
    for (size_t i = 0; i < l.note.size(); i++)
        text(c, l.note[i], 16, 22 + NOTE_LINE * (double)i, 12, 0, false, GREY);
    const Range r = range_of(a);
    for (size_t i = 0; i < a.chart.size(); i++) {
        cairo_save(c.cr);
        // Panels fill each row left to right. The translation gives each panel its own
        // coordinates, and save/restore undoes it.
        double x = (double)(i % l.columns) * l.panel, y = l.header + (double)(i / l.columns) * PANEL_HEIGHT;
        cairo_translate(c.cr, x, y);
        // Each panel collects its texts on a fresh canvas, and they are wrapped in a group with
        // the same translation, because cairo's transform does not reach the recorded text
        // elements.
        Canvas panel = {c.cr, c.svg, ""};
        draw_panel(panel, a.chart[i], r);
        if (c.svg)
            c.texts += "<g transform=\"translate(" + std::to_string((int)x) + "," + std::to_string((int)y) + ")\">\n" +
                       panel.texts + "</g>\n";
        cairo_restore(c.cr);
    }
}

// Cairo's stream callback: it appends each chunk to the std::string passed as closure and always
// reports success.
cairo_status_t append(void *bytes, const unsigned char *data, unsigned int length)
{
    static_cast<std::string *>(bytes)->append(reinterpret_cast<const char *>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

} // namespace

bool plot_format_known(const std::string &path)
{
    // "-" is accepted and becomes a PNG, because write_plot chooses SVG only by the .svg ending.
    return path == "-" || ends_with(path, ".svg") || ends_with(path, ".png");
}

bool write_plot(const Analysis &a, const std::string &path, std::string &error)
{
    const bool svg = ends_with(path, ".svg");
    const Layout l = layout_of(a);
    std::string bytes;
    // SVG streams straight into bytes; PNG is drawn on an image surface and encoded afterwards.
    cairo_surface_t *surface = svg ? cairo_svg_surface_create_for_stream(append, &bytes, l.width, l.height)
                                   : cairo_image_surface_create(CAIRO_FORMAT_RGB24, (int)l.width, (int)l.height);
    Canvas canvas = {cairo_create(surface), svg, ""};
    draw(a, canvas, l);
    // The context's status is read before it is destroyed; PNG is encoded only when drawing
    // succeeded.
    cairo_status_t status = cairo_status(canvas.cr);
    cairo_destroy(canvas.cr);
    if (status == CAIRO_STATUS_SUCCESS && !svg)
        status = cairo_surface_write_to_png_stream(surface, append, &bytes);
    // Finishing the SVG surface flushes its document into bytes, closing tag included.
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
    if (svg) {
        // The gathered labels go just before the last closing svg tag, so they are drawn over the
        // shapes in the same coordinates.
        size_t end = bytes.rfind("</svg>");
        if (end == std::string::npos) {
            error = "the drawing library wrote no SVG document";
            return false;
        }
        bytes.insert(end, canvas.texts);
    }
    // Nothing is written until the whole image is ready, so a drawing failure leaves the path
    // untouched.
    if (!write_output_file(path.c_str(), bytes.data(), bytes.size())) {
        error = strerror(errno);
        return false;
    }
    return true;
}

} // namespace report
