// The camera's calendar stepped under a running agent, as NTP steps the
// clock of a camera that booted in 1970 or an operator corrects it: by
// years forward during registration, punching and each kind of session, by
// an hour back under sessions whose viewers vanished. Nothing live may be
// dropped and nothing dead kept: every wait and limit is on the monotonic
// clock, which a step leaves alone.
//
// The world runs the camera's agent on a calendar that `lab/world clock`
// moves (only CLOCK_REALTIME and its views; the monotonic clock runs on, as
// under a real step). Each step lands at a moment the test has seen in the
// agent's log or a viewer's output, and is checked to have landed there.
#include "world_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace e2e;

constexpr long long kYear = 365LL * 86400;

bool wait_until(int timeout_ms, const auto &done) {
    for (int64_t end = now_us() + int64_t(timeout_ms) * 1000; now_us() < end; usleep(50000))
        if (done())
            return true;
    return done();
}

// Occurrences of text in s from offset on.
int count_from(const std::string &s, const std::string &text, size_t offset) {
    int n = 0;
    for (size_t at = offset; (at = s.find(text, at)) != std::string::npos; at += text.size())
        ++n;
    return n;
}

// Sets the camera's calendar shift_s seconds from the machine's.
int set_calendar(const World &w, long long shift_s, std::string *out) {
    return world(w.name,
                 std::string("clock camera ") + (shift_s < 0 ? "-" : "+") +
                     std::to_string(llabs(shift_s)),
                 out);
}

// The calendar a session process read as it began: the seconds of the
// agent log's last "stage 3" line from offset on, or -1.
long long session_calendar(const World &w, size_t offset) {
    const std::string log = agent_log(w);
    size_t at = log.rfind("<1700>");
    if (at == std::string::npos || at < offset)
        return -1;
    return atoll(log.c_str() + at + 6);
}

std::map<std::string, std::string> fields_of(const std::string &text) {
    std::map<std::string, std::string> f;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (size_t eq = line.find('='); eq != std::string::npos)
            f.emplace(line.substr(0, eq), line.substr(eq + 1));
    return f;
}

std::map<std::string, std::string> agent_status(const World &w) {
    return fields_of(read_text(w.env("state") + "/cam1/kivagent.status"));
}

