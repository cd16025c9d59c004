#include "common/settings.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

enum class Kind { Text, HostName, Ipv4, HexKey8, Schedule };

struct SettingDef {
    const char *key;
    Kind kind;
    const char *def;
    const char *doc;
};

// The one table of settings. Defaults for the cloud fallbacks are
// documentation names and addresses: a deployment sets its own.
constexpr SettingDef kDefs[] = {
    {"cloud_fallback_host", Kind::HostName, "cloud-fallback.kiv.example",
     "host name tried when the cloud server address does not resolve"},
    {"cloud_fallback_ip", Kind::Ipv4, "192.0.2.10",
     "IPv4 address tried when the fallback host name does not resolve either"},
    {"plugin_path", Kind::Text, "kivplugin.so",
     "camera plugin: a file name (searched by the loader), a directory, or a full path"},
    {"cipher_key1", Kind::HexKey8, "1A2B3C4D", "payload cipher key 1 (8 hex-digit characters)"},
    {"cipher_key2", Kind::HexKey8, "5E6F7A8B", "payload cipher key 2 (8 hex-digit characters)"},
    {"cipher_key3", Kind::HexKey8, "9C0D1E2F", "payload cipher key 3 (8 hex-digit characters)"},
    {"tunnel_driver", Kind::Text, "mtou", "tunnel interface driver device"},
    {"transport_schedule", Kind::Schedule, "fast",
     "when the TCP-over-UDP transport sends: fast, or classic (the original timings)"},
};
constexpr size_t kCount = sizeof kDefs / sizeof kDefs[0];

std::string g_values[kCount];
bool g_init = false;

void ensure_init() {
    if (g_init)
        return;
    for (size_t i = 0; i < kCount; ++i)
        g_values[i] = kDefs[i].def;
    g_init = true;
}

int find(std::string_view key) {
    for (size_t i = 0; i < kCount; ++i)
        if (key == kDefs[i].key)
            return static_cast<int>(i);
    return -1;
}

const char *validate(Kind kind, std::string_view v) {
    switch (kind) {
    case Kind::Text:
        if (v.empty() || v.size() > 255)
            return "must be 1 to 255 characters";
        return nullptr;
    case Kind::HostName:
        if (v.empty() || v.size() > 253)
            return "must be a host name of 1 to 253 characters";
        for (char c : v)
            if (!(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'))
                return "must be a host name (letters, digits, '-' and '.')";
        return nullptr;
    case Kind::Ipv4: {
        std::string s(v);
        in_addr a{};
        if (inet_pton(AF_INET, s.c_str(), &a) != 1)
            return "must be a dotted IPv4 address";
        return nullptr;
    }
    case Kind::HexKey8:
        if (v.size() != 8)
            return "must be exactly 8 hexadecimal-digit characters (0-9, A-F)";
        for (char c : v)
            if (!(isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')))
                return "must be exactly 8 hexadecimal-digit characters (0-9, A-F)";
        return nullptr;
    case Kind::Schedule:
        if (v != "fast" && v != "classic")
            return "must be fast or classic";
        return nullptr;
    }
    return "unknown kind";
}

void append(char *err, size_t cap, const std::string &line) {
    if (!err || cap == 0)
        return;
    size_t used = strnlen(err, cap);
    if (used + 1 >= cap)
        return;
    snprintf(err + used, cap - used, "%s\n", line.c_str());
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

int set_checked(std::string_view key, std::string_view value, const std::string &where, char *err,
                size_t cap) {
    int i = find(key);
    if (i < 0) {
        append(err, cap, where + ": unknown setting '" + std::string(key) + "'");
        return -1;
    }
    if (const char *why = validate(kDefs[i].kind, value)) {
        append(err, cap,
               where + ": bad value for " + std::string(key) + " '" + std::string(value) +
                   "': " + why);
        return -1;
    }
    g_values[i] = std::string(value);
    return 0;
}

} // namespace

extern "C" int kiv_settings_load(char *err, size_t errcap) {
    ensure_init();
    if (err && errcap)
        err[0] = '\0';
    int rc = 0;
    const char *env_path = getenv("KIV_CONFIG");
    const char *path = env_path && *env_path ? env_path : "/etc/kiv.conf";
    FILE *f = fopen(path, "r");
    if (!f) {
        if (env_path && *env_path) {
            append(err, errcap,
                   std::string(path) + ": cannot read settings file: " + strerror(errno));
            rc = -1;
        }
    } else {
        char line[1024];
        int lineno = 0;
        while (fgets(line, sizeof line, f)) {
            ++lineno;
            std::string_view l = trim(line);
            if (l.empty() || l.front() == '#')
                continue;
            std::string where = std::string(path) + ":" + std::to_string(lineno);
            size_t eq = l.find('=');
            if (eq == std::string_view::npos) {
                append(err, errcap, where + ": expected key=value");
                rc = -1;
                continue;
            }
            if (set_checked(trim(l.substr(0, eq)), trim(l.substr(eq + 1)), where, err, errcap))
                rc = -1;
        }
        fclose(f);
    }
    for (size_t i = 0; i < kCount; ++i) {
        std::string env = "KIV_";
        for (const char *p = kDefs[i].key; *p; ++p)
            env += static_cast<char>(toupper(static_cast<unsigned char>(*p)));
        if (const char *v = getenv(env.c_str()))
            if (set_checked(kDefs[i].key, v, "environment " + env, err, errcap))
                rc = -1;
    }
    return rc;
}

extern "C" const char *kiv_setting(const char *key) {
    ensure_init();
    int i = find(key ? key : "");
    return i < 0 ? nullptr : g_values[i].c_str();
}

extern "C" int kiv_setting_set(const char *key, const char *value, char *err, size_t errcap) {
    ensure_init();
    if (err && errcap)
        err[0] = '\0';
    return set_checked(key ? key : "", value ? value : "", "setting", err, errcap);
}

extern "C" void kiv_settings_reset(void) {
    g_init = false;
    ensure_init();
}
