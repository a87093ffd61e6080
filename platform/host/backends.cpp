// The list of backends. A new backend adds its table here and touches no program.
#include <cstring>

#include "backend.h"

#if defined(__EMSCRIPTEN__)
const Backend *const host_backends[] = {&backend_web, &backend_web_virtual, &backend_headless, nullptr};
#elif defined(PLATFORM_INTERACTIVE_BACKENDS)
const Backend *const host_backends[] = {&backend_sdl, &backend_term, &backend_headless, nullptr};
#else
const Backend *const host_backends[] = {&backend_headless, nullptr};
#endif

const Backend *backend_by_name(const char *name)
{
    for (const Backend *const *b = host_backends; *b; b++)
        if (strcmp((*b)->name, name) == 0)
            return *b;
    return nullptr;
}
