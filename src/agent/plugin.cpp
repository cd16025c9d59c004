#include "agent/plugin.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
void *plugin_handle;
}

extern "C" int kiv_plugin_resolve(const char *location, char *path, int cap) {
    if (!location || !*location)
        location = KIV_PLUGIN_FILE;
    struct stat st {};
    int n;
    if (stat(location, &st) == 0 && S_ISDIR(st.st_mode)) {
        size_t len = strlen(location);
        const char *sep = len && location[len - 1] == '/' ? "" : "/";
        n = snprintf(path, static_cast<size_t>(cap), "%s%s%s", location, sep, KIV_PLUGIN_FILE);
    } else {
        n = snprintf(path, static_cast<size_t>(cap), "%s", location);
    }
    return n < 0 || n >= cap ? -1 : 0;
}

extern "C" int kiv_plugin_load(const char *location, char *err, int errcap) {
    char path[512];
    if (kiv_plugin_resolve(location, path, sizeof path) != 0) {
        snprintf(err, static_cast<size_t>(errcap), "plugin location too long: %s", location);
        return -1;
    }
    void *h = dlopen(path, RTLD_NOW);
    if (!h) {
        const char *why = dlerror();
        snprintf(err, static_cast<size_t>(errcap), "%s", why ? why : path);
        return -1;
    }
    plugin_handle = h;
    auto sym = [h](const char *name) { return reinterpret_cast<PluginEntry>(dlsym(h, name)); };
    plugin_funcs.libInit = sym("libInit");
    plugin_funcs.libUnInit = sym("libUnInit");
    plugin_funcs.getLibInfo = sym("getLibInfo");
    plugin_funcs.getDevInfo = sym("getDevInfo");
    plugin_funcs.getAdmin = sym("getAdmin");
    plugin_funcs.setStatus = sym("setStatus");
    plugin_funcs.mapCGI = sym("mapCGI");
    return 0;
}

extern "C" void kiv_plugin_unload(void) {
    if (plugin_handle)
        dlclose(plugin_handle);
    plugin_handle = nullptr;
    memset(&plugin_funcs, 0, sizeof plugin_funcs);
}

extern "C" void kiv_plugin_set_status(int status) {
    if (!plugin_funcs.setStatus)
        return;
    PluginArg arg{};
    int value = status;
    arg.inLen = sizeof value;
    arg.in = &value;
    plugin_funcs.setStatus(&arg);
}
