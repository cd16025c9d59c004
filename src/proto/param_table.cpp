#include "proto/param.h"

#include "common/diag.h"

#include <cctype>
#include <cstring>
#include <pugixml.hpp>
#include <string>
#include <string_view>

namespace {

bool is_secret_name(std::string_view name) {
    std::string lower;
    for (char c : name)
        lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // Camera CGIs name the password pwd, passwd, password or loginpas.
    return lower.find("pass") != std::string::npos || lower.find("pwd") != std::string::npos ||
           (lower.size() >= 3 && lower.compare(lower.size() - 3, 3, "pas") == 0);
}

bool is_name_char(char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

bool ends_value(char c) {
    return c == '&' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '#' ||
           isspace(static_cast<unsigned char>(c));
}

// True when the text holds an element named exactly "auth".
bool has_auth_element(std::string_view text) {
    for (size_t at = text.find("<auth"); at != std::string_view::npos;
         at = text.find("<auth", at + 1)) {
        size_t after = at + 5;
        if (after >= text.size() ||
            (!is_name_char(text[after]) && text[after] != '.' && text[after] != ':'))
            return true;
    }
    return false;
}

std::string_view first_attr_value(const pugi::xml_node &n) {
    pugi::xml_attribute a = n.first_attribute();
    return a ? a.value() : "";
}

} // namespace

std::string mask_query_secrets(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        // The password of a URL's user information ("//user:password@host").
        if (text.compare(i, 3, "://") == 0) {
            size_t start = i + 3, end = start;
            while (end < text.size() && !ends_value(text[end]) && text[end] != '/' &&
                   text[end] != '?')
                ++end;
            std::string_view authority = text.substr(start, end - start);
            size_t at = authority.rfind('@');
            size_t colon = at == std::string_view::npos ? at : authority.find(':');
            if (colon != std::string_view::npos && colon + 1 < at) {
                out.append(text.substr(i, 3 + colon + 1));
                out += "***";
                i = start + at;
                continue;
            }
        }
        // A parameter name starts the text or follows a query separator
        // ('?', '&', the ';' of "&amp;", or a quote/space before it).
        bool at_start = i == 0 || text[i - 1] == '?' || text[i - 1] == '&' || text[i - 1] == ';' ||
                        text[i - 1] == '"' || text[i - 1] == '\'' ||
                        isspace(static_cast<unsigned char>(text[i - 1]));
        if (at_start && is_name_char(text[i])) {
            size_t j = i;
            while (j < text.size() && is_name_char(text[j]))
                ++j;
            if (j < text.size() && text[j] == '=' && is_secret_name(text.substr(i, j - i))) {
                out.append(text.substr(i, j + 1 - i));
                size_t k = j + 1;
                while (k < text.size() && !ends_value(text[k]))
                    ++k;
                if (k > j + 1)
                    out += "***";
                i = k;
                continue;
            }
            out.append(text.substr(i, j - i));
            i = j;
            continue;
        }
        out += text[i++];
    }
    return out;
}

extern "C" int parse_xml(char *text, int len, struct ParamTable *table) {
    if (!table)
        return 0;
    size_t n = 0;
    if (text && len > 0)
        n = strnlen(text, static_cast<size_t>(len));

    bool credentials = text && has_auth_element(std::string_view(text, n));
    if (text && !credentials) {
        // Whatever the sender put in it, the message stays on one line.
        std::string line = kiv_escape(mask_query_secrets(std::string_view(text, n)));
        line += '\n';
        kiv_diag_raw(line.data(), line.size());
    }
    if (!text)
        return 0; // the table stays as it is

    table->ix = 0;
    bool from_auth[PARAM_MAX_ENTRIES] = {};

    pugi::xml_document doc;
    if (n > 0) {
        doc.load_buffer_inplace(text, n, pugi::parse_default, pugi::encoding_utf8);
    }
    pugi::xml_node root = doc.first_child();
    while (root && root.type() != pugi::node_element)
        root = root.next_sibling();

    if (root) {
        // Depth first, in document order, the tree limited to the first
        // top-level element.
        pugi::xml_node node = root;
        bool first_child = false;
        while (node) {
            bool is_auth = strcmp(node.name(), "auth") == 0;
            if (!first_child && node.first_attribute()) {
                std::string v =
                    is_auth ? std::string() : mask_query_secrets(first_attr_value(node));
                kiv_diag("%s %s=\"%s\"\n", kiv_escape(node.name()).c_str(),
                         kiv_escape(node.first_attribute().name()).c_str(), kiv_escape(v).c_str());
            }
            size_t elen = strlen(node.name());
            for (pugi::xml_attribute a = node.first_attribute(); a && table->ix < PARAM_MAX_ENTRIES;
                 a = a.next_attribute()) {
                ParamEntry &e = table->entries[table->ix];
                size_t alen = strlen(a.name());
                // A key too long to store stays empty: a slot's key left
                // over from an earlier message must not answer for this value.
                if (elen < PARAM_TEXT_CAP - 1 && alen < PARAM_TEXT_CAP - 1 - elen)
                    snprintf(e.key, sizeof e.key, "%s.%s", node.name(), a.name());
                else
                    e.key[0] = '\0';
                size_t vlen = strnlen(a.value(), PARAM_TEXT_CAP - 1);
                memcpy(e.value, a.value(), vlen);
                e.value[vlen] = '\0';
                from_auth[table->ix] = is_auth;
                table->ix++;
            }
            if (table->ix >= PARAM_MAX_ENTRIES)
                break;
            // Next element in document order, never leaving the root.
            pugi::xml_node next;
            for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
                if (c.type() == pugi::node_element) {
                    next = c;
                    break;
                }
            if (next) {
                first_child = true;
                node = next;
                continue;
            }
            first_child = false;
            pugi::xml_node up = node;
            while (up && up != root) {
                pugi::xml_node sib = up.next_sibling();
                while (sib && sib.type() != pugi::node_element)
                    sib = sib.next_sibling();
                if (sib) {
                    next = sib;
                    break;
                }
                up = up.parent();
            }
            node = next;
        }
    }

    for (int i = 0; i < table->ix; ++i) {
        const ParamEntry &e = table->entries[i];
        if (from_auth[i]) {
            kiv_diag("%s=\n", kiv_escape(e.key).c_str());
        } else {
            std::string v = mask_query_secrets(e.value);
            kiv_diag("%s=%s\n", kiv_escape(e.key).c_str(), kiv_escape(v).c_str());
        }
    }
    return 0;
}

extern "C" int get_value(const struct ParamTable *table, const char *key, char *dst, int cap) {
    if (!table || !key)
        return -1;
    int used = table->ix < 0 ? 0 : (table->ix > PARAM_MAX_ENTRIES ? PARAM_MAX_ENTRIES : table->ix);
    for (int i = 0; i < used; ++i) {
        if (strcmp(table->entries[i].key, key) != 0)
            continue;
        if (dst && cap > 0) {
            size_t n = strnlen(table->entries[i].value, static_cast<size_t>(cap - 1));
            memcpy(dst, table->entries[i].value, n);
            dst[n] = '\0';
        }
        return 0;
    }
    return -1;
}
