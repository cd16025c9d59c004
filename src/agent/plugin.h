// The camera plugin: a shared library with up to seven entry points,
// loaded once at start-up. Every entry point may be absent.
#pragma once

#include "proto/plugin_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

extern void *plugin_handle;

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
