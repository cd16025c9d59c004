// The servers a session leans on failing under it: the relay killed in
// the middle of a session of each generation and gone when the next one
// starts; the camera's RTSP server killed in the middle of a stream; its
// web server killed in the middle of a transfer, and stalled (accepting,
// never answering) beyond the limits the camera reads its answers with.
// Each ends as a viewer and an operator can tell, and the agent serves the
// next viewer of every kind afterwards.
#include "fault_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

using namespace e2e;

// The camera's established TCP connections from its port (80, 554), one
// line each; with info, each followed by what ss knows of it.
std::string served_from(const World &w, int port, bool info = false) {
    std::string out;
    world(w.name,
          std::string("exec camera ss -Htn") + (info ? "i" : "") +
              " state established '( sport = :" + std::to_string(port) + " )'",
          &out);
    return out;
}

int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at)
        ++n;
    return n;
}

long bytes_sent(const std::string &ss) {
    size_t at = ss.find("bytes_sent:");
    return at == std::string::npos ? 0 : atol(ss.c_str() + at + 11);
}

class WorldFaultServers : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (geteuid() == 0)
            w_ = new World("s", "");
    }
    static void TearDownTestSuite() {
        delete w_;
        w_ = nullptr;
    }
    void SetUp() override {
        NEED_ROOT();
        ASSERT_TRUE(w_->up) << w_->output;
        // Every case starts when the agent has registered since the last
        // viewer, so its first viewer is not sent to a port it left.
        ASSERT_TRUE(registered_beyond(*w_, seen_, 20000)) << diagnostics(*w_);
        seen_ = registrations(*w_);
        log_at_ = agent_log(*w_).size();
    }
    // A viewer whose request follows the previous one's registration.
    void next_turn() {
        ASSERT_TRUE(registered_beyond(*w_, seen_, 20000)) << diagnostics(*w_);
        seen_ = registrations(*w_);
    }
    std::string new_log() const { return agent_log(*w_).substr(log_at_); }
    static World *w_;
    static int seen_;
    size_t log_at_ = 0;
};

World *WorldFaultServers::w_ = nullptr;
int WorldFaultServers::seen_ = 0;

TEST_F(WorldFaultServers, RelayKilledInSessionsAndGoneForTheNext) {
    const World &w = *w_;
    BackgroundViewer newer(w, "rn", viewer_args(w, "030000", "relay") + " proxy");
    ASSERT_TRUE(newer.shows("RTSP ", 30000)) << newer.output() << diagnostics(w);
    next_turn();
    const std::string body = "/tmp/kivt-fault-" + w.name + "-ro.jpg";
    BackgroundViewer older(w, "ro",
                           viewer_args(w, "020900", "relay") +
                               " get --repeat 3 --interval 4000 -o " + body + " /snapshot.jpg");
    ASSERT_TRUE(older.shows("answer 1 of 3", 30000)) << older.output() << diagnostics(w);
    ASSERT_EQ(kill(party_pid(w, "relay"), SIGKILL), 0);

    ASSERT_TRUE(newer.shows("status=", 10000)) << newer.output();
    ASSERT_TRUE(older.shows("status=", 15000)) << older.output();
    EXPECT_EQ(newer.status(), 6) << newer.output();
    EXPECT_NE(newer.output().find("kivview: the session ended early"), std::string::npos)
        << newer.output();
    EXPECT_EQ(older.status(), 6) << older.output();
    EXPECT_NE(older.output().find("the session ended early (no answer to request 2)"),
              std::string::npos)
        << older.output();
    // The relay's close is all the camera sees; each session ends at once
    // and says so.
    const std::string ends = session_ends_from(w, log_at_);
    EXPECT_EQ(count_of(ends, " tunnel relay "), 1) << ends;
    EXPECT_EQ(count_of(ends, " command relay "), 1) << ends;
    unlink(body.c_str());

    // No relay at all when the next sessions start: the viewer is told the
    // relay refused, the camera logs that it could not reach it.
    for (const char *version : {"030000", "020900"}) {
        SCOPED_TRACE(version);
        next_turn();
        const size_t at = agent_log(w).size();
        std::string got;
        ViewerRun r = fetch_snapshot(w, version, "relay", &got);
        EXPECT_EQ(r.status, 5) << r.output;
        EXPECT_NE(r.output.find("kivview: relay " + w.env("relay_ip") + ":" + w.env("relay_port") +
                                ": Connection refused"),
                  std::string::npos)
            << r.output;
        EXPECT_TRUE(got.empty());
        ASSERT_TRUE(wait_until(5000, [&] {
            return session_ends_from(w, at).find(": relay gone") != std::string::npos;
        })) << agent_log(w).substr(at);
        EXPECT_NE(agent_log(w).find("failed to connect to relay server", at), std::string::npos);
    }

    std::string out;
    ASSERT_EQ(world(w.name, "restart relay", &out), 0) << out;
    expect_four_paths(w);
    seen_ = registrations(w);
}

