// Module declaration that the system reads when it loads a program.
#pragma once
#ifdef __cplusplus
extern "C" {
#endif

typedef struct SceModuleInfo {
    unsigned short attribute;  // module attributes, 0 for a user-mode program
    unsigned char version[2];  // minor, major
    char name[28];             // NUL-terminated module name
    const void *gp;            // global pointer value, _gp (unused on the host)
    const void *ent_top, *ent_end;  // library entry table bounds (unused on the host)
    const void *stub_top, *stub_end;  // library stub table bounds (unused on the host)
} SceModuleInfo;

extern const char _gp[];  // the global pointer's value, set by the link; a module's module_info records it

#ifdef __cplusplus
}
#endif