// The running session of generation ("command", "tunnel") on path, by the
// file it keeps beside the agent's status file; 0 when there is none.
pid_t session_pid(const World &w, const std::string &generation, const std::string &path) {
    const std::string dir = w.env("state") + "/cam1/kivagent.status.d";
    pid_t found = 0;
    DIR *d = opendir(dir.c_str());
    while (d) {
        dirent *e = readdir(d);
        if (!e)
            break;
        std::string name = e->d_name;
        if (name.rfind("session.", 0) != 0 || name.find(".tmp") != std::string::npos)
            continue;
        auto f = fields_of(read_text(dir + "/" + name));
        if (f["generation"] == generation && f["path"] == path && f.count("ended") == 0 &&
            kill(atoi(f["pid"].c_str()), 0) == 0)
            found = atoi(f["pid"].c_str());
    }
    if (d)
        closedir(d);
    return found;
}

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::istringstream in(
        read_text("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    for (pid_t c; in >> c;)
        out.push_back(c);
    return out;
}

bool alive(pid_t pid) {
    return pid > 0 && kill(pid, 0) == 0;
}

// A viewer's script run in the background in the viewer's LAN; its output
// goes to out.
struct ViewerScript {
    std::string base, script, out;
    ViewerScript(const World &w, const std::string &tag, const std::string &body)
        : base("/tmp/kivt-clock-" + w.name + "-" + tag), script(base + ".sh"), out(base + ".out") {
        std::ofstream(script) << body;
        unlink(out.c_str());
        unlink((base + ".stepped").c_str());
        std::string res;
        EXPECT_EQ(world(w.name,
                        "exec viewer sh -c " +
                            shell_quote("sh " + script + " </dev/null >" + out + " 2>&1 &"),
                        &res),
                  0)
            << res;
    }
    ~ViewerScript() {
        for (const char *suffix : {".sh", ".out", ".stepped", ".proxy", ".1.jpg", ".2.jpg", ".jpg"})
            unlink((base + suffix).c_str());
    }
    std::string text() const { return read_text(out); }
    bool shows(const std::string &s, int timeout_ms) const {
        return wait_until(timeout_ms, [&] { return text().find(s) != std::string::npos; });
    }
    // Lets a script waiting for the step go on.
    void stepped() const { std::ofstream(base + ".stepped") << "1\n"; }
    int status() const {
        const std::string t = text();
        size_t at = t.rfind("status=");
        return at == std::string::npos ? -1 : atoi(t.c_str() + at + 7);
    }
};

// A newer viewer's proxy: a snapshot; then, while the live stream plays
// for five seconds, the step; a snapshot after it.
std::string newer_viewer_script(const World &w, const std::string &base, const char *mode) {
    std::ostringstream s;
    s << "kivview --cloud " << w.env("cloud_ip") << " --camera " << w.env("camera_id")
      << " --timeout 20 --mode " << mode << " proxy >" << base << ".proxy 2>&1 & pid=$!\n"
      << "for i in $(seq 300); do grep -q '^RTSP ' " << base << ".proxy && break; sleep 0.1; done\n"
      << "h=$(awk '$1==\"HTTP\" {print $2}' " << base << ".proxy)\n"
      << "r=$(awk '$1==\"RTSP\" {print $2}' " << base << ".proxy)\n"
      << "curl -s --max-time 20 -o " << base << ".1.jpg http://127.0.0.1:$h/snapshot.jpg\n"
      << "echo first=$?\n"
      << "timeout 20 ffprobe -v error -rtsp_transport tcp -count_frames -select_streams v:0 "
         "-read_intervals %+5 -show_entries stream=nb_read_frames -of csv=p=0 "
         "rtsp://127.0.0.1:$r/stream1 >"
      << base << ".frames 2>&1 & fp=$!\n"
      << "for i in $(seq 600); do [ -e " << base << ".stepped ] && break; sleep 0.05; done\n"
      << "curl -s --max-time 20 -o " << base << ".2.jpg http://127.0.0.1:$h/snapshot.jpg\n"
      << "echo second=$?\n"
      << "wait $fp; echo frames=$(cat " << base << ".frames); rm -f " << base << ".frames\n"
      << "kill -INT $pid; wait $pid; s=$?; cat " << base << ".proxy; echo status=$s\n";
    return s.str();
}

// An older viewer: three requests over one session, three seconds apart.
std::string older_viewer_script(const World &w, const std::string &base, const char *mode) {
    return "kivview --cloud " + w.env("cloud_ip") + " --camera " + w.env("camera_id") +
           " --timeout 20 --viewer-version 020900 --mode " + mode +
           " get --repeat 3 --interval 3000 -o " + base + ".jpg /snapshot.jpg; echo status=$?\n";
}

// The cloud server stopped (SIGSTOP) for as long as this lives.
struct CloudPaused {
    pid_t pid;
    explicit CloudPaused(const World &w)
        : pid(atoi(read_text(w.env("state") + "/cloud.pid").c_str())) {
        if (pid > 0)
            kill(pid, SIGSTOP);
    }
    void resume() {
        if (pid > 0)
            kill(pid, SIGCONT);
        pid = 0;
    }
    ~CloudPaused() { resume(); }
};

TEST(WorldClock, ForwardStepsDropNothingLive) {
    NEED_ROOT();
    World w("k", "--camera-clock +0");
    ASSERT_TRUE(w.up) << w.output;
    ASSERT_TRUE(registered_beyond(w, 0, 20000)) << diagnostics(w);
    const std::string snapshot = served_snapshot(w);
    ASSERT_FALSE(snapshot.empty());
    long long shift = 0;
    std::string res;

    {
        SCOPED_TRACE("during registration");
        // With the cloud server stopped the restarted agent's registration
        // waits for its answer; the step lands in that wait. A wait on the
        // calendar would end at once and send the registration again.
        CloudPaused paused(w);
        ASSERT_GT(paused.pid, 0);
        const size_t from = agent_log(w).size();
        const int seen = registrations(w);
        ASSERT_EQ(world(w.name, "restart agent", &res), 0) << res;
        ASSERT_TRUE(wait_until(10000, [&] {
            return count_from(agent_log(w), "<456>Sending register packet", from) > 0;
        })) << agent_log(w).substr(from);
        shift += 3 * kYear;
        ASSERT_EQ(set_calendar(w, shift, &res), 0) << res;
        // A stray datagram wakes the wait, which goes on within its limit:
        // a limit on the calendar would be found passed and the
        // registration sent again. The server wakes 1.5 s later.
        pid_t agent = 0;
        ASSERT_EQ(agent_restarts(w, &agent), 0);
        ASSERT_GT(agent, 0);
        ASSERT_EQ(
            world(w.name,
                  "exec camera bash -c " +
                      shell_quote("for p in $(ss -Huanp | grep 'pid=" + std::to_string(agent) +
                                  ",' | awk '{print $4}' | sed 's/.*://'); do "
                                  "echo stray >/dev/udp/127.0.0.1/$p; echo $p; done"),
                  &res),
            0)
            << res;
        ASSERT_FALSE(res.empty()) << "no socket of the agent's to send to";
        EXPECT_FALSE(wait_until(
            1500,
            [&] { return count_from(agent_log(w), "<456>Sending register packet", from) > 1; }))
            << "the registration was sent again while the server was silent\n"
            << agent_log(w).substr(from);
        paused.resume();
        ASSERT_TRUE(registered_beyond(w, seen, 10000)) << diagnostics(w);
        const std::string after = agent_log(w);
        EXPECT_EQ(count_from(after, "<456>Sending register packet", from), 1) << after.substr(from);
        EXPECT_EQ(count_from(after, "stage 1", from), 0) << after.substr(from);
        EXPECT_GT(count_from(after, "ignored a datagram from 127.0.0.1", from), 0)
            << "the stray datagram never woke the wait\n"
            << after.substr(from);
        // The restarted agent is on the stepped calendar (its option kept).
        EXPECT_TRUE(wait_until(5000, [&] { return agent_status(w)["state"] == "registered"; }));
        EXPECT_GE(atoll(agent_status(w)["last_registration"].c_str()), time(nullptr) + shift - 60)
            << "the step did not reach the agent";
    }

    struct SessionCase {
        const char *version, *mode, *path, *punch;
    } cases[] = {{"030000", "p2p", "p2p", "ok"},
                 {"030000", "relay", "relay", "skipped"},
                 {"020900", "p2p", "p2p", "ok"},
                 {"020900", "relay", "relay", "skipped"}};
    // The agent registers again after each request; a viewer asking
    // before that would be sent to the old port.
    int seen = registrations(w) - 1;
    for (const SessionCase &c : cases) {
        SCOPED_TRACE(std::string("during a session: ") + c.version + " " + c.mode);
        ASSERT_TRUE(registered_beyond(w, seen, 20000)) << diagnostics(w);
        seen = registrations(w);
        const size_t from = agent_log(w).size();
        const bool newer = std::string(c.version) == "030000";
        const std::string tag = std::string(c.version) + c.mode;
        const std::string base = "/tmp/kivt-clock-" + w.name + "-" + tag;
        ViewerScript v(w, tag,
                       newer ? newer_viewer_script(w, base, c.mode)
                             : older_viewer_script(w, base, c.mode));
        if (newer) {
            ASSERT_TRUE(v.shows("first=", 40000)) << v.text() << diagnostics(w);
            // The stream flows: the session holds a connection to the
            // camera's RTSP server.
            ASSERT_TRUE(wait_until(
                15000,
                [&] {
                    world(w.name, "exec camera ss -Htn state established '( dport = :554 )'", &res);
                    return !res.empty();
                }))
                << v.text() << diagnostics(w);
        } else {
            ASSERT_TRUE(v.shows("answer 1 of 3", 40000)) << v.text() << diagnostics(w);
        }
        // The session began on the calendar of the step before.
        EXPECT_GE(session_calendar(w, from), time(nullptr) + shift - 60)
            << agent_log(w).substr(from);
        shift += 3 * kYear;
        ASSERT_EQ(set_calendar(w, shift, &res), 0) << res;
        if (!newer) {
            ASSERT_EQ(v.text().find("answer 2 of 3"), std::string::npos)
                << "the step came after the second request\n"
                << v.text();
        }
        v.stepped();
        ASSERT_TRUE(v.shows("status=", 60000)) << v.text() << diagnostics(w);
        const std::string ran = v.text();
        EXPECT_EQ(v.status(), 0) << ran << diagnostics(w);
        EXPECT_EQ(summary_of(ran)["path"], c.path) << ran;
        EXPECT_EQ(summary_of(ran)["punch"], c.punch) << ran;
        if (newer) {
            EXPECT_NE(ran.find("first=0"), std::string::npos) << ran;
            EXPECT_NE(ran.find("second=0"), std::string::npos) << ran;
            EXPECT_TRUE(read_text(base + ".2.jpg") == snapshot) << "the snapshot after the step";
            // 15 frames a second for five seconds; a stream cut at the step
            // has a fraction of a second's worth.
            size_t fr = ran.find("frames=");
            EXPECT_GT(fr == std::string::npos ? 0 : atoi(ran.c_str() + fr + 7), 50) << ran;
        } else {
            EXPECT_NE(ran.find("answer 3 of 3"), std::string::npos) << ran;
            EXPECT_TRUE(read_text(base + ".jpg") == snapshot) << "the last answer after the step";
        }
    }

    {
        SCOPED_TRACE("during punching");
        // A newer viewer that may not fall back to the relay: the camera
        // punches for its whole window (2 s). The viewer's router drops
        // what the two send each other until 0.8 s into the window, so the
        // exchange can only complete after the step, which lands before.
        // A window on the calendar would close at the step and the punch
        // fail.
        ASSERT_TRUE(registered_beyond(w, seen, 20000)) << diagnostics(w);
        seen = registrations(w);
        const std::string camera_wan = w.env("camera_router_ip"), viewer = w.env("viewer_ip");
        const std::string hold =
            "table ip kivhold { chain hold { type filter hook forward priority -10; "
            "policy accept; ip saddr " +
            viewer + " ip daddr " + camera_wan + " drop; ip saddr " + camera_wan + " ip daddr " +
            viewer + " drop; }; }";
        ASSERT_EQ(world(w.name, "exec viewer-router nft " + shell_quote(hold), &res), 0) << res;
        const size_t from = agent_log(w).size();
        const std::string base = "/tmp/kivt-clock-" + w.name + "-punch";
        ViewerScript v(w, "punch",
                       "kivview --cloud " + w.env("cloud_ip") + " --camera " + w.env("camera_id") +
                           " --timeout 20 --mode p2p get -o " + base +
                           ".jpg /snapshot.jpg; echo status=$?\n");
        ASSERT_TRUE(wait_until(
            20000, [&] { return count_from(agent_log(w), "<814>handle CODE_TRG_V2", from) > 0; }))
            << v.text() << diagnostics(w);
        const int64_t window_at = now_us();
        shift += 3 * kYear;
        ASSERT_EQ(set_calendar(w, shift, &res), 0) << res;
        while (now_us() < window_at + 800000)
            usleep(10000);
        ASSERT_EQ(world(w.name, "exec viewer-router nft delete table ip kivhold", &res), 0) << res;
        ASSERT_EQ(count_from(agent_log(w), "<821>timeout", from), 0)
            << "the punching window (2 s) closed within 0.8 s of the camera taking the request\n"
            << agent_log(w).substr(from);
        ASSERT_TRUE(v.shows("status=", 40000)) << v.text() << diagnostics(w);
        const std::string ran = v.text();
        EXPECT_EQ(v.status(), 0) << ran << diagnostics(w);
        EXPECT_EQ(summary_of(ran)["path"], "p2p") << ran;
        EXPECT_EQ(summary_of(ran)["punch"], "ok") << ran;
        EXPECT_TRUE(read_text(base + ".jpg") == snapshot);
    }

    // Registered all along, by the agent `restart agent` started.
    EXPECT_TRUE(registered_beyond(w, seen, 20000)) << diagnostics(w);
    EXPECT_EQ(agent_restarts(w), 0) << diagnostics(w);
    EXPECT_EQ(cloud_log(w).find("offline"), std::string::npos) << diagnostics(w);
    // What the calendar's library keeps in /dev/shm (named after the first
    // process it loaded in, the supervisor) stays with the agent's
    // processes instead of on the machine.
    const std::string supervisor = read_text(w.env("state") + "/agent.pid");
    ASSERT_GT(atoi(supervisor.c_str()), 0);
    EXPECT_NE(access(("/proc/" + std::to_string(atoi(supervisor.c_str())) +
                      "/root/dev/shm/faketime_shm_" + std::to_string(atoi(supervisor.c_str())))
                         .c_str(),
                     F_OK),
              -1)
        << "the library's memory is not where the test looks for it";
    EXPECT_EQ(
        access(("/dev/shm/faketime_shm_" + std::to_string(atoi(supervisor.c_str()))).c_str(), F_OK),
        -1)
        << "the calendar's shared memory is left in the machine's /dev/shm";
}

TEST(WorldClockSilence, BackStepEndsVanishedSessionsOnTime) {
    NEED_ROOT();
    World w("q", "--camera-clock +0");
    ASSERT_TRUE(w.up) << w.output;
    ASSERT_TRUE(registered_beyond(w, 0, 20000)) << diagnostics(w);
    std::string res;

    // Two viewers whose sessions go quiet once served: an older one between
    // two requests two minutes apart, a newer one's idle proxy.
    struct Vanishing {
        const char *tag, *generation;
        int limit_s; // the session's silence limit
        std::string body(const World &w, const std::string &base) const {
            std::string run =
                std::string(tag) == "older"
                    ? "kivview --cloud " + w.env("cloud_ip") + " --camera " + w.env("camera_id") +
                          " --timeout 20 --viewer-version 020900 --mode p2p get --repeat 2 "
                          "--interval 120000 -o " +
                          base + ".jpg /snapshot.jpg"
                    : "kivview --cloud " + w.env("cloud_ip") + " --camera " + w.env("camera_id") +
                          " --timeout 20 --mode p2p proxy >" + base + ".proxy 2>&1";
            std::string s = run + " & echo pid=$!\n";
            if (std::string(tag) == "newer")
                s += "for i in $(seq 300); do grep -q '^HTTP ' " + base +
                     ".proxy && break; sleep 0.1; done\n"
                     "curl -s --max-time 20 -o /dev/null http://127.0.0.1:$(awk '$1==\"HTTP\" "
                     "{print $2}' " +
                     base + ".proxy)/snapshot.jpg; echo first=$?\n";
            return s + "wait\n";
        }
    } kinds[] = {{"older", "command", 30}, {"newer", "tunnel", 60}};
    struct Live {
        std::unique_ptr<ViewerScript> v;
        pid_t viewer = 0, session = 0;
        std::vector<pid_t> helpers;
    } live[2];
    int seen = 0;
    for (int i = 0; i < 2; ++i) {
        const Vanishing &k = kinds[i];
        SCOPED_TRACE(k.tag);
        ASSERT_TRUE(registered_beyond(w, seen, 20000)) << diagnostics(w);
        seen = registrations(w);
        const std::string base = "/tmp/kivt-clock-" + w.name + "-" + k.tag;
        live[i].v = std::make_unique<ViewerScript>(w, k.tag, k.body(w, base));
        ASSERT_TRUE(live[i].v->shows(i == 0 ? "answer 1 of 2" : "first=0", 40000))
            << live[i].v->text() << diagnostics(w);
        const std::string t = live[i].v->text();
        live[i].viewer = atoi(t.c_str() + t.find("pid=") + 4);
        ASSERT_TRUE(wait_until(5000, [&] {
            return (live[i].session = session_pid(w, k.generation, "p2p")) > 0;
        })) << diagnostics(w);
        live[i].helpers = children_of(live[i].session);
    }

    // The viewers' host drops off the network, and the viewers die without a
    // word; then the camera's calendar goes back an hour.
    const std::string cut = "table ip kivcut { chain cut { type filter hook forward priority -10; "
                            "policy accept; ip saddr " +
                            w.env("viewer_ip") + " drop; ip daddr " + w.env("viewer_ip") +
                            " drop; }; }";
    ASSERT_EQ(world(w.name, "exec viewer-router nft " + shell_quote(cut), &res), 0) << res;
    for (const Live &l : live)
        ASSERT_EQ(kill(l.viewer, SIGKILL), 0);
    const int64_t cut_at = now_us();
    const size_t cloud_from = cloud_log(w).size();
    ASSERT_EQ(set_calendar(w, -3600, &res), 0) << res;

    // Each session ends by its limit, counted on the monotonic clock; a
    // limit on the calendar would hold it for another hour.
    double ended_s[2] = {-1, -1};
    wait_until((kinds[1].limit_s + 20) * 1000, [&] {
        for (int i = 0; i < 2; ++i)
            if (ended_s[i] < 0 && !alive(live[i].session))
                ended_s[i] = double(now_us() - cut_at) / 1e6;
        return ended_s[0] >= 0 && ended_s[1] >= 0;
    });
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(kinds[i].tag);
        std::cout << "[ measured ] " << kinds[i].tag << " p2p session of a vanished viewer ended "
                  << ended_s[i] << " s after it vanished (limit " << kinds[i].limit_s << " s)\n";
        // Well before its limit, something else than the silence ended it.
        EXPECT_GE(ended_s[i], kinds[i].limit_s / 2) << "ended long before its silence limit";
        EXPECT_LE(ended_s[i], kinds[i].limit_s + 10) << diagnostics(w);
        EXPECT_GE(ended_s[i], 0) << "still running " << kinds[i].limit_s + 20
                                 << " s after its viewer vanished" << diagnostics(w);
        for (pid_t h : live[i].helpers)
            EXPECT_FALSE(alive(h)) << "pid " << h << " of the session outlived it";
    }
    EXPECT_TRUE(wait_until(5000, [&] {
        world(w.name, "exec camera ip -o link show type tun", &res);
        return res.empty();
    })) << res;

    // Present all the while: a keep-alive after the step, no restart.
    EXPECT_NE(cloud_log(w).find("keep-alive from", cloud_from), std::string::npos)
        << diagnostics(w);
    EXPECT_EQ(agent_restarts(w), 0) << diagnostics(w);

    // And the next viewer is served.
    ASSERT_EQ(world(w.name, "exec viewer-router nft delete table ip kivcut", &res), 0) << res;
    ASSERT_TRUE(registered_beyond(w, seen, 20000)) << diagnostics(w);
    std::string body;
    ViewerRun r = fetch_snapshot(w, "030000", "p2p", &body);
    EXPECT_EQ(r.status, 0) << r.output << diagnostics(w);
    EXPECT_TRUE(body == served_snapshot(w));
}

} // namespace
