// Fuzz target: the button-script parser. Input: the text of a script. The text reader and the
// stream reader agree on every script, and what they accept holds increasing frames.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    std::vector<ScriptEntry> from_text, from_stream;
    std::string text_error, stream_error;
    bool text_ok = script_parse(text, from_text, text_error);
    FILE *in = fmemopen((void *)data, size, "rb");
    if (!in)
        return 0;  // fmemopen refuses an empty buffer on older C libraries
    bool stream_ok = script_read(in, from_stream, stream_error);
    fclose(in);
    if (text_ok != stream_ok || text_error != stream_error || from_text.size() != from_stream.size()) {
        fprintf(stderr, "text and stream readers differ: \"%s\" / \"%s\"\n", text_error.c_str(), stream_error.c_str());
        abort();
    }
    for (size_t i = 0; i < from_text.size(); i++) {
        const ScriptEntry &e = from_text[i];
        if (e.frame != from_stream[i].frame || e.buttons != from_stream[i].buttons || e.frame < 0 ||
            e.frame > 0x7fffffffL || (i > 0 && e.frame <= from_text[i - 1].frame)) {
            fprintf(stderr, "entry %zu: frame %ld\n", i, e.frame);
            abort();
        }
        if (script_buttons_at(from_text, e.frame) != e.buttons)
            abort();
    }
    if (!text_ok && text_error.find(':') == std::string::npos)
        abort();  // every refusal names its line
    return 0;
}
