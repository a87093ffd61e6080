// Stage 4: the folder written and put in place, and what is said of it; --check.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "check.h"
#include "file_list.h"
#include "level.h"
#include "run.h"
#include "terminal_text.h"

namespace prepare {

namespace {

// A non-finite loudness, such as minus infinity or NaN, is printed as "-inf" so the LUFS column
// always has one spelling for it; finite values get one decimal.
std::string format_lufs(double lufs) { return std::isfinite(lufs) ? fixed("%.1f", lufs) : "-inf"; }

// Head and tail are frame counts turned into seconds by dividing by CLIP_RATE. At 44,100 frames a
// second, a head of 441 and a tail of 0 give "start 0.010 s", and both nonzero give "start …, end
// …". With neither, the cell is "-".
std::string format_lack(const Row &r)
{
    if (!r.head && !r.tail)
        return "-";
    std::string text;
    if (r.head)
        text = "start " + fixed("%.3f s", (double)r.head / CLIP_RATE);
    if (r.tail)
        text += (text.empty() ? "" : ", ") + std::string("end ") + fixed("%.3f s", (double)r.tail / CLIP_RATE);
    return text;
}

// The cells must stay in the order of the header built in print_summary. The original's row shows
// "-" for level and lacks, because it is the reference the others are measured against. Set dB
// shows only for rows whose level was matched.
std::vector<std::string> summary_cells(const Row &r, bool original)
{
    return {r.sound,
            r.candidate,
            std::to_string(r.delay),
            r.inverted ? "inverted" : "+",
            fixed("%.3f", r.correlation),
            format_lufs(r.lufs),
            original ? "-" : fixed("%+.2f", r.level_lu),
            r.matched ? fixed("%+.2f", r.set_db) : "-",
            std::to_string(r.clipped),
            original ? "-" : format_lack(r)};
}

// Builds one clause of a note. With 2205 frames, "end" and "x", and at 44,100 frames a second, it
// reads "0.050 s at the end (x lacks it)".
std::string cut_text(size_t frames, const char *end, const std::string &by)
{
    return fixed("%.3f s", (double)frames / CLIP_RATE) + " at the " + end + " (" + by + " lacks it)";
}

// Per sound: what every clip was cut to and why, and the headroom; what the encoders were fed.
void print_notes()
{
    // Records whether any sound was lowered by a positive headroom. After the loop, this picks the
    // wording of the --encode sentence.
    bool lowered = false;
    for (const SoundNote &n : notes) {
        // The clip length left is the excerpt minus both cuts, so every clip of a sound has the
        // same length.
        std::string text = n.sound + ": every clip " + fixed("%.3f s", (double)(n.excerpt - n.head - n.tail) / CLIP_RATE);
        if (n.head || n.tail) {
            text += " of the " + fixed("%.3f s", (double)n.excerpt / CLIP_RATE) + " excerpt, cut ";
            if (n.head)
                text += cut_text(n.head, "start", n.head_by);
            if (n.tail)
                text += std::string(n.head ? " and " : "") + cut_text(n.tail, "end", n.tail_by);
        }
        if (settings.fade_ms > 0)
            text += fixed(", faded in and out over %g ms", settings.fade_ms);
        // The headroom clause is added when it is positive, and also in either auto mode even at 0
        // dB. In the auto modes the value was chosen, so it is always reported.
        if (n.headroom > 0 || settings.headroom_mode != Headroom::fixed)
            text += fixed(", lowered by %.2f dB", n.headroom) +
                    (settings.headroom_mode == Headroom::by_sound  ? " (--headroom auto: the least for this sound)"
                     : settings.headroom_mode == Headroom::by_test ? " (--headroom auto:test: the least for the test)"
                                                                   : "");
        lowered = lowered || n.headroom > 0;
        // The note holds sound names and the names of the candidates that caused the cuts. It is
        // escaped with terminal_safe before it reaches the terminal.
        printf("%s\n", tool_common::terminal_safe(text).c_str());
    }
    bool encodes = false;
    // Only a candidate with an empty pattern counts here as an encoder run. It decides whether the
    // --encode explanation is printed.
    for (const Candidate &c : settings.candidates)
        encodes = encodes || c.pattern.empty();
    if (encodes)
        printf("--encode: each encoder was fed the original's whole excerpt as read, in floats at 44,100 Hz%s;\n"
               "the decoded output was then cut and faded as the original%s.\n",
               lowered ? ", not lowered" : "", lowered ? ", and lowered by the same headroom" : "");
}

// Text made only of the listed characters is returned as it is. Anything else is wrapped in single
// quotes, and each quote inside is written as '\'' so the shell rejoins it: it's becomes
// 'it'\''s'.
std::string shell_quoted(const std::string &text)
{
    if (text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-+./,:@") ==
        std::string::npos)
        return text;
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Every clip goes through the shared writer. Any error it reports is handed to fail with status 1.
void write_clip(const std::string &file, const std::vector<int16_t> &pcm)
{
    std::string error;
    if (!writer.write(file, raw_bytes(pcm), error))
        fail(1, error);
}

} // namespace

void print_summary()
{
    // The column order here must match summary_cells, and the alignment rule below refers to these
    // indices.
    std::vector<std::vector<std::string>> table = {
        {"sound", "candidate", "delay", "polarity", "correlation", "LUFS", "level LU", "set dB", "clipped", "lacks"}};
    for (const Row &r : rows)
        table.push_back(summary_cells(r, r.candidate == ORIGINAL_LABEL));
    // Widths are measured with text_width rather than byte size, so names that are not plain ASCII
    // still line up.
    std::vector<size_t> widths(table[0].size());
    for (const auto &line : table)
        for (size_t c = 0; c < line.size(); c++)
            widths[c] = std::max(widths[c], text_width(line[c]));
    for (const auto &line : table) {
        std::string text;
        for (size_t c = 0; c < line.size(); c++) {
            // Sound (0), candidate (1), polarity (3) and lacks (9) are text and are padded on the
            // right; every other column is right-aligned as a number.
            bool number = c >= 2 && c != 3 && c != 9;  // text columns to the left, numbers to the right
            // The last cell is not padded, so no line ends in blanks.
            std::string cell = c + 1 == line.size() ? line[c] : padded(line[c], widths[c], number);
            text += (c ? "  " : "") + cell;
        }
        printf("%s\n", text.c_str());
    }
    printf("\ndelay: frames at 44,100 Hz by which a candidate came late against its original (negative:\n"
           "early), removed; for --encode it is the encoder's own delay (1105 frames for LAME).\n"
           "level LU: loudness against the original (BS.1770, gated); set dB: the gain --match-level set.\n"
           "lacks: what of the excerpt a candidate had no audio for; every clip of its sound is cut by it.\n");
    print_notes();
}

// How to start the tester on a folder: the earbench beside this program, else the one on PATH.
void print_next(const std::string &folder)
{
    // The tester beside this program is used only when program_folder is known and access reports
    // the file as executable. Otherwise the bare name is printed, and the shell finds it through
    // PATH.
    std::string tester = program_folder + "earbench";
    if (program_folder.empty() || access(tester.c_str(), X_OK) != 0)
        tester = "earbench";
    // Both parts are shell-quoted so the printed line can be pasted as a command even when the
    // folder has blanks or quotes.
    printf("next: %s %s\n", shell_quoted(tester).c_str(), shell_quoted(folder).c_str());
}

// Returns status 1 when check_folder or the file list finds problems, and 0 with the next command
// when the folder is ready. A missing folder goes to fail with status 2. A folder without a file
// list is only noted, not counted as a problem.
int run_check(const std::string &folder)
{
    if (access(folder.c_str(), F_OK) != 0)
        fail(2, "--check " + folder + ": no such folder");
    std::vector<std::string> problems = check_folder(folder);
    std::vector<tool_common::ListedFile> listed;
    std::string list_error;
    switch (tool_common::read_file_list(folder, listed, list_error)) {
    case tool_common::ListState::absent:
        printf("%s: no %s (older folders have none): the files are not checked against digests\n", folder.c_str(),
               tool_common::FILE_LIST_NAME);
        break;
    case tool_common::ListState::unreadable:
        problems.push_back(list_error);
        break;
    case tool_common::ListState::read:
        for (const std::string &p : tool_common::verify_file_list(folder, listed))
            problems.push_back(p);
    }
    for (const std::string &p : problems)
        printf("%s\n", tool_common::terminal_safe(p).c_str());
    if (!problems.empty())
        return 1;
    printf("%s: ready for earbench\n", folder.c_str());
    print_next(folder);
    return 0;
}

// Every clip of a sound lowered by the same headroom, converted and written.
void write_sound(size_t s, SoundClips &sound, double headroom)
{
    // Every clip of this sound is scaled by the same linear factor made from -headroom dB. Peak is
    // reused to receive each clip's peak for warn_clipped.
    float lowered = (float)from_db(-headroom), peak = 0;
    const std::string &name = sound.note.sound;
    // The headroom is stored in the note before it is copied into notes at the end, so print_notes
    // reports the value actually applied.
    sound.note.headroom = headroom;
    // Rows and clips share one indexing: slot 0 is the original, and slot k+1 is candidate k,
    // which also names suffixes[k].
    Row &original = sound.rows[0];
    // The fourth argument is a per-clip number: s*100+1 for the original and s*100+k+2 for
    // candidate k. For sound 2 that gives 201, then 202, 203 and so on, so each clip of each sound
    // gets its own number while there are fewer than 99 candidates.
    std::vector<int16_t> pcm = to_pcm16(sound.clips[0], lowered, (uint32_t)s * 100 + 1, original.clipped, &peak);
    warn_clipped(settings.originals[s].path, original.clipped, peak, headroom);
    // The original's loudness is measured on the 16-bit samples actually written. It must be known
    // before the loop, because candidate_pcm receives it for every candidate.
    original.lufs = loudness(pcm);
    write_clip(name + CLIP_EXTENSION, pcm);
    // Rows receives a copy of each row, so the summary sees the original first and then its
    // candidates in order.
    rows.push_back(original);
    for (size_t k = 0; k < settings.candidates.size(); k++) {
        Row &r = sound.rows[k + 1];
        progress.stage(name + " " + r.candidate + ": writing");
        pcm = candidate_pcm(sound.clips[k + 1], lowered, original.lufs, (uint32_t)(s * 100 + k + 2), r, peak);
        // The candidate's float audio is replaced by an empty Audio once converted, freeing it
        // before the next candidate is processed.
        sound.clips[k + 1] = Audio();
        warn_clipped(r.candidate + " of " + name, r.clipped, peak, headroom);
        write_clip(name + settings.def.suffixes[k] + CLIP_EXTENSION, pcm);
        warn_about(r);
        rows.push_back(r);
        progress.done();
    }
    notes.push_back(sound.note);
}

// Writes the config, then every cue clip, then the file list. The first failure of any write goes
// to fail with status 1.
void write_test_files()
{
    std::string error;
    if (!writer.write(CONFIG_FILE, config_text(settings.def), error))
        fail(1, error);
    for (const Cue &cue : cue_clips())
        if (!writer.write(cue.file, cue.bytes, error))
            fail(1, error);
    if (!writer.write_file_list(error))  // the last file: every other is in it
        fail(1, error);
}

} // namespace prepare
