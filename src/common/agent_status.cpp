#include "common/agent_status.h"

#include "common/clock.h"
#include "common/sd_notify.h"
#include "common/settings.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct MainStatus {
    std::string state = "starting";
    long long stateSince = 0;
    std::string server;
    unsigned localPort = 0;
    long long lastRegistration = 0;
    std::string lastAnswer;
    long long lastKeepAlive = 0;
    long long lastFromServer = 0;
    long sessionsStarted = 0;
    Fields lastEnd; // last_end_* of the last session folded in
    long long lastEndAt = 0;
};

MainStatus g_main;
bool g_enabled = false;

long long wall_s() {
    return static_cast<long long>(kiv_clock.wall_s());
}

// The machine's own monotonic clock, not the agent's seam: a reader in
// another process compares it with its reading of the same clock.
long long machine_mono_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string run_dir(const std::string &path) {
    return path + ".d";
}

// Values stay on their line whatever a viewer sent.
std::string clean(const std::string &v) {
    std::string out;
    for (char c : v)
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    return out;
}

bool read_fields(const std::string &file, Fields *f) {
    FILE *in = fopen(file.c_str(), "re");
    if (!in)
        return false;
    char line[1024];
    while (fgets(line, sizeof line, in)) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        size_t eq = l.find('=');
        if (eq != std::string::npos)
            f->emplace_back(l.substr(0, eq), l.substr(eq + 1));
    }
    fclose(in);
    return true;
}

std::string field(const Fields &f, const std::string &key) {
    for (const auto &[k, v] : f)
        if (k == key)
            return v;
    return "";
}

