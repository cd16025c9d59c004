// What a camera plugin sees of the agent, and the layout it was built
// against. A plugin is built separately, with its SDK's own flags (on a
// 32-bit camera often with a 32-bit time_t and off_t, while the agent
// asks for 64-bit ones), so nothing here may depend on those types or on
// flags: only on the data model, the width of a pointer. A size or offset
// that moves breaks every plugin already built.
#include "agent/plugin.h"
#include "common/globals.h"
#include "proto/plugin_abi.h"

#include <cstddef>
#include <type_traits>

namespace {

constexpr size_t kWord = sizeof(void *);

// The calls, both ways.
static_assert(std::is_same<PluginEntry, int (*)(PluginArg *)>::value, "entry point");
static_assert(std::is_same<decltype(&allocArg), PluginArg *(*)(int, int)>::value, "allocArg");
static_assert(sizeof(PluginArg) == 8 + 2 * kWord, "PluginArg");
static_assert(offsetof(PluginArg, inLen) == 0 && offsetof(PluginArg, outLen) == 4, "PluginArg");
static_assert(offsetof(PluginArg, in) == 8 && offsetof(PluginArg, out) == 8 + kWord, "PluginArg");
static_assert(sizeof(PluginFuncs) == 7 * kWord && offsetof(PluginFuncs, mapCGI) == 6 * kWord,
              "PluginFuncs");

// The exported globals: each one's size, as its symbol has it. A global on
// the agent's dynamic list without a line here fails the configure step
// (kiv_plugin_dynamic_list).
#define KIV_EXPORTED(name, size) static_assert(sizeof name == (size), #name " changed size")
KIV_EXPORTED(ipcamHttpLogin, 64);
KIV_EXPORTED(ipcamHttpPasswd, 64);
KIV_EXPORTED(ipcamHttpPort, 4);
KIV_EXPORTED(ipcamModelDesc, 64);
KIV_EXPORTED(ipcamRtspPath, 64);
KIV_EXPORTED(ipcamHWVersion, 32);
KIV_EXPORTED(customerID, 32);
KIV_EXPORTED(ipcamRtspPort, 4);
KIV_EXPORTED(ipcamModel, 4);
KIV_EXPORTED(ipcamType, 4);
KIV_EXPORTED(nattype, 4);
KIV_EXPORTED(ipcamName, 64);
KIV_EXPORTED(ipcamBrand, 64);
KIV_EXPORTED(ipcamFWVersion, 32);
KIV_EXPORTED(zoneIndex, 4);
KIV_EXPORTED(enc, 1);
KIV_EXPORTED(ipcamState, 32);
KIV_EXPORTED(ID, 20);
KIV_EXPORTED(httpBase64AuthString, 384);
KIV_EXPORTED(ip_cam, 33);
KIV_EXPORTED(reg_sock, 4);
KIV_EXPORTED(reg_mst, 16);
KIV_EXPORTED(kaip, 33);
KIV_EXPORTED(reg_local, 16);
// Was a time_t: a word on every camera before 64-bit time.
KIV_EXPORTED(reg_deadline, kWord);
KIV_EXPORTED(relayMode, 1);
KIV_EXPORTED(relayTimeout, 4);
KIV_EXPORTED(JPEG_delay, 4);
KIV_EXPORTED(plugin_funcs, 7 * kWord);
KIV_EXPORTED(plugin_handle, kWord);
#undef KIV_EXPORTED

} // namespace