TEST_F(WorldFaultServers, RtspServerKilledInTheMiddleOfAStream) {
    const World &w = *w_;
    // A newer viewer's proxy: the stream read until it stops coming (five
    // seconds without a byte), then a snapshot over the same session.
    const std::string base = "/tmp/kivt-fault-" + w.name + "-rtsp", script = base + ".sh",
                      out = base + ".out", proxy = base + ".proxy";
    std::ofstream(script)
        << "kivview " << viewer_args(w, "030000", "p2p") << " proxy >" << proxy
        << " 2>&1 & pid=$!\n"
        << "for i in $(seq 300); do grep -q '^RTSP ' " << proxy << " && break; sleep 0.1; done\n"
        << "h=$(awk '$1==\"HTTP\" {print $2}' " << proxy << ")\n"
        << "r=$(awk '$1==\"RTSP\" {print $2}' " << proxy << ")\n"
        << "f=$(timeout 30 ffprobe -v error -timeout 5000000 -rtsp_transport tcp -count_frames "
           "-select_streams v:0 -read_intervals %+40 -show_entries stream=nb_read_frames -of "
           "csv=p=0 rtsp://127.0.0.1:$r/stream1); echo ffprobe=$? frames=$f\n"
        << "curl -s --max-time 20 -o /dev/null -w 'snapshot=%{http_code}\\n' "
           "http://127.0.0.1:$h/snapshot.jpg\n"
        << "kill -INT $pid; wait $pid; s=$?; cat " << proxy << "; echo status=$s\n";
    std::string res;
    ASSERT_EQ(world(w.name,
                    "exec viewer sh -c " +
                        shell_quote("sh " + script + " </dev/null >" + out + " 2>&1 &"),
                    &res),
              0)
        << res;
    // Well into the stream: the RTSP server has sent a good part of a
    // second of video.
    ASSERT_TRUE(wait_until(30000, [&] { return bytes_sent(served_from(w, 554, true)) > 200000; }))
        << read_text(out) << diagnostics(w);
    const int64_t killed_at = now_us();
    ASSERT_EQ(kill(party_pid(w, "rtsp1"), SIGKILL), 0);

    ASSERT_TRUE(
        wait_until(40000, [&] { return read_text(out).find("status=") != std::string::npos; }))
        << read_text(out) << diagnostics(w);
    const double stopped_after = double(now_us() - killed_at) / 1e6;
    const std::string ran = read_text(out);
    // The player saw the stream stop long before the 40 s it asked for,
    // and the session itself lived on.
    EXPECT_EQ(ran.find("ffprobe=124"), std::string::npos) << ran;
    EXPECT_LT(stopped_after, 25) << ran;
    EXPECT_NE(ran.find("snapshot=200"), std::string::npos) << ran;
    EXPECT_NE(ran.find("status=0"), std::string::npos) << ran;
    EXPECT_NE(new_log().find("local rtsp server closed its connection"), std::string::npos)
        << new_log();
    for (const std::string &f : {script, out, proxy})
        unlink(f.c_str());

    // Back up, the next viewer's stream plays.
    ASSERT_EQ(world(w.name, "restart rtsp", &res), 0) << res;
    next_turn();
    ASSERT_EQ(
        world(w.name,
              "exec viewer sh -c " +
                  shell_quote("kivview " + viewer_args(w, "030000", "p2p") + " proxy >" + proxy +
                              " 2>&1 & pid=$!; for i in $(seq 300); do grep -q "
                              "'^RTSP ' " +
                              proxy +
                              " && break; sleep 0.1; done; "
                              "r=$(awk '$1==\"RTSP\" {print $2}' " +
                              proxy +
                              "); "
                              "echo frames=$(timeout 30 ffprobe -v error -rtsp_transport "
                              "tcp -count_frames -select_streams v:0 -read_intervals %+2 "
                              "-show_entries stream=nb_read_frames -of csv=p=0 "
                              "rtsp://127.0.0.1:$r/stream1); kill -INT $pid; wait $pid"),
              &res),
        0)
        << res;
    size_t f = res.find("frames=");
    EXPECT_GT(f == std::string::npos ? 0 : atoi(res.c_str() + f + 7), 5) << res;
    unlink(proxy.c_str());
}