bool pid_alive(long pid) {
    return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// Writes text to file through a temporary name and a rename, so a reader
// sees the old file or the new one, never a part.
int write_atomically(const std::string &file, const std::string &text) {
    std::string tmp = file + ".tmp" + std::to_string(getpid());
    FILE *out = fopen(tmp.c_str(), "we");
    if (!out)
        return -1;
    bool ok = fwrite(text.data(), 1, text.size(), out) == text.size();
    ok = fclose(out) == 0 && ok;
    if (!ok || rename(tmp.c_str(), file.c_str()) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

struct SessionFile {
    std::string name;
    Fields f;
};

std::vector<SessionFile> session_files(const std::string &dir) {
    std::vector<SessionFile> out;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        if (strncmp(e->d_name, "session.", 8) != 0 || strstr(e->d_name, ".tmp"))
            continue;
        SessionFile s{e->d_name, {}};
        if (read_fields(dir + "/" + s.name, &s.f))
            out.push_back(std::move(s));
    }
    closedir(d);
    std::sort(out.begin(), out.end(),
              [](const SessionFile &a, const SessionFile &b) { return a.name < b.name; });
    return out;
}

// A session file's end, as last_end_* fields; a session whose process is
// gone without an end was killed.
Fields end_fields(const Fields &s, bool killed) {
    return {{"last_end_pid", field(s, "pid")},
            {"last_end_viewer", field(s, "viewer")},
            {"last_end_generation", field(s, "generation")},
            {"last_end_path", field(s, "path")},
            {"last_end_at", killed ? std::to_string(wall_s()) : field(s, "ended")},
            {"last_end_reason", killed ? "killed" : field(s, "reason")},
            {"last_end_duration_ms", killed ? "" : field(s, "duration_ms")},
            {"last_end_bytes_in", killed ? "" : field(s, "bytes_in")},
            {"last_end_bytes_out", killed ? "" : field(s, "bytes_out")}};
}

// When a session ended, on the machine's monotonic clock: which of two
// ended last, also when the calendar was stepped between their ends. One
// whose process is gone without an end is taken as ending now.
long long ended_mono_ms(const Fields &s, bool killed) {
    return killed ? machine_mono_ms() : atoll(field(s, "ended_mono_ms").c_str());
}

std::string session_line(const Fields &s) {
    return field(s, "pid") + " " + field(s, "viewer") + " " + field(s, "generation") + " " +
           field(s, "path") + " " + field(s, "since");
}

std::string session_file_path() {
    const char *p = kiv_status_path();
    if (!g_enabled || !*p)
        return "";
    return run_dir(p) + "/session." + std::to_string(getpid());
}

Fields g_session;

} // namespace

extern "C" {

const char *kiv_status_path(void) {
    const char *p = kiv_setting("status_file");
    return p ? p : "";
}

void kiv_status_enable(void) {
    g_enabled = true;
}

int kiv_status_write(void) {
    const std::string path = kiv_status_path();
    if (!g_enabled || path.empty())
        return 0;
    MainStatus &m = g_main;
    if (m.stateSince == 0)
        m.stateSince = wall_s();
    const std::string dir = run_dir(path);
    mkdir(dir.c_str(), 0755);
    std::vector<std::string> running;
    long long lastEndedMono = -1;
    for (const SessionFile &s : session_files(dir)) {
        const bool ended = !field(s.f, "ended").empty();
        const bool gone = !ended && !pid_alive(atol(field(s.f, "pid").c_str()));
        if (!ended && !gone) {
            running.push_back(session_line(s.f));
            continue;
        }
        if (const long long at = ended_mono_ms(s.f, gone); at >= lastEndedMono) {
            lastEndedMono = at;
            m.lastEnd = end_fields(s.f, gone);
        }
        unlink((dir + "/" + s.name).c_str());
    }
    auto t = [](long long v) { return v ? std::to_string(v) : std::string(); };
    std::string text;
    auto add = [&text](const std::string &k, const std::string &v) {
        text += k + "=" + clean(v) + "\n";
    };
    add("pid", std::to_string(getpid()));
    add("written", std::to_string(wall_s()));
    add("written_mono_ms", std::to_string(machine_mono_ms()));
    add("state", m.state);
    add("state_since", t(m.stateSince));
    add("server", m.server);
    add("local_port", m.localPort ? std::to_string(m.localPort) : "");
    add("last_registration", t(m.lastRegistration));
    add("last_answer", m.lastAnswer);
    add("last_keepalive", t(m.lastKeepAlive));
    add("last_from_server", t(m.lastFromServer));
    add("sessions_started", std::to_string(m.sessionsStarted));
    add("sessions_running", std::to_string(running.size()));
    for (const std::string &r : running)
        add("session", r);
    for (const auto &[k, v] : m.lastEnd)
        add(k, v);
    return write_atomically(path, text);
}

void kiv_status_set_state(const char *state) {
    if (!state || (g_main.state == state && g_main.stateSince != 0)) {
        kiv_status_write();
        return;
    }
    g_main.state = state;
    g_main.stateSince = wall_s();
    kiv_status_write();
    if (!g_enabled)
        return;
    // Every agent the supervisor starts says so; the manager keeps the
    // first READY and ignores the rest.
    std::string note;
    if (g_main.state == "registered")
        note = "READY=1\nSTATUS=registered with " + clean(g_main.server) + " from port " +
               std::to_string(g_main.localPort);
    else
        note = "STATUS=" + g_main.state;
    kiv_sd_notify(note.c_str());
}

void kiv_status_registration(const char *server, unsigned local_port, const char *answer) {
    g_main.server = server ? server : "";
    g_main.localPort = local_port;
    g_main.lastRegistration = wall_s();
    g_main.lastFromServer = g_main.lastRegistration; // the answer came from it
    g_main.lastAnswer = answer ? answer : "";
    kiv_status_write();
}

void kiv_status_keep_alive(void) {
    g_main.lastKeepAlive = wall_s();
    kiv_status_write();
}

void kiv_status_from_server(void) {
    g_main.lastFromServer = wall_s();
    kiv_status_write();
}

void kiv_status_session_started(void) {
    ++g_main.sessionsStarted;
    kiv_status_write();
}

void kiv_status_session_begin(const char *viewer, const char *generation, const char *path) {
    const std::string file = session_file_path();
    if (file.empty())
        return;
    const std::string since = field(g_session, "since");
    g_session = {{"pid", std::to_string(getpid())},
                 {"viewer", clean(viewer ? viewer : "")},
                 {"generation", generation ? generation : ""},
                 {"path", path ? path : ""},
                 {"since", since.empty() ? std::to_string(wall_s()) : since}};
    std::string text;
    for (const auto &[k, v] : g_session)
        text += k + "=" + v + "\n";
    write_atomically(file, text);
}

void kiv_status_session_end(const char *reason, int64_t duration_ms, uint64_t bytes_in,
                            uint64_t bytes_out) {
    const std::string file = session_file_path();
    if (file.empty())
        return;
    if (g_session.empty())
        kiv_status_session_begin("", "unknown", "");
    std::string text;
    for (const auto &[k, v] : g_session)
        text += k + "=" + v + "\n";
    text += "ended=" + std::to_string(wall_s()) +
            "\nended_mono_ms=" + std::to_string(machine_mono_ms()) +
            "\nreason=" + (reason ? reason : "") + "\nduration_ms=" + std::to_string(duration_ms) +
            "\nbytes_in=" + std::to_string(bytes_in) + "\nbytes_out=" + std::to_string(bytes_out) +
            "\n";
    write_atomically(file, text);
}

} // extern "C"

int kiv_status_load(const std::string &path,
                    std::vector<std::pair<std::string, std::string>> *fields, bool *fresh) {
    Fields f;
    if (!read_fields(path, &f))
        return -1;
    const long long written = atoll(field(f, "written_mono_ms").c_str());
    const long long age = machine_mono_ms() - written;
    *fresh = pid_alive(atol(field(f, "pid").c_str())) && written > 0 && age >= 0 &&
             age <= static_cast<long long>(KIV_STATUS_FRESH_S) * 1000;
    // What the sessions said since the file was written.
    Fields out;
    Fields lastEnd;
    std::vector<std::string> running;
    long long lastEndedMono = -1;
    for (const SessionFile &s : session_files(run_dir(path))) {
        if (field(s.f, "ended").empty()) {
            if (pid_alive(atol(field(s.f, "pid").c_str())))
                running.push_back(session_line(s.f));
        } else if (const long long at = ended_mono_ms(s.f, false); at >= lastEndedMono) {
            lastEndedMono = at;
            lastEnd = end_fields(s.f, false);
        }
    }
    for (const auto &kv : f) {
        if (kv.first == "session" || kv.first == "sessions_running")
            continue;
        if (!lastEnd.empty() && kv.first.rfind("last_end_", 0) == 0)
            continue;
        out.push_back(kv);
    }
    out.emplace_back("sessions_running", std::to_string(running.size()));
    for (const std::string &r : running)
        out.emplace_back("session", r);
    for (const auto &kv : lastEnd)
        out.push_back(kv);
    *fields = std::move(out);
    return 0;
}
