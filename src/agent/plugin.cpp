#include "agent/plugin.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
struct PluginFuncs plugin_funcs;
void *plugin_handle;
}

extern "C" PluginArg *allocArg(int a, int b) {
    if (a < 0 || b < 0)
        return nullptr;
    // The areas follow the record, each aligned like the record itself.
    constexpr size_t kAlign = alignof(std::max_align_t);
    auto round = [](size_t n) { return (n + kAlign - 1) / kAlign * kAlign; };
    size_t head = round(sizeof(PluginArg));
    // On a 32-bit target two int capacities can add up past what size_t
    // holds; a wrapped total would give a block smaller than the areas.
    // Objects larger than PTRDIFF_MAX cannot be indexed safely either.
    constexpr size_t kMax = PTRDIFF_MAX;
    size_t in_area = round(static_cast<size_t>(a));
    if (in_area > kMax - head || static_cast<size_t>(b) > kMax - head - in_area)
        return nullptr;
    size_t total = head + in_area + static_cast<size_t>(b);
    auto *block = static_cast<unsigned char *>(calloc(1, total));
    if (!block)
        return nullptr;
    auto *arg = reinterpret_cast<PluginArg *>(block);
    arg->inLen = a;
    arg->outLen = b;
    arg->in = a ? block + head : nullptr;
    arg->out = b ? block + head + in_area : nullptr;
    return arg;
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
