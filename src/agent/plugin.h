// The camera plugin: a shared library with up to seven entry points,
// loaded once at start-up. Every entry point may be absent.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The argument record of every plugin call.
typedef struct PluginArg {
    int inLen;  // input length
    int outLen; // output capacity on the call; output length on return where stated
    void *in;
    void *out;
} PluginArg;

typedef int (*PluginEntry)(PluginArg *arg);

// The entry points, in this order; a missing one is null.
struct PluginFuncs {
    PluginEntry libInit;
    PluginEntry libUnInit;
    PluginEntry getLibInfo;
    PluginEntry getDevInfo;
    PluginEntry getAdmin;
    PluginEntry setStatus;
    PluginEntry mapCGI;
};

extern struct PluginFuncs plugin_funcs;
extern void *plugin_handle;

// The record and its two areas in one zero-filled block (free() it);
// inLen = a, outLen = b, in/out null for a capacity of 0. Null when out of
// memory, for a negative capacity, or when the block would not fit the
// address space.
PluginArg *allocArg(int a, int b);

// The library name used when the plugin location names a directory.
#define KIV_PLUGIN_FILE "kivplugin.so"

// Turns the configured plugin location into what dlopen gets: a directory
// gets the library name appended; anything else (a bare name searched by
// the loader, or a path to the file) is used as it is. 0, or -1 when the
// result does not fit.
int kiv_plugin_resolve(const char *location, char *path, int cap);

// Loads the library with immediate binding and resolves the entry points
// into plugin_funcs. 0; or -1 with the loader's text in err.
int kiv_plugin_load(const char *location, char *err, int errcap);

// Unloads the library and clears plugin_funcs (for tests).
void kiv_plugin_unload(void);

// Reports a status (0 after loading, 1 once registered) when the plugin
// takes statuses.
void kiv_plugin_set_status(int status);

#ifdef __cplusplus
}
#endif
