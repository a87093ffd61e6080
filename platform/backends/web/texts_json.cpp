// A program's legend, steps and the key table as JSON, for the web page to show before the program
// runs (cmake/web.cmake builds it once for each program, with that program's texts). The program
// hands the page the same when it starts (platform/backends/web/backend.cpp).
#include <cstdio>
#include <string>

#include "keys.h"

extern "C" const char program_legend[];
extern "C" const char program_steps[];

namespace {

std::string json_string(const char *text)
{
    std::string out = "\"";
    for (const char *c = text; *c; c++) {
        unsigned char b = (unsigned char)*c;
        if (b == '"' || b == '\\')
            out += std::string("\\") + (char)b;
        else if (b < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", b);
            out += escaped;
        } else
            out += (char)b;
    }
    return out + "\"";
}

} // namespace

int main()
{
    printf("{\"legend\":%s,\"steps\":%s,\"keys\":[", json_string(program_legend).c_str(),
           json_string(program_steps).c_str());
    for (int i = 0; i < host_key_count; i++) {
        const HostKey &k = host_keys[i];
        printf("%s{\"button\":%u,\"key\":%s,\"pad\":%d,\"symbol\":%d,\"name\":%s,\"quits\":%s,\"legendPage\":%s}",
               i ? "," : "", k.button, json_string(k.key).c_str(), k.pad, k.symbol, json_string(k.name).c_str(),
               k.role == KEY_ASKS_TO_QUIT ? "true" : "false", k.role == KEY_TURNS_LEGEND_PAGE ? "true" : "false");
    }
    printf("]}\n");
    return ferror(stdout) ? 1 : 0;
}
