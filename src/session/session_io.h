// Shared by the command loop and its two command handlers: the relay
// stream's health, the plugin's entry points and the masking of texts
// that may carry secrets before they are logged.
#pragma once

#include "proto/plugin_abi.h"

#include <string>
#include <string_view>

namespace kiv_session {

// Set when a read or send on the relay connection failed part-way: the
// stream is no longer at a frame boundary, so the next header would be
// read from the middle of a payload. The command loop ends on it.
extern bool relay_broken;

// The loaded plugin's entry points, or null when no plugin is loaded (a
// session library linked without the agent) or the library lacks the
// entry point.
PluginEntry plugin_entry_getAdmin();
PluginEntry plugin_entry_mapCGI();
// allocArg; null when out of memory.
PluginArg *plugin_alloc_arg(int a, int b);

// A control message as it may be logged: the values of an auth element
// emptied, password-like query parameters masked.
std::string mask_ctrl_text(std::string_view text);

// True when the text holds a byte below 0x20 or DEL: such a text must not
// reach an HTTP request line or header.
bool has_control_char(std::string_view text);

} // namespace kiv_session
