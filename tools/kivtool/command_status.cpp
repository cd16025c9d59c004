// kivtool status: what the agent's status file says, and whether the agent
// that wrote it is still looking after its registration.
#include "kivtool.h"

#include "common/agent_status.h"
#include "common/settings.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The fields that hold calendar seconds, shown with their time of day.
bool is_time(const std::string &key) {
    static const char *const keys[] = {"written",        "state_since",      "last_registration",
                                       "last_keepalive", "last_from_server", "last_end_at"};
    for (const char *k : keys)
        if (key == k)
            return true;
    return false;
}

std::string when(const std::string &v) {
    if (v.empty())
        return "never";
    time_t t = static_cast<time_t>(atoll(v.c_str()));
    tm parts{};
    char buf[64];
    if (!gmtime_r(&t, &parts) || strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
        return v;
    return std::string(buf) + " (" + v + ")";
}

std::string json_text(const std::string &v) {
    std::string out = "\"";
    for (unsigned char c : v) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// A JSON number: a leading zero only alone ("000", a status code, is text).
bool is_number(const std::string &v) {
    if (v.empty() || v.size() > 18 || (v[0] == '0' && v.size() > 1))
        return false;
    for (char c : v)
        if (c < '0' || c > '9')
            return false;
    return true;
}

void print_json(const Fields &f, bool fresh) {
    printf("{\"fresh\": %s", fresh ? "true" : "false");
    std::vector<std::string> sessions;
    for (const auto &[k, v] : f) {
        if (k == "session") {
            sessions.push_back(v);
            continue;
        }
        // The server's answer is a code, whatever digits it has.
        const bool number = k != "last_answer" && is_number(v);
        printf(", %s: %s", json_text(k).c_str(), number ? v.c_str() : json_text(v).c_str());
    }
    printf(", \"sessions\": [");
    for (size_t i = 0; i < sessions.size(); ++i) {
        // PID VIEWER GENERATION PATH SINCE
        char pid[32] = "", viewer[300] = "", gen[32] = "", path[32] = "", since[32] = "";
        sscanf(sessions[i].c_str(), "%31s %299s %31s %31s %31s", pid, viewer, gen, path, since);
        printf("%s{\"pid\": %s, \"viewer\": %s, \"generation\": %s, \"path\": %s, \"since\": %s}",
               i ? ", " : "", is_number(pid) ? pid : "null", json_text(viewer).c_str(),
               json_text(gen).c_str(), json_text(path).c_str(), is_number(since) ? since : "null");
    }
    printf("]}\n");
}

void print_text(const std::string &path, const Fields &f, bool fresh) {
    printf("status file: %s (%s)\n", path.c_str(), fresh ? "fresh" : "stale");
    for (const auto &[k, v] : f) {
        if (k == "session") {
            char pid[32] = "", viewer[300] = "", gen[32] = "", p[32] = "", since[32] = "";
            sscanf(v.c_str(), "%31s %299s %31s %31s %31s", pid, viewer, gen, p, since);
            printf("session: pid %s viewer %s %s %s since %s\n", pid, viewer, gen, p,
                   when(since).c_str());
        } else if (is_time(k)) {
            printf("%s: %s\n", k.c_str(), when(v).c_str());
        } else {
            printf("%s: %s\n", k.c_str(), v.empty() ? "-" : v.c_str());
        }
    }
}

int status(int argc, char **argv) {
    const char *path = nullptr;
    bool json = false;
    static const option longs[] = {{"json", no_argument, nullptr, 'j'}, {nullptr, 0, nullptr, 0}};
    if (kivtool_parse_options(
            argc, argv, longs, &path,
            [](void *ctx, int, const char *) {
                *static_cast<bool *>(ctx) = true;
                return 0;
            },
            &json) != 0)
        return 2;
    std::string file;
    if (path) {
        file = path;
    } else {
        char err[1024] = "";
        if (kiv_settings_load(err, sizeof err) != 0) {
            fprintf(stderr, "kivtool status: settings: %s", err);
            if (!*err || err[strlen(err) - 1] != '\n')
                fputc('\n', stderr);
            return 2;
        }
        file = kiv_status_path();
    }
    Fields f;
    bool fresh = false;
    if (kiv_status_load(file, &f, &fresh) != 0) {
        fprintf(stderr, "kivtool status: no status file %s\n", file.c_str());
        return 3;
    }
    if (json)
        print_json(f, fresh);
    else
        print_text(file, f, fresh);
    std::string state;
    for (const auto &[k, v] : f)
        if (k == "state")
            state = v;
    return fresh && state == "registered" ? 0 : 1;
}

const KivtoolRegistrar reg_status({"status", "status [--json] [FILE]   the agent's status file",
                                   status});

} // namespace
