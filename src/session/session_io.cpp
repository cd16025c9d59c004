#include "session/session_io.h"

#include "proto/param.h"

#include <cctype>

namespace kiv_session {

bool relay_broken = false;

namespace {

bool is_name_char(char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':';
}

} // namespace

PluginEntry plugin_entry_getAdmin() {
    return plugin_funcs.getAdmin;
}

PluginEntry plugin_entry_mapCGI() {
    return plugin_funcs.mapCGI;
}

PluginArg *plugin_alloc_arg(int a, int b) {
    return allocArg(a, b);
}

std::string mask_ctrl_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t at = text.find("<auth", i);
        if (at == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        size_t after = at + 5;
        out.append(text.substr(i, after - i));
        i = after;
        if (after < text.size() && is_name_char(text[after]))
            continue; // <author ...>: another element
        // Inside the auth tag: keep names and quotes, drop every value.
        char quote = 0;
        for (; i < text.size(); ++i) {
            char c = text[i];
            if (quote) {
                if (c == quote) {
                    out += c;
                    quote = 0;
                }
                continue;
            }
            out += c;
            if (c == '"' || c == '\'')
                quote = c;
            else if (c == '>') {
                ++i;
                break;
            }
        }
    }
    return mask_query_secrets(out);
}

bool has_control_char(std::string_view text) {
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            return true;
    }
    return false;
}

} // namespace kiv_session