TEST_F(WorldFaultServers, WebServerKilledInTheMiddleOfTransfers) {
    const World &w = *w_;
    // A recording the web server sends slowly, to a viewer of each
    // generation at once.
    const std::string path = "/eventRec/slow/clip.avi";
    const std::string full = read_text(w.env("state") + "/cam1/web/www" + path);
    ASSERT_GT(full.size(), 300000u);
    BackgroundViewer newer(w, "wn", viewer_args(w, "030000", "p2p") + " get -o /dev/null " + path);
    ASSERT_TRUE(wait_until(30000, [&] { return count_of(served_from(w, 80), "\n") >= 1; }))
        << newer.output() << diagnostics(w);
    next_turn();
    BackgroundViewer older(w, "wo", viewer_args(w, "020900", "p2p") + " get -o /dev/null " + path);
    ASSERT_TRUE(wait_until(30000, [&] { return count_of(served_from(w, 80), "\n") >= 2; }))
        << newer.output() << older.output() << diagnostics(w);
    ASSERT_EQ(kill(party_pid(w, "web1"), SIGKILL), 0);

    for (BackgroundViewer *v : {&newer, &older}) {
        ASSERT_TRUE(v->shows("status=", 20000)) << v->output();
        EXPECT_EQ(v->status(), 6) << v->output();
        EXPECT_NE(v->output().find("kivview: answer cut short: "), std::string::npos)
            << v->output();
        EXPECT_NE(v->output().find(" of " + std::to_string(full.size()) + " body bytes"),
                  std::string::npos)
            << v->output();
    }
    const std::string log = new_log();
    EXPECT_NE(log.find("do_cgi: local http server closed after"), std::string::npos) << log;
    EXPECT_NE(log.find("local http server closed after"), std::string::npos) << log;
    ASSERT_TRUE(wait_until(5000, [&] {
        return count_of(session_ends_from(w, log_at_), ": local server error") == 2;
    })) << session_ends_from(w, log_at_);

    std::string res;
    ASSERT_EQ(world(w.name, "restart web", &res), 0) << res;
}

// Stalled: the web server accepts and never answers. The camera reads a
// newer viewer's answer until 45 s of silence, an older viewer's CGI
// answer for 10 s; each then sends what it has, here nothing, and says
// so. The newer viewer waits longer than the camera does.
TEST_F(WorldFaultServers, WebServerStalledBeyondTheReadLimits) {
    const World &w = *w_;
    const pid_t web = party_pid(w, "web1");
    ASSERT_EQ(kill(web, SIGSTOP), 0);
    BackgroundViewer newer(w, "sn",
                           viewer_args(w, "030000", "p2p", 70) + " get -o /dev/null /snapshot.jpg");
    ASSERT_TRUE(
        wait_until(30000, [&] { return !served_from(w, 80).empty() || newer.status() >= 0; }))
        << newer.output() << diagnostics(w);
    next_turn();
    BackgroundViewer older(w, "so",
                           viewer_args(w, "020900", "p2p") + " get -o /dev/null /snapshot.jpg");

    struct Expect {
        BackgroundViewer *v;
        long min_ms, max_ms;
        const char *diag;
    } expects[] = {
        {&older, 10000, 16000, "do_cgi: local http server silent for 10 s after 0 bytes"},
        {&newer, 45000, 55000, "local http server silent for 45000 ms after 0 bytes"},
    };
    for (const Expect &e : expects) {
        ASSERT_TRUE(e.v->shows("status=", 65000)) << e.v->output();
        const std::string out = e.v->output();
        EXPECT_EQ(e.v->status(), 6) << out;
        EXPECT_NE(out.find("kivview: the camera's answer is not an HTTP response (0 bytes)"),
                  std::string::npos)
            << out;
        // From the request to the (empty) answer: the limit that applied.
        const long ms = atol(summary_of(out)["first_byte_ms"].c_str());
        EXPECT_GE(ms, e.min_ms) << out;
        EXPECT_LE(ms, e.max_ms) << out;
        EXPECT_NE(new_log().find(e.diag), std::string::npos) << new_log();
    }
    ASSERT_EQ(kill(web, SIGCONT), 0);
    ASSERT_TRUE(wait_until(5000, [&] {
        return count_of(session_ends_from(w, log_at_), ": local server error") == 2;
    })) << session_ends_from(w, log_at_);
    expect_four_paths(w);
    seen_ = registrations(w);
}

} // namespace
