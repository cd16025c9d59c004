// The camera plugin's calling convention: the argument record of every
// call, the seven entry points and the allocator the plugin calls back.
// The plugin is built separately against these layouts, so they are fixed.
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

// Filled by the agent's loader; all null in a program that loads no
// plugin, which every caller reads as "no plugin".
extern struct PluginFuncs plugin_funcs;

// The record and its two areas in one zero-filled block (free() it);
// inLen = a, outLen = b, in/out null for a capacity of 0. Null when out of
// memory, for a negative capacity, or when the block would not fit the
// address space.
PluginArg *allocArg(int a, int b);

#ifdef __cplusplus
}
#endif
