// Viewers that vanish without a close, in every session kind: killed
// outright, or their host cut off by the viewer's router. Nothing tells the
// camera; its session process, forwarder and tunnel interface must go
// within the limit that applies to the kind, and the agent go on serving.
#include "fault_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace e2e;

struct Vanishing {
    const char *version, *mode;
    bool killed;        // SIGKILL; else the viewer's host is cut off
    int limit_s;        // when the camera must have ended the session by
    const char *reason; // the session end line's cause
};

// A newer viewer's tunnel ends after 60 s without a frame; an older
// viewer's command loop after 30 s without a command. A killed viewer's
// connection to the relay is closed by the kernel, and the relay closes
// the camera's side at once.
constexpr Vanishing kCases[] = {
    {"030000", "p2p", true, 60, "silence limit"},  {"030000", "relay", true, 0, "viewer closed"},
    {"020900", "p2p", true, 30, "silence limit"},  {"020900", "relay", true, 0, "viewer closed"},
    {"030000", "p2p", false, 60, "silence limit"}, {"030000", "relay", false, 60, "silence limit"},
    {"020900", "p2p", false, 30, "silence limit"}, {"020900", "relay", false, 30, "silence limit"},
};

// What a loaded machine may add to a limit: the tunnel looks at its clock
// once a second through the relay, and the session's end and reaping take
// their moment.
constexpr int kMarginS = 12;

std::string name_of(const Vanishing &c) {
    return std::string(c.version) + " " + c.mode + (c.killed ? " killed" : " cut off");
}

TEST(WorldFaultViewers, VanishedViewersSessionsEndWithinTheirLimit) {
    NEED_ROOT();
    World w("v", "");
    ASSERT_TRUE(w.up) << w.output;
    const size_t log_start = agent_log(w).size();

    // Every case's viewer holds a session open: a newer viewer's proxy,
    // an older viewer's GETs five seconds apart. Each session's title
    // (session and forwarder carry it) is the one that appeared with it.
    std::vector<std::unique_ptr<BackgroundViewer>> viewers;
    std::vector<std::string> titles;
    int seen = 0;
    for (const Vanishing &c : kCases) {
        SCOPED_TRACE(name_of(c));
        ASSERT_TRUE(registered_beyond(w, seen, 20000)) << diagnostics(w);
        seen = registrations(w);
        const std::map<std::string, int> before = session_titles(w);
        const bool newer = std::string(c.version) == "030000";
        const std::string tag = std::to_string(viewers.size());
        viewers.push_back(std::make_unique<BackgroundViewer>(
            w, tag,
            viewer_args(w, c.version, c.mode) +
                (newer ? " proxy"
                       : " get --repeat 100 --interval 5000 -o /tmp/kivt-fault-" + w.name + "-" +
                             tag + ".jpg /snapshot.jpg")));
        const BackgroundViewer &v = *viewers.back();
        ASSERT_GT(v.pid, 0) << v.output();
        ASSERT_TRUE(v.shows(newer ? "RTSP " : "answer 1 of", 30000))
            << v.output() << diagnostics(w);
        std::string title;
        ASSERT_TRUE(wait_until(5000, [&] {
            for (const auto &[t, n] : session_titles(w))
                if (!before.count(t) &&
                    t.find(std::string(" ") + c.mode + " " + c.version) != std::string::npos)
                    title = t;
            return !title.empty();
        })) << "no session process for this viewer";
        titles.push_back(title);
    }
    const std::string interfaces = tunnel_interfaces(w);
    EXPECT_EQ(std::count(interfaces.begin(), interfaces.end(), ' '), 1)
        << "one tunnel interface for each newer peer-to-peer session: " << interfaces;

    // The killed ones first, so that the kernel's close of a killed
    // viewer's relay connection still leaves the viewer's LAN; then the
    // cut, which takes the rest with no close at all.
    const int64_t killed_at = now_us();
    for (size_t i = 0; i < viewers.size(); ++i) {
        if (kCases[i].killed) {
            ASSERT_EQ(kill(viewers[i]->pid, SIGKILL), 0) << name_of(kCases[i]);
        }
    }
    for (size_t i = 0; i < viewers.size(); ++i) {
        if (kCases[i].killed) {
            ASSERT_TRUE(viewers[i]->shows("status=", 5000)) << name_of(kCases[i]);
        }
    }
    std::string res;
    ASSERT_EQ(world(w.name,
                    "exec viewer-router nft " +
                        shell_quote("table ip kivcut { chain cut { type filter hook "
                                    "forward priority -10; policy accept; ip saddr " +
                                    w.env("viewer_ip") + " drop; ip daddr " + w.env("viewer_ip") +
                                    " drop; }; }"),
                    &res),
              0)
        << res;
    const int64_t cut_at = now_us();

    // One wait for all of them: each session's processes gone, measured
    // from its own fault.
    std::vector<double> gone_after(viewers.size(), -1);
    int longest = 0;
    for (const Vanishing &c : kCases)
        longest = std::max(longest, c.limit_s);
    wait_until((longest + kMarginS) * 1000, [&] {
        const std::map<std::string, int> now = session_titles(w);
        bool all = true;
        for (size_t i = 0; i < viewers.size(); ++i) {
            if (gone_after[i] < 0 && !now.count(titles[i]))
                gone_after[i] = double(now_us() - (kCases[i].killed ? killed_at : cut_at)) / 1e6;
            all = all && gone_after[i] >= 0;
        }
        return all;
    });
    const std::string ends = session_ends_from(w, log_start);
    for (size_t i = 0; i < viewers.size(); ++i) {
        const Vanishing &c = kCases[i];
        SCOPED_TRACE(name_of(c));
        printf("[ measured ] %-22s gone after %5.1f s (limit %d s)\n", name_of(c).c_str(),
               gone_after[i], c.limit_s);
        EXPECT_GE(gone_after[i], 0) << titles[i] << " still runs" << diagnostics(w);
        EXPECT_LE(gone_after[i], c.limit_s + kMarginS) << titles[i];
        // The title names the viewer as the end line does.
        const std::string viewer = titles[i].substr(
            titles[i].find("session ") + 8,
            titles[i].find(' ', titles[i].find("session ") + 8) - titles[i].find("session ") - 8);
        const std::string line_start =
            "session end: viewer " + viewer + " " +
            (std::string(c.version) == "030000" ? "tunnel " : "command ") + c.mode + " ";
        const size_t at = ends.find(line_start);
        ASSERT_NE(at, std::string::npos) << ends;
        const std::string line = ends.substr(at, ends.find('\n', at) - at);
        EXPECT_EQ(line.substr(line.rfind(": ") + 2), c.reason) << line;
    }
    EXPECT_EQ(tunnel_interfaces(w), "") << "tunnel interfaces left behind";

    // The viewer's LAN back, the cut-off viewers gone for good: the same
    // agent serves the next viewer of every kind.
    ASSERT_EQ(world(w.name, "exec viewer-router nft delete table ip kivcut", &res), 0) << res;
    viewers.clear();
    expect_four_paths(w);
    const std::string status = read_text(w.env("state") + "/agent.status");
    EXPECT_EQ(status.rfind("0 - ", 0), 0u) << status << diagnostics(w);
    for (size_t i = 0; i < std::size(kCases); ++i)
        unlink(("/tmp/kivt-fault-" + w.name + "-" + std::to_string(i) + ".jpg").c_str());
}

} // namespace
