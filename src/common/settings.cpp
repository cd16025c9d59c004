#include "common/settings.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

enum class Kind { Text, HostName, Ipv4, HexKey8, TunnelDriver, Schedule };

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
    {"tunnel_driver", Kind::TunnelDriver, "auto",
     "tunnel interface: mtou (the platform's driver), tun (a TUN interface and a forwarding "
     "process), auto (mtou when that device exists, else tun)"},
    {"status_file", Kind::Text, "/run/kivagent.status",
     "status file the agent keeps for kivtool status (sessions report in the directory of "
     "the same name with .d appended)"},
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
    case Kind::TunnelDriver:
        if (v == "mtou" || v == "tun" || v == "auto")
            return nullptr;
        return "must be mtou, tun or auto";
    case Kind::Schedule:
        if (v != "fast" && v != "classic")
            return "must be fast or classic";
        return nullptr;
    }
    return "unknown kind";
}

constexpr char kDefaultPath[] = "/etc/kiv.conf";

// KIV_ variables that are not settings: the settings file's own, and those
// of the lab, the tests and the benchmarks (a shell that ran them may
// start the agent too). A name ending in '_' covers every name it begins.
constexpr const char *kOtherVariables[] = {
    "KIV_CONFIG",         // which settings file
    "KIV_SAMPLE_PLUGIN_", // the lab's sample plugin
    "KIV_SOURCE_DIR",     // set for every test
    "KIV_BINARY_DIR",     // set for every test
    "KIV_BENCH_",         // benchmark windows and rounds
    "KIV_BUILD_DIR",      // which build the benchmarks use
    "KIV_MEDIA_DIR",      // the lab web server's scripts
    "KIV_AUDIO_FILE",     // the lab web server's scripts
    "KIV_WORLD_",         // what the lab world tells the commands it runs
    "KIV_TEST_",          // knobs of the agents that tests build
};

bool other_variable(std::string_view name) {
    for (std::string_view o : kOtherVariables)
        if (o.back() == '_' ? name.substr(0, o.size()) == o : name == o)
            return true;
    return false;
}

std::string env_name(const char *key) {
    std::string env = "KIV_";
    for (const char *p = key; *p; ++p)
        env += static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    return env;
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

// A text from the file or the environment as a message shows it: cut, so
// that one absurdly long line cannot crowd every other problem out.
std::string shown(std::string_view v) {
    constexpr size_t kShown = 80;
    if (v.size() <= kShown)
        return std::string(v);
    return std::string(v.substr(0, kShown)) + "... (" + std::to_string(v.size()) + " characters)";
}

int set_checked(std::string_view key, std::string_view value, const std::string &where, char *err,
                size_t cap) {
    int i = find(key);
    if (i < 0) {
        append(err, cap, where + ": unknown setting '" + shown(key) + "'");
        return -1;
    }
    if (const char *why = validate(kDefs[i].kind, value)) {
        // A key that is only mistyped is still nearly the key: the message
        // goes to the log, so it says how long the value was, never what.
        std::string what = kDefs[i].kind == Kind::HexKey8
                               ? "(" + std::to_string(value.size()) + " characters, not shown)"
                               : "'" + shown(value) + "'";
        append(err, cap, where + ": bad value for " + std::string(key) + " " + what + ": " + why);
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
    const bool named = env_path && *env_path;
    const char *path = named ? env_path : kDefaultPath;
    FILE *f = fopen(path, "re");
    if (!f) {
        // Only the default file may be absent; one that is there but cannot
        // be read is a deployment fault like a bad value.
        if (named || errno != ENOENT) {
            append(err, errcap,
                   std::string(path) + ": cannot read settings file: " + strerror(errno));
            rc = -1;
        }
    } else {
        // Whole lines, however long: a long comment is still one line.
        char *line = nullptr;
        size_t linecap = 0;
        ssize_t len;
        int lineno = 0;
        errno = 0;
        while ((len = getline(&line, &linecap, f)) >= 0) {
            ++lineno;
            std::string_view l = trim(std::string_view(line, static_cast<size_t>(len)));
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
        // A directory opens but does not read (EISDIR); so may a file on a
        // failing disk. Either way the settings are not what the file says.
        if (ferror(f)) {
            append(err, errcap,
                   std::string(path) + ": cannot read settings file: " + strerror(errno));
            rc = -1;
        }
        free(line);
        fclose(f);
    }
    for (size_t i = 0; i < kCount; ++i) {
        std::string env = env_name(kDefs[i].key);
        if (const char *v = getenv(env.c_str()))
            if (set_checked(kDefs[i].key, v, "environment " + env, err, errcap))
                rc = -1;
    }
    return rc;
}

extern "C" int kiv_settings_check_environment(char *err, size_t errcap) {
    int rc = 0;
    for (char **e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        if (name.substr(0, 4) != "KIV_" || other_variable(name))
            continue;
        std::string key;
        for (char c : name.substr(4))
            key += static_cast<char>(tolower(static_cast<unsigned char>(c)));
        int i = find(key);
        if (i >= 0 && env_name(kDefs[i].key) == name)
            continue;
        std::string where = "environment " + shown(name);
        if (i >= 0)
            append(err, errcap,
                   where + ": names no setting; the variable for " + key + " is " +
                       env_name(kDefs[i].key));
        else
            append(err, errcap, where + ": unknown setting '" + shown(key) + "'");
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
