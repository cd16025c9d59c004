#include "proto/plugin_abi.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
struct PluginFuncs plugin_funcs;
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
