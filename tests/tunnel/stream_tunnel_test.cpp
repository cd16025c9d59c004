// The tunnel driven by a test that plays the viewer over a socket pair,
// with small local servers made here where a real one is not the point.
#include "common/globals.h"
#include "fake_clock.h"
#include "harness.h"
#include "proto/session_end.h"
#include "tunnel/stream_tunnel.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <mutex>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <vector>

using namespace kivtest;

namespace {

std::atomic<long long> gNow{1000};
std::mutex gNowMu;
std::condition_variable gNowRead;
long gNowCalls = 0;
time_t fake_now() {
    time_t v = static_cast<time_t>(gNow.load());
    {
        std::lock_guard<std::mutex> g(gNowMu);
        ++gNowCalls;
    }
    gNowRead.notify_all();
    return v;
}

// The fake clock with a script: a wait first lets the events that are due
// happen, then looks at the descriptors; with nothing ready, time jumps to
// the next event or to the deadline, whichever comes first.
struct ScriptedClock : FakeClock {
    // Waits past this count are taken for a loop that spins: time is then
    // pushed on so that the tunnel still reaches its limits and the test
    // can fail instead of hanging.
    static constexpr long kSpinCap = 100000;
    static inline std::vector<std::pair<int64_t, std::function<void()>>> events;
    static inline long waits = 0;

    static int wait(pollfd *fds, unsigned nfds, int64_t deadline) {
        if (++waits > kSpinCap)
            now_us += 1000000;
        for (;;) {
            while (!events.empty() && events.front().first <= now_us) {
                auto f = std::move(events.front().second);
                events.erase(events.begin());
                f();
            }
            int r = nfds ? poll(fds, nfds, 0) : 0;
            if (r != 0)
                return r;
            if (!events.empty() && events.front().first < deadline) {
                now_us = events.front().first;
                continue;
            }
            if (deadline == KIV_NO_DEADLINE) {
                ++endless_waits;
                errno = EDEADLK;
                return -1;
            }
            now_us = std::max(now_us, deadline);
            return 0;
        }
    }
    static void at(int64_t us, std::function<void()> f) {
        events.emplace_back(us, std::move(f));
        std::stable_sort(events.begin(), events.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
    }
    ScriptedClock() {
        events.clear();
        waits = 0;
        kiv_clock.wait = wait;
    }
    ~ScriptedClock() { events.clear(); }
};

// Whether the peer has read everything written on this end of a socket
// pair (the bytes no longer count against its send queue).
bool consumed(int fd, int ms) {
    long long end = now_ms() + ms;
    for (;;) {
        int queued = 0;
        if (ioctl(fd, SIOCOUTQ, &queued) != 0)
            return false;
        if (queued == 0)
            return true;
        if (now_ms() >= end)
            return false;
        std::this_thread::yield();
    }
}

// A value no test announces on purpose. 0, -1, -5 and -100 are real test lengths, so none of them
// could stand for "not given".
constexpr long long kPayloadSize = LLONG_MIN; // announce the payload's own length

// Builds one tunnel frame: header lines, an empty line, then the payload. The announced length is
// independent of the payload, so a test can send 64 bytes under a KivDataLen of -100. With the
// default, frame("abc", "HTTP", "NA") announces 3. A null sid leaves the KivSessionID line out
// altogether.
std::string frame(std::string_view payload, const char *proto, const char *control,
                  const char *sid = nullptr, long long len = kPayloadSize) {
    if (len == kPayloadSize)
        len = static_cast<long long>(payload.size());
    std::string s = "KivDataLen: " + std::to_string(len) + "\r\nKivProtocolType: " + proto +
                    "\r\nKivControl: " + control + "\r\n";
    if (sid)
        s += std::string("KivSessionID: ") + sid + "\r\n";
    return s + "\r\n" + std::string(payload);
}

// One frame as read back from the tunnel by read_frame(). The other fields may be partly filled
// when ok is false, so tests check ok first.
struct Frame {
    bool ok = false;
    std::string head; // the header bytes as received
    // Stays -1 when the header has no KivDataLen line, which keeps ok false.
    long long len = -1;
    std::string proto, control, sid;
    std::string payload;
};

// Reads exactly one frame and leaves whatever follows it in the socket for the next call. The
// header bytes share one deadline of ms; the payload read is then given the full ms again. On a
// timeout, a closed socket or a short payload the result comes back with ok false.
Frame read_frame(int fd, int ms = 3000) {
    Frame f;
    long long end = now_ms() + ms;
    // The size test must come first: with fewer than 4 bytes, size() - 4 would wrap around and
    // compare() would throw.
    while (f.head.size() < 4 || f.head.compare(f.head.size() - 4, 4, "\r\n\r\n") != 0) {
        // Recomputed for each byte, so a header that trickles in cannot stretch the deadline.
        long long left = end - now_ms();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            return f;
        // One byte at a time, because a larger read could swallow the start of the payload or of
        // the next frame.
        char c;
        if (recv(fd, &c, 1, 0) != 1)
            return f;
        f.head.push_back(c);
    }
    size_t pos = 0;
    while (pos < f.head.size()) {
        // Cannot fail here: the loop above ended on an empty line, so there is a line end at or
        // after pos. The last pass yields an empty line, which has no colon and is skipped.
        size_t e = f.head.find("\r\n", pos);
        std::string line = f.head.substr(pos, e - pos);
        pos = e + 2;
        // Splits at the first ": ", so a value may itself contain that sequence.
        size_t colon = line.find(": ");
        if (colon == std::string::npos)
            continue;
        std::string key = line.substr(0, colon), value = line.substr(colon + 2);
        if (key == "KivDataLen")
            f.len = std::stoll(value);
        else if (key == "KivProtocolType")
            f.proto = value;
        else if (key == "KivControl")
            f.control = value;
        else if (key == "KivSessionID")
            f.sid = value;
    }
    // A length of 0 or below has no payload to read; a negative one is turned down by the next
    // test before its cast to size_t.
    if (f.len > 0)
        f.payload = read_n(fd, static_cast<size_t>(f.len), ms);
    f.ok = f.len >= 0 && f.payload.size() == static_cast<size_t>(f.len);
    return f;
}

// Repeatable test bytes. The step of 31 is 5 modulo 26, which shares no factor with 26, so the 26
// letters each appear once before the sequence repeats: seed 1 starts 'b', 'g', 'l'. A lost,
// doubled or shifted byte therefore shows in a comparison, unless the shift is a multiple of 26.
std::string pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 31 + seed) % 26);
    return s;
}

// HTTP server: answers each request with the bytes of "/size/N" (N pattern
// bytes), or "ok"; records every request it read.
struct HttpServer {
    // Guards requests, which the server's handler appends to and the test reads through got().
    std::mutex mu;
    std::vector<std::string> requests;
    // Declared after mu and requests so that it is built after them and destroyed before them; its
    // handler uses both.
    FakeServer server;
    HttpServer()
        : server([this](int c) {
              std::string req = read_head(c, 2000);
              // The name is matched in this exact spelling, and 16 is its length with the colon
              // and space. std::stoul stops at the line end after the digits.
              size_t cl = req.find("Content-Length: ");
              if (cl != std::string::npos)
                  req += read_n(c, std::stoul(req.substr(cl + 16)), 2000);
              {
                  std::lock_guard<std::mutex> g(mu);
                  // Recorded before the answer goes out, so a test that has received the answer
                  // will find its request in got().
                  requests.push_back(req);
              }
              // "GET /size/5000 HTTP/1.0" gives 5000: parsing starts 6 characters on and stops at
              // the space. The body is sent bare, with no status line or length, so the close
              // below is what marks its end.
              size_t at = req.find("/size/");
              std::string body = at == std::string::npos ? std::string("ok")
                                                         : pattern(std::stoul(req.substr(at + 6)));
              send_all(c, body);
              close(c);
          }) {}
    // Returns a copy made under the lock, so the caller can inspect it while the server goes on.
    std::vector<std::string> got() {
        std::lock_guard<std::mutex> g(mu);
        return requests;
    }
};

class TunnelTest : public ::testing::TestWithParam<int> {
  protected:
    int mode() const { return GetParam(); }
    // The marker that the tunnel's diagnostics carry for the mode under test.
    const char *tag() const { return mode() ? "(Relay)" : "(TCPOU)"; }

    void SetUp() override {
        signal(SIGPIPE, SIG_DFL); // a raised SIGPIPE must fail the test run
        kiv_globals_reset();
        kiv_tunnel_timing_reset();
        clockNow = kivTunnelTiming.now;
        gNow = 1000;
        kivTunnelTiming.now = fake_now;
        kivTunnelTiming.payloadWaitMs = 500;
        kivTunnelTiming.responseIdleMs = 300;
        kivTunnelTiming.headerWaitMs = 300;
        kivTunnelTiming.connectTimeoutSec = 1;
        kivTunnelTiming.rtspWaitMs = 100;
        kivTunnelTiming.rtspResponsePauseMs = 5;
        kivTunnelTiming.audioPauseMs = 100;
        kivTunnelTiming.audioFailPauseMs = 20;
        fdsBefore = count_open_fds();
    }

    void open_pair(bool tcp = false) {
        auto p = tcp ? tcp_pair() : unix_pair();
        viewer = p.first;
        tunnelEnd = p.second;
    }

    void run_tunnel() {
        if (mode() == 0)
            do_nettypeD(tunnelEnd, -1, 0);
        else
            do_nettypeD(-1, tunnelEnd, mode());
        {
            std::lock_guard<std::mutex> g(doneMu);
            done = true;
        }
        doneCv.notify_all();
        gNowRead.notify_all();
    }

    void start(bool tcp = false) {
        open_pair(tcp);
        th = std::thread([this] { run_tunnel(); });
    }

    // The tunnel in this thread on a fake clock that reads and waits like
    // the production one: what the viewer sent is already queued, and the
    // clock's script sends the rest at its times. Runs until the tunnel
    // ends.
    void run_here() {
        kivTunnelTiming.now = clockNow;
        run_tunnel();
    }

    bool finished(int ms) {
        std::unique_lock<std::mutex> g(doneMu);
        return doneCv.wait_for(g, std::chrono::milliseconds(ms), [this] { return done.load(); });
    }

    // The tunnel has read its clock `times` more times from now on (or
    // has ended).
    bool reads_the_time(int times, int ms) {
        std::unique_lock<std::mutex> g(gNowMu);
        const long target = gNowCalls + times;
        return gNowRead.wait_for(g, std::chrono::milliseconds(ms),
                                 [&] { return gNowCalls >= target || done; });
    }

    void close_viewer() {
        if (viewer >= 0)
            close(viewer);
        // Marks the end as closed. A second call, such as the one from TearDown(), then cannot
        // close a descriptor that has since got the same number.
        viewer = -1;
    }

    // Ends the tunnel and releases both ends; calling it twice does no harm. Closing the viewer's
    // end first is what makes the tunnel return, so the join comes after it. The tunnel's own end
    // is closed last, when no thread uses it any more.
    void stop() {
        close_viewer();
        if (th.joinable())
            th.join();
        if (tunnelEnd >= 0)
            close(tunnelEnd);
        tunnelEnd = -1;
    }

    // Also runs after a failed ASSERT has left a test early. The resets wait for stop(), so
    // timings and globals do not change under a running tunnel.
    void TearDown() override {
        stop();
        kiv_tunnel_timing_reset();
        kiv_globals_reset();
    }

    // The tunnel still answers a keep-alive (it is alive and in its loop).
    bool alive() {
        if (!send_all(viewer, frame("", "HTTP", "KEEP-ALIVE")))
            return false;
        // Takes the next frame, whatever it is. Replies still pending must be read before calling
        // alive(), and a true result also shows that the tunnel had sent nothing unexpected in
        // between.
        Frame f = read_frame(viewer, 2000);
        return f.ok && f.control == "KEEP-ALIVE";
    }

    DiagCapture diag;
    int viewer = -1, tunnelEnd = -1;
    std::thread th;
    std::mutex doneMu;
    std::condition_variable doneCv;
    std::atomic<bool> done{false};
    int fdsBefore = 0;
    time_t (*clockNow)(void) = nullptr; // the tunnel's own seconds, of kiv_clock
};

// Runs each TEST_P below twice, with the suffix P2P for parameter 0 and Relay for 1.
INSTANTIATE_TEST_SUITE_P(Modes, TunnelTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &p) {
                             return p.param ? "Relay" : "P2P";
                         });

// Each keep-alive comes back with its session ID and nothing after the
// empty line; then the silence limit ends the tunnel, 60 whole seconds of
// its clock after the last one.
TEST_P(TunnelTest, KeepAliveIsEchoedWithItsSessionID) {
    ScriptedClock clock;
    open_pair();
    const std::string base = "KivDataLen: 0\r\nKivProtocolType: HTTP\r\nKivControl: KEEP-ALIVE\r\n";
    std::string id30(30, 'k'), id40(40, 'm');
    struct Case {
        const char *sid;
        std::string expect;
    } cases[] = {
        {nullptr, base + "\r\n"},
        {"abc", base + "KivSessionID: abc\r\n\r\n"},
        {"0123456789012345678901234567x",
         base + "KivSessionID: 0123456789012345678901234567x\r\n\r\n"},
        {id30.c_str(), base + "KivSessionID: " + id30 + "\r\n\r\n"},
        {id40.c_str(), base + "KivSessionID: " + id40.substr(0, 31) + "\r\n\r\n"},
    };
    std::string expect;
    for (const Case &c : cases) {
        ASSERT_TRUE(send_all(viewer, frame("", "HTTP", "KEEP-ALIVE", c.sid)));
        expect += c.expect;
    }
    run_here();
    EXPECT_EQ(read_until_quiet(viewer, 0), expect);
    EXPECT_EQ(FakeClock::now_us, 62000000) << diag.text();
    EXPECT_TRUE(diag.has(std::string("Didn't get data from ") + (mode() ? "Relay" : "TCPOU") +
                         "... timeout! close tunnel ..\n"))
        << diag.text();
}

TEST_P(TunnelTest, ViewerClosingEndsTheTunnelAndLeavesNoDescriptor) {
    ScriptedClock clock;
    open_pair();
    const std::string ka = frame("", "HTTP", "KEEP-ALIVE");
    ASSERT_TRUE(send_all(viewer, ka));
    ASSERT_EQ(shutdown(viewer, SHUT_WR), 0);
    run_here();
    EXPECT_EQ(read_until_quiet(viewer, 0), ka);
    EXPECT_EQ(FakeClock::now_us, 1000000) << "ended at once, not by a limit";
    EXPECT_TRUE(diag.has(std::string("getKivHeader failed ") + tag() + "\n")) << diag.text();
    EXPECT_TRUE(diag.has("goto NETTYPE_D_ERROR..\n"));
    stop();
    EXPECT_EQ(count_open_fds(), fdsBefore);
}

TEST_P(TunnelTest, HttpRequestGoesOutWholeAndItsResponseComesBack) {
    HttpServer http;
    ipcamHttpPort = http.server.port;
    start();
    std::string req = "GET /cgi-bin/hi.cgi HTTP/1.0\r\n\r\n";
    // A payload of exactly the working buffer's size is still taken.
    std::string post = "POST /up HTTP/1.0\r\nContent-Length: 131027\r\n\r\n";
    // The header above is 45 bytes long, and 131072 - 45 = 131027, the Content-Length it
    // announces. The server thus reads precisely to the end of the payload.
    post += pattern(KIV_TUNNEL_BUF_SIZE - post.size(), 7);
    ASSERT_EQ(post.size(), static_cast<size_t>(KIV_TUNNEL_BUF_SIZE));

    ASSERT_TRUE(send_all(viewer, frame(req, "HTTP", "NA", "s1")));
    Frame f = read_frame(viewer);
    ASSERT_TRUE(f.ok) << diag.text();
    EXPECT_EQ(f.proto, "HTTP");
    EXPECT_EQ(f.control, "NA");
    EXPECT_EQ(f.sid, "s1");
    EXPECT_EQ(f.payload, "ok");

    // Sent from a second thread because a payload this large can fill the socket buffers and block
    // the sender, while this thread waits for the reply. The join precedes the ASSERT, since
    // returning with a joinable thread would terminate the process.
    std::thread sender([&] { send_all(viewer, frame(post, "HTTP", "NA")); });
    f = read_frame(viewer);
    sender.join();
    ASSERT_TRUE(f.ok) << diag.text();
    // The request before this one carried "s1"; a frame without an ID must not inherit it.
    EXPECT_EQ(f.sid, "");
    EXPECT_EQ(f.head.find("KivSessionID"), std::string::npos);
    auto got = http.got();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], req);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 131072 bytes.
    EXPECT_TRUE(got[1] == post);
    EXPECT_FALSE(done);
}

// Checks the largest answer the tunnel takes, at the limit and one byte above it. The limit
// depends on what was asked before: a request for getEventJPEG or an .avi file enlarges the
// buffer, and the larger size still holds for the next request on the same tunnel.
TEST_P(TunnelTest, ResponseCapacities) {
    struct Case {
        const char *first; // request before the measured one, or nullptr
        size_t size;
        bool fits;
        int capacity;
    } cases[] = {
        {nullptr, KIV_HTTP_BUF_SIZE, true, KIV_HTTP_BUF_SIZE},
        {nullptr, KIV_HTTP_BUF_SIZE + 1, false, KIV_HTTP_BUF_SIZE},
        {nullptr, KIV_HTTP_BUF_SIZE + 3000, false, KIV_HTTP_BUF_SIZE},
        {"GET /getEventJPEG.cgi?x=1 HTTP/1.0\r\n\r\n", KIV_HTTP_BUF_SIZE_EVENT, true,
         KIV_HTTP_BUF_SIZE_EVENT},
        {"GET /eventRec/0001.avi HTTP/1.0\r\n\r\n", KIV_HTTP_BUF_SIZE_EVENT + 1, false,
         KIV_HTTP_BUF_SIZE_EVENT},
        {"GET /eventRec/list.cgi HTTP/1.0\r\n\r\n", KIV_HTTP_BUF_SIZE + 1, false,
         KIV_HTTP_BUF_SIZE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        HttpServer http;
        ipcamHttpPort = http.server.port;
        // The tunnel of the previous round left this true, and finished() would return at once.
        done = false;
        // A capture for this round alone, so a message from an earlier round cannot satisfy the
        // checks.
        DiagCapture local;
        start();
        if (c.first) {
            ASSERT_TRUE(send_all(viewer, frame(c.first, "HTTP", "NA")));
            ASSERT_TRUE(read_frame(viewer).ok);
            // The path /eventRec/ is not enough: the list.cgi case must leave the buffer as it
            // was.
            bool raised = strstr(c.first, "getEventJPEG") || strstr(c.first, ".avi");
            EXPECT_EQ(local.has(std::string("enlarge buffer size to 1314720 bytes! ") + tag()),
                      raised);
        }
        std::string req = "GET /size/" + std::to_string(c.size) + " HTTP/1.0\r\n\r\n";
        ASSERT_TRUE(send_all(viewer, frame(req, "HTTP", "NA", "big")));
        if (!c.fits) {
            ASSERT_TRUE(finished(3000));
            // Checked before stop() closes the tunnel's end, so the socket is still open and quiet
            // means that no bytes were sent.
            EXPECT_TRUE(quiet_for(viewer, 10)); // no frame at all
            // The message names the bytes found beyond the capacity, 4 at the most: one byte too
            // many gives read_len=1, 3000 too many give 4. The capacity follows, and the relay
            // prints it a second time.
            std::string expect =
                "wrong read_len=" + std::to_string(std::min<size_t>(4, c.size - c.capacity)) + " " +
                std::to_string(c.capacity);
            if (mode())
                expect += " " + std::to_string(c.capacity);
            EXPECT_TRUE(local.has(expect + "\n")) << local.text();
            stop();
            continue;
        }
        Frame f = read_frame(viewer, 5000);
        {
            ASSERT_TRUE(f.ok);
            EXPECT_EQ(f.len, static_cast<long long>(c.size));
            EXPECT_TRUE(f.payload == pattern(c.size));
            EXPECT_FALSE(done);
        }
        stop();
    }
}

// A server that closes without sending a byte. The viewer gets a header announcing 0, and the
// tunnel then treats the empty answer as a failed send and ends.
TEST_P(TunnelTest, EmptyResponseSendsItsHeaderThenEnds) {
    FakeServer http([](int c) {
        read_head(c, 1000);
        close(c);
    });
    ipcamHttpPort = http.port;
    start();
    ASSERT_TRUE(send_all(viewer, frame("GET / HTTP/1.0\r\n\r\n", "HTTP", "NA")));
    std::string expect = "KivDataLen: 0\r\nKivProtocolType: HTTP\r\nKivControl: NA\r\n\r\n";
    EXPECT_EQ(read_n(viewer, expect.size(), 2000), expect);
    ASSERT_TRUE(finished(2000));
    EXPECT_TRUE(diag.has(std::string("failed to send http data to viewer! ") + tag()))
        << diag.text();
}

TEST_P(TunnelTest, SilentServerEndsTheResponseAfterTheIdleLimit) {
    FakeServer http([&](int c) {
        read_head(c, 1000);
        send_all(c, "partial");
        // Silent, and open until the tunnel closes its end.
        pollfd p{c, POLLIN, 0};
        poll(&p, 1, 5000);
        close(c);
    });
    ipcamHttpPort = http.port;
    start();
    long long t0 = now_ms();
    ASSERT_TRUE(send_all(viewer, frame("GET / HTTP/1.0\r\n\r\n", "HTTP", "NA")));
    Frame f = read_frame(viewer, 3000);
    long long took = now_ms() - t0;
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.payload, "partial");
    EXPECT_GE(took, 280);
    EXPECT_LT(took, 1500);
    EXPECT_TRUE(alive());
}

// A framed answer its server cuts short, by closing or by falling silent,
// still reaches the viewer as it stands; the log says which it was and the
// session's end names the local server. A whole answer says nothing.
TEST_P(TunnelTest, AnswerCutShortByItsServerIsForwardedAndSaidWhy) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
    struct Case {
        const char *name, *body;
        bool closes;      // else silent until the tunnel lets go
        const char *said; // nullptr: no word of it
    } cases[] = {
        {"closed", "abc", true,
         "local http server closed after %zu bytes, before its answer was complete"},
        {"silent", "abc", false, "local http server silent for 300 ms after %zu bytes"},
        {"whole", "0123456789", true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kiv_session_tally_start(mode());
        DiagCapture local;
        FakeServer http([&](int fd) {
            read_head(fd, 1000);
            send_all(fd, head + c.body);
            if (!c.closes) {
                pollfd p{fd, POLLIN, 0};
                poll(&p, 1, 5000);
            }
            close(fd);
        });
        ipcamHttpPort = http.port;
        start();
        ASSERT_TRUE(send_all(viewer, frame("GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP", "NA")));
        Frame f = read_frame(viewer, 3000);
        ASSERT_TRUE(f.ok) << local.text();
        EXPECT_EQ(f.payload, head + c.body);
        if (c.said) {
            char said[160];
            snprintf(said, sizeof said, c.said, head.size() + strlen(c.body));
            EXPECT_TRUE(local.has(said)) << local.text();
            EXPECT_EQ(kivSessionTally.reason, KIV_END_LOCAL_ERROR);
        } else {
            EXPECT_FALSE(local.has("local http server")) << local.text();
            EXPECT_EQ(kivSessionTally.reason, KIV_END_UNSET);
        }
        EXPECT_TRUE(alive());
        stop();
    }
}

TEST_P(TunnelTest, FramesTheTunnelCannotTakeEndIt) {
    HttpServer http;
    ipcamHttpPort = http.server.port;
    // Both ports lead to the same server, so its accepted count covers the three protocols at
    // once.
    ipcamRtspPort = http.server.port;
    struct Case {
        const char *proto;
        long long len;
        const char *diag;
    } cases[] = {
        {"HTTP", -1, "does not fit the tunnel buffer"},
        {"HTTP", KIV_TUNNEL_BUF_SIZE + 1, "does not fit the tunnel buffer"},
        {"HTTP-TA", 2147483647LL, "does not fit the tunnel buffer"},
        {"HTTP-TA", -100, "does not fit the tunnel buffer"},
        {"RTSP", KIV_TUNNEL_BUF_SIZE + 1, "does not fit the tunnel buffer"},
        {"RTSP", -5, "does not fit the tunnel buffer"},
        {"HTTP", 0, "failed to read http data from viewer!"},
        {"HTTP-TA", 0, "failed to read two-way audio data from viewer!"},
        {"RTSP", 0, "failed to read rtsp data from viewer!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.proto) + " " + std::to_string(c.len));
        DiagCapture local;
        done = false;
        start();
        // The 64 bytes do not match the announced length, so the tunnel has to judge by the
        // header. HTTP-TA frames use START-TWO-WAY, the control that would otherwise open a local
        // connection. A length of 0 is reported as a failed read, the rest as not fitting the
        // buffer.
        ASSERT_TRUE(send_all(viewer, frame(std::string(64, 'x'), c.proto,
                                           strcmp(c.proto, "HTTP-TA") ? "NA" : "START-TWO-WAY",
                                           nullptr, c.len)));
        ASSERT_TRUE(finished(2000));
        EXPECT_TRUE(local.has(std::string(c.diag))) << local.text();
        EXPECT_TRUE(local.has(tag()));
        stop();
    }
    // These frames are turned down before a local connection is made.
    EXPECT_EQ(http.server.accepted, 0);
}

TEST_P(TunnelTest, HeaderSplitAcrossSegmentsIsNotAnError) {
    start();
    std::string ka = frame("", "HTTP", "KEEP-ALIVE", "split");
    ASSERT_TRUE(send_all(viewer, ka.substr(0, 20)));
    ASSERT_TRUE(consumed(viewer, 2000)); // the tunnel is reading the header now
    ASSERT_TRUE(send_all(viewer, ka.substr(20)));
    Frame f = read_frame(viewer);
    EXPECT_TRUE(f.ok);
    EXPECT_EQ(f.sid, "split");

    // A header whose rest never comes still ends the tunnel.
    ASSERT_TRUE(send_all(viewer, ka.substr(0, 20)));
    ASSERT_TRUE(finished(3000));
    EXPECT_TRUE(diag.has("getKivHeader paramCnt:")) << diag.text();
    EXPECT_TRUE(diag.has(std::string("getKivHeader failed ") + tag()));
}

TEST_P(TunnelTest, VanishedViewerDoesNotKillTheProcess) {
    // Socket pairs raise SIGPIPE at the first send after the peer closed.
    HttpServer http;
    ipcamHttpPort = http.server.port;
    for (const char *which : {"keep-alive", "http"}) {
        SCOPED_TRACE(which);
        DiagCapture local;
        done = false;
        start();
        std::string f = which[0] == 'k' ? frame("", "HTTP", "KEEP-ALIVE")
                                        : frame("GET /size/5000 HTTP/1.0\r\n\r\n", "HTTP", "NA");
        ASSERT_TRUE(send_all(viewer, f));
        // Data already sent stays readable after the close, so the tunnel still takes the frame
        // and then writes its reply to a peer that is gone. SetUp() left SIGPIPE at its default,
        // so a raised signal would kill the test run here.
        close_viewer();
        ASSERT_TRUE(finished(3000));
        EXPECT_TRUE(local.has("goto NETTYPE_D_ERROR")) << local.text();
        stop();
    }
}

// Waits until c is readable or the server is being destroyed.
bool wait_readable(int c, const std::atomic<bool> &stopping) {
    // Polls in steps of 20 ms so that a stop request is noticed soon. A hang-up also counts as
    // readable; the caller's next read then finds the end of the stream.
    while (!stopping) {
        pollfd p{c, POLLIN, 0};
        if (poll(&p, 1, 20) > 0)
            return true;
    }
    return false;
}

// Two-way audio server: collects everything the tunnel writes into one
// connection, answers "ACK" to the first chunk.
struct AudioServer {
    std::mutex mu;
    std::string received;
    // Set when the handler leaves its loop, just before the socket itself is closed.
    std::atomic<bool> closed{false};
    std::atomic<bool> resetAfterFirst{false};
    FakeServer server;
    AudioServer()
        : server([this](int c) {
              bool acked = false;
              char buf[4096];
              for (;;) {
                  if (!wait_readable(c, server.stop))
                      break;
                  ssize_t n = recv(c, buf, sizeof buf, 0);
                  if (n <= 0)
                      break;
                  {
                      std::lock_guard<std::mutex> g(mu);
                      received.append(buf, static_cast<size_t>(n));
                  }
                  if (resetAfterFirst) {
                      // Linger switched on with a time of 0 makes close() reset the connection
                      // instead of ending it in order, so the tunnel's next use of it fails.
                      linger l{1, 0};
                      setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                      break;
                  }
                  // Answered once per connection, so a test has just one reply frame to expect.
                  if (!acked) {
                      send_all(c, "ACK");
                      acked = true;
                  }
              }
              closed = true;
              close(c);
          }) {}
    std::string got() {
        std::lock_guard<std::mutex> g(mu);
        return received;
    }
};

// A local server that keeps its connection open after answering, as web
// servers do for HTTP/1.1: the answer must end by its own framing, not by
// the server's idle close. The answer goes out in two writes, cut at
// `split`, so an answer is never taken as complete before it is.
struct KeepOpenServer {
    // This and split are read by the handler without a lock, so set them before the tunnel can
    // connect.
    std::string answer;
    size_t split = 0;
    // Becomes true when the tunnel closes its end, not when the server is merely being stopped.
    std::atomic<bool> sawClose{false};
    FakeServer server;
    KeepOpenServer()
        : server([this](int c) {
              read_head(c, 2000);
              send_all(c, answer.substr(0, split));
              // Lets the first part arrive by itself, so the tunnel sees an unfinished answer.
              sleep_ms(30);
              send_all(c, answer.substr(split));
              // Held open until the tunnel closes its end.
              while (wait_readable(c, server.stop)) {
                  char b[256];
                  if (recv(c, b, sizeof b, 0) <= 0) {
                      sawClose = true;
                      break;
                  }
              }
              close(c);
          }) {}
};

// The server holds its connection open and the idle limit is far above the 5000 ms that
// read_frame() waits. A case passes only if the tunnel finds the end of the answer from the answer
// itself.
TEST_P(TunnelTest, HttpAnswerEndsByItsOwnFraming) {
    kivTunnelTiming.responseIdleMs = 20000; // what waiting for the idle close would cost
    const std::string get = "GET /x HTTP/1.1\r\nHost: camera\r\n\r\n";
    const std::string head = "HEAD /x HTTP/1.1\r\nHost: camera\r\n\r\n";
    // Chunk sizes are hexadecimal, so 1A announces the 26 'z' bytes. An extension after the first
    // size and a trailer after the zero chunk must both be read past, and the whole text is
    // forwarded undecoded.
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "5;name=v\r\nhello\r\n1A\r\n" +
                                std::string(26, 'z') + "\r\n0\r\nX-Trailer: 1\r\n\r\n";
    struct Case {
        const char *name;
        std::string request, answer;
        // Where the answer is cut in two. 45 falls 4 bytes into "hello world!", after a 41-byte
        // header; 60 falls inside the chunk "hello". 26 is one byte past the 25-byte interim
        // answer, so the final one is still to come. Cutting 5 bytes before the end of the chunked
        // answer lands in its trailer. HEAD, 204 and 304 must end at their header, even where a
        // Content-Length is given.
        size_t split;
    } cases[] = {
        {"content-length", get, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 20},
        {"content-length cut in the body", get,
         "HTTP/1.1 200 OK\r\ncontent-length:  12 \r\n\r\nhello world!", 45},
        {"empty body", get, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 30},
        {"chunked", get, chunked, 60},
        {"chunked cut in the last chunk", get, chunked, chunked.size() - 5},
        {"HEAD", head, "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", 10},
        {"204", get, "HTTP/1.1 204 No Content\r\nContent-Length: 99\r\n\r\n", 10},
        {"304", get, "HTTP/1.1 304 Not Modified\r\nETag: \"a\"\r\n\r\n", 10},
        {"interim 100 first", get,
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 26},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KeepOpenServer http;
        http.answer = c.answer;
        http.split = c.split;
        ipcamHttpPort = http.server.port;
        done = false;
        start();
        ASSERT_TRUE(send_all(viewer, frame(c.request, "HTTP", "NA", "k")));
        Frame f = read_frame(viewer, 5000);
        ASSERT_TRUE(f.ok) << diag.text();
        EXPECT_EQ(f.payload, c.answer);
        EXPECT_EQ(f.sid, "k");
        // The local connection is closed once the answer is complete.
        long long end = now_ms() + 2000;
        // The close reaches the server a little after the frame reaches the viewer, hence the
        // wait.
        while (!http.sawClose && now_ms() < end)
            sleep_ms(5);
        EXPECT_TRUE(http.sawClose);
        EXPECT_TRUE(alive());
        stop();
    }
}

// An answer that tells nothing of its end is read until the server closes
// or falls silent, and is not cut at its header.
TEST_P(TunnelTest, HttpAnswerWithoutFramingWaitsForTheIdleLimit) {
    KeepOpenServer http;
    http.answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nno length";
    // Cuts inside the Content-Type line, so the first part does not even hold a whole header.
    http.split = 40;
    ipcamHttpPort = http.server.port;
    start();
    long long t0 = now_ms();
    ASSERT_TRUE(send_all(viewer, frame("GET /x HTTP/1.1\r\n\r\n", "HTTP", "NA")));
    Frame f = read_frame(viewer, 3000);
    ASSERT_TRUE(f.ok) << diag.text();
    EXPECT_EQ(f.payload, http.answer);
    // The fixture's idle limit of 300 ms, less some room for timer rounding.
    EXPECT_GE(now_ms() - t0, 280);
}

TEST_P(TunnelTest, TwoWayAudioStartDataStop) {
    // The reply is looked for once, after the pause that follows a write:
    // leave the server ample time to answer even on a loaded machine.
    kivTunnelTiming.audioPauseMs = 300;
    AudioServer audio;
    ipcamHttpPort = audio.server.port;
    start();
    // The START frame opens the local connection and its payload is the first data written there.
    ASSERT_TRUE(send_all(
        viewer, frame("POST /audio HTTP/1.0\r\n\r\nAAAA", "HTTP-TA", "START-TWO-WAY", "ta1")));
    Frame reply = read_frame(viewer, 2000);
    ASSERT_TRUE(reply.ok) << diag.text();
    EXPECT_EQ(reply.proto, "HTTP-TA");
    EXPECT_EQ(reply.control, "NA");
    EXPECT_EQ(reply.sid, "ta1");
    EXPECT_EQ(reply.payload, "ACK");
    // A second START on the open connection just forwards its payload.
    ASSERT_TRUE(send_all(viewer, frame("BBBB", "HTTP-TA", "START-TWO-WAY", "ta1")));
    ASSERT_TRUE(send_all(viewer, frame(std::string(3000, 'C'), "HTTP-TA", "NA", "ta1")));
    // The payload of a STOP frame is dropped: "ZZZZ" is missing from the bytes expected below.
    ASSERT_TRUE(send_all(viewer, frame("ZZZZ", "HTTP-TA", "STOP-TWO-WAY", "ta1")));
    EXPECT_TRUE(diag.wait_for(std::string("got KIV_CONTROL_STOP_TA ") + tag(), 3000));
    long long end = now_ms() + 2000;
    // Once the server has seen the close, it has read what was sent, and got() is complete.
    while (!audio.closed && now_ms() < end)
        sleep_ms(5);
    EXPECT_TRUE(audio.closed);
    EXPECT_EQ(audio.got(), "POST /audio HTTP/1.0\r\n\r\nAAAABBBB" + std::string(3000, 'C'));
    EXPECT_TRUE(diag.has(std::string("got KIV_CONTROL_START_TA ") + tag()));
    EXPECT_TRUE(alive());
    EXPECT_EQ(audio.server.accepted, 1);
}

TEST_P(TunnelTest, AudioWithoutAConnectionIsReportedAndTheTunnelGoesOn) {
    ClosedPort refused;
    ipcamHttpPort = refused.port;
    start();
    // The first two controls find no connection, and START is refused one. In each round alive()
    // also proves that no reply frame was sent, since it would read that frame instead of its own.
    for (const char *control : {"STOP-TWO-WAY", "NA", "START-TWO-WAY"}) {
        ASSERT_TRUE(send_all(viewer, frame("data", "HTTP-TA", control)));
        EXPECT_TRUE(alive()) << control;
    }
    EXPECT_TRUE(diag.has("httpTASocket doesn't exist. Why send HTTPTA data to me??\n"));
    EXPECT_TRUE(diag.has(std::string("failed to connect to local http server ") + tag()));
    EXPECT_FALSE(done);
}

TEST_P(TunnelTest, BrokenAudioConnectionIsToldToTheViewer) {
    AudioServer audio;
    audio.resetAfterFirst = true;
    ipcamHttpPort = audio.server.port;
    start();
    ASSERT_TRUE(send_all(viewer, frame("first", "HTTP-TA", "START-TWO-WAY", "ta2")));
    long long end = now_ms() + 2000;
    while (!audio.closed && now_ms() < end)
        sleep_ms(5);
    // The server sets closed just before it closes the socket; this gives the reset time to reach
    // the tunnel.
    sleep_ms(50);
    ASSERT_TRUE(send_all(viewer, frame("second", "HTTP-TA", "NA", "other")));
    Frame f = read_frame(viewer, 3000);
    ASSERT_TRUE(f.ok) << diag.text();
    EXPECT_EQ(f.len, 0);
    EXPECT_EQ(f.proto, "HTTP-TA");
    EXPECT_EQ(f.control, "DISCONNECTED");
    EXPECT_EQ(f.sid, "other"); // the ID of the last audio frame
    // The loss may be noticed when the connection is checked or when the data is written, so
    // either message will do.
    EXPECT_TRUE(diag.has(std::string("httpTASocket status is NG! ") + tag()) ||
                diag.has("failed to send http two-way audio data to local http server!"))
        << diag.text();
    EXPECT_TRUE(alive());
}

// RTSP server: one connection; answers OPTIONS without a body, DESCRIBE
// with a 500-byte body, PLAY with a response and one interleaved block,
// TEARDOWN with a response; records requests.
struct RtspServer {
    std::mutex mu;
    std::vector<std::string> requests;
    // Set when a readable connection yields no request, as it does after the tunnel has closed it.
    std::atomic<bool> eof{false};
    std::atomic<bool> closeAfterFirst{false};
    // Its 500 bytes must agree with the Content-Length in the DESCRIBE answer below.
    std::string sdp = pattern(500, 3);
    // An interleaved block: '$', a channel byte, then the length in two bytes, high byte first. 00
    // c8 is 200, so the block is 204 bytes long. The explicit 4 is needed because the literal
    // contains zero bytes.
    std::string rtp = std::string("$\x00\x00\xc8", 4) + pattern(200, 5);
    FakeServer server;
    RtspServer()
        : server([this](int c) {
              for (;;) {
                  if (!wait_readable(c, server.stop))
                      break;
                  std::string req = read_head(c, 1000);
                  if (req.empty()) {
                      eof = true;
                      break;
                  }
                  {
                      std::lock_guard<std::mutex> g(mu);
                      requests.push_back(req);
                  }
                  // rfind() with position 0 can match at the start alone, so this is a prefix
                  // test.
                  if (req.rfind("OPTIONS", 0) == 0)
                      send_all(c, "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: DESCRIBE\r\n\r\n");
                  else if (req.rfind("DESCRIBE", 0) == 0)
                      send_all(c,
                               "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 500\r\n\r\n" + sdp);
                  else if (req.rfind("PLAY", 0) == 0)
                      // Blocks back to back in one write, one of them empty.
                      send_all(c, "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Length: 0\r\n\r\n" + rtp +
                                      std::string("$\x01\x00\x00", 4) + rtp);
                  else if (req.rfind("TEARDOWN", 0) == 0)
                      send_all(c, "RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n");
                  else if (req.rfind("JUNK", 0) == 0)
                      send_all(c, "HELLO THERE\r\n\r\n");
                  else if (req.rfind("BURST", 0) == 0)
                      send_all(c, burst());
                  else if (req.rfind("HUGE", 0) == 0)
                      send_all(c, "RTSP/1.0 200 OK\r\nContent-Length: 200000\r\n\r\n");
                  if (closeAfterFirst)
                      break;
              }
              close(c);
          }) {}
    std::vector<std::string> got() {
        std::lock_guard<std::mutex> g(mu);
        return requests;
    }
    // Blocks of many sizes, the largest possible among them, in one write.
    static std::string block(int i) {
        // Block 0 is empty, block 1 has 977 bytes, block 10 has 9770 % 9000 = 770, and block 7
        // takes the largest length that two bytes can hold.
        size_t len = i == 7 ? 65535 : static_cast<size_t>(i * 977 % 9000);
        std::string b = "$";
        b += static_cast<char>(i % 4);
        // High byte first: 977 is 0x03D1 and goes out as 03 D1.
        b += static_cast<char>(len >> 8);
        b += static_cast<char>(len & 255);
        // The index is also the seed, so neighbouring blocks differ in content as well as in size.
        return b + pattern(len, static_cast<unsigned>(i));
    }
    static constexpr int kBurst = 120;
    static std::string burst() {
        std::string all;
        for (int i = 0; i < kBurst; ++i)
            all += block(i);
        return all;
    }
};

TEST_P(TunnelTest, BurstOfInterleavedBlocksArrivesFrameByFrame) {
    RtspServer rtsp;
    ipcamRtspPort = rtsp.server.port;
    start();
    ASSERT_TRUE(send_all(
        viewer, frame("BURST rtsp://127.0.0.1/stream1 RTSP/1.0\r\n\r\n", "RTSP", "NA", "b")));
    // One write by the server has to come back as 120 frames, one whole block in each, in order
    // and with the request's session ID. A block split over several reads or sharing a read with
    // others must not shift the borders.
    for (int i = 0; i < RtspServer::kBurst; ++i) {
        Frame f = read_frame(viewer);
        ASSERT_TRUE(f.ok) << i << diag.text();
        EXPECT_EQ(f.proto, "RTSP-RTP");
        EXPECT_EQ(f.sid, "b");
        ASSERT_TRUE(f.payload == RtspServer::block(i)) << i;
    }
    EXPECT_TRUE(alive());
}

TEST_P(TunnelTest, RtspResponsesAndInterleavedDataComeBackAsFrames) {
    RtspServer rtsp;
    ipcamRtspPort = rtsp.server.port;
    start();
    const std::string options = "OPTIONS rtsp://127.0.0.1/stream1 RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    ASSERT_TRUE(send_all(viewer, frame(options, "RTSP", "NA", "r1")));
    Frame f = read_frame(viewer);
    ASSERT_TRUE(f.ok) << diag.text();
    EXPECT_EQ(f.proto, "RTSP");
    EXPECT_EQ(f.sid, "r1");
    EXPECT_EQ(f.payload, "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: DESCRIBE\r\n\r\n");

    ASSERT_TRUE(
        send_all(viewer, frame("DESCRIBE rtsp://127.0.0.1/stream1 RTSP/1.0\r\nCSeq: 2\r\n\r\n",
                               "RTSP", "NA", "r2")));
    f = read_frame(viewer);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.sid, "r2");
    std::string head = "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 500\r\n\r\n";
    // The header and the 500-byte body travel in one frame, so the announced length is their sum.
    EXPECT_EQ(f.len, static_cast<long long>(head.size() + 500));
    EXPECT_EQ(f.payload, head + rtsp.sdp);

    ASSERT_TRUE(send_all(
        viewer, frame("PLAY rtsp://127.0.0.1/stream1 RTSP/1.0\r\nCSeq: 3\r\n\r\n", "RTSP", "NA")));
    f = read_frame(viewer);
    ASSERT_TRUE(f.ok);
    // The server wrote the blocks right behind this answer; none of their bytes may slip into its
    // frame.
    EXPECT_EQ(f.payload, "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Length: 0\r\n\r\n");
    f = read_frame(viewer);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.proto, "RTSP-RTP");
    // The 4-byte block header is forwarded along with its 200 bytes of data.
    EXPECT_EQ(f.len, 204);
    EXPECT_EQ(f.sid, ""); // the last RTSP frame carried none
    EXPECT_TRUE(f.payload == rtsp.rtp);
    f = read_frame(viewer);
    // A block without data is still passed on, as a frame of its 4 header bytes.
    EXPECT_EQ(f.len, 4);
    EXPECT_EQ(f.payload, std::string("$\x01\x00\x00", 4));
    f = read_frame(viewer);
    EXPECT_EQ(f.proto, "RTSP-RTP");
    EXPECT_TRUE(f.payload == rtsp.rtp);

    auto got = rtsp.got();
    // The answers have been read, so the three requests are on record. They came over one local
    // connection, as the accepted count shows.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], options);
    EXPECT_EQ(rtsp.server.accepted, 1);
    if (mode()) {
        EXPECT_TRUE(diag.has("Run Cloud in KIV_PROTOCOL_TYPE_RTSP mode Relay port = " +
                             std::to_string(rtsp.server.port) + ".....\n"));
    } else {
        EXPECT_TRUE(diag.has("Run Cloud in KIV_PROTOCOL_TYPE_RTSP mode P2P.....\n"));
    }

    close_viewer();
    ASSERT_TRUE(finished(3000));
    long long end = now_ms() + 2000;
    while (!rtsp.eof && now_ms() < end)
        sleep_ms(5);
    EXPECT_TRUE(rtsp.eof); // the local RTSP connection was closed at the end
}

TEST_P(TunnelTest, TeardownIsKeptFromTheServerOnlyPeerToPeer) {
    RtspServer rtsp;
    ipcamRtspPort = rtsp.server.port;
    start();
    // Opens the local connection and leaves one recorded request to count from.
    ASSERT_TRUE(send_all(viewer, frame("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", "RTSP", "NA")));
    ASSERT_TRUE(read_frame(viewer).ok);
    ASSERT_TRUE(
        send_all(viewer, frame("TEARDOWN rtsp://127.0.0.1/stream1 RTSP/1.0\r\nCSeq: 4\r\n\r\n",
                               "RTSP", "NA", "t")));
    if (mode()) {
        Frame f = read_frame(viewer);
        ASSERT_TRUE(f.ok);
        EXPECT_EQ(f.payload, "RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n");
        EXPECT_EQ(rtsp.got().size(), 2u);
    } else {
        // Peer to peer the request is swallowed: no answer arrives and the server's count stays at
        // one. The tunnel itself goes on.
        EXPECT_TRUE(quiet_for(viewer, 400));
        EXPECT_EQ(rtsp.got().size(), 1u);
        EXPECT_TRUE(alive());
    }
}

TEST_P(TunnelTest, LocalRtspServerClosing) {
    RtspServer rtsp;
    rtsp.closeAfterFirst = true;
    ipcamRtspPort = rtsp.server.port;
    start();
    ASSERT_TRUE(send_all(viewer, frame("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", "RTSP", "NA")));
    ASSERT_TRUE(read_frame(viewer).ok);
    if (mode()) {
        ASSERT_TRUE(finished(3000));
        EXPECT_TRUE(diag.has("failed to read rtsp data from local! (Relay) ret:0 recv_len:0\n"))
            << diag.text();
    } else {
        sleep_ms(100);
        // Peer to peer keeps reading nothing from it, without spinning.
        rusage r0{}, r1{};
        getrusage(RUSAGE_SELF, &r0);
        sleep_ms(400);
        getrusage(RUSAGE_SELF, &r1);
        auto us = [](const rusage &r) {
            return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000LL + r.ru_utime.tv_usec +
                   r.ru_stime.tv_usec;
        };
        EXPECT_LT(us(r1) - us(r0), 200000);
        EXPECT_TRUE(alive());
        EXPECT_FALSE(done);
        // The viewer's player only sees the stream stop; the log says why.
        EXPECT_TRUE(diag.has("local rtsp server closed its connection")) << diag.text();
    }
}

TEST_P(TunnelTest, LocalRtspOutputTheTunnelCannotForward) {
    // JUNK draws an answer that is neither an RTSP response nor an interleaved block. HUGE draws a
    // header announcing 200000 bytes with no body behind it, so the tunnel has to refuse it on the
    // announced length. Both end the tunnel with nothing sent to the viewer.
    struct Case {
        const char *request;
        const char *diag;
    } cases[] = {
        {"JUNK / RTSP/1.0\r\n\r\n", "WTF!?"},
        {"HUGE / RTSP/1.0\r\n\r\n", "rtsp response from local exceeds 131072 bytes!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        RtspServer rtsp;
        ipcamRtspPort = rtsp.server.port;
        DiagCapture local;
        done = false;
        start();
        ASSERT_TRUE(send_all(viewer, frame(c.request, "RTSP", "NA")));
        ASSERT_TRUE(finished(3000));
        EXPECT_TRUE(local.has(c.diag)) << local.text();
        EXPECT_TRUE(quiet_for(viewer, 10));
        stop();
    }
}

// The viewer counts as heard from once a header is complete, not at its
// first byte: a header that takes long to arrive must not leave the tunnel
// with a silence clock that is already running out.
TEST_P(TunnelTest, SilenceIsCountedFromTheCompleteHeader) {
    kivTunnelTiming.headerWaitMs = 2000;
    start();
    const std::string ka = frame("", "HTTP", "KEEP-ALIVE");
    gNow = 1030;
    ASSERT_TRUE(send_all(viewer, ka.substr(0, 10)));
    ASSERT_TRUE(consumed(viewer, 2000)); // the tunnel is reading the header now
    gNow = 1050;
    ASSERT_TRUE(send_all(viewer, ka.substr(10)));
    Frame f = read_frame(viewer);
    ASSERT_TRUE(f.ok) << diag.text();
    gNow = 1100; // 70 s after the first byte, 50 s after the complete header
    // Twice: the first reading may have begun before the store.
    ASSERT_TRUE(reads_the_time(2, 5000));
    EXPECT_FALSE(done) << diag.text();
    EXPECT_TRUE(alive());
}

// An open but idle local RTSP connection must not hold back the viewer's
// frames: each is handled as soon as it arrives.
TEST_P(TunnelTest, IdleRtspConnectionDoesNotDelayViewerFrames) {
    // Far above the 300 ms allowed below, so a keep-alive held up by a full RTSP wait would stand
    // out.
    kivTunnelTiming.rtspWaitMs = 1000;
    RtspServer rtsp;
    ipcamRtspPort = rtsp.server.port;
    start();
    ASSERT_TRUE(send_all(viewer, frame("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", "RTSP", "NA")));
    ASSERT_TRUE(read_frame(viewer).ok) << diag.text();
    // The worst of five tries, since a single one might happen to miss the wait.
    long long slowest = 0;
    for (int i = 0; i < 5; ++i) {
        long long t0 = now_ms();
        ASSERT_TRUE(alive());
        slowest = std::max(slowest, now_ms() - t0);
    }
    EXPECT_LT(slowest, 300) << "a keep-alive waited out the local RTSP read";
    // RTSP traffic still flows both ways.
    ASSERT_TRUE(send_all(viewer, frame("OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n", "RTSP", "NA")));
    EXPECT_TRUE(read_frame(viewer).ok);
}

// Both modes: a viewer that vanished without closing, or a relay
// connection lost on the way, sends nothing more. 60 whole seconds of
// silence do not end the tunnel, a keep-alive then restarts the count, and
// the next second without one ends it.
TEST_P(TunnelTest, SilenceLimitEndsATunnelInEitherMode) {
    ScriptedClock clock;
    open_pair();
    const std::string ka = frame("", "HTTP", "KEEP-ALIVE");
    ASSERT_TRUE(send_all(viewer, ka)); // at 1 s
    ScriptedClock::at(61000000, [&] { send_all(viewer, ka); });
    run_here();
    EXPECT_EQ(read_until_quiet(viewer, 0), ka + ka) << diag.text();
    EXPECT_EQ(FakeClock::now_us, 122000000);
    EXPECT_TRUE(diag.has(std::string("Didn't get data from ") + (mode() ? "Relay" : "TCPOU") +
                         "... timeout! close tunnel ..\n"))
        << diag.text();
    EXPECT_TRUE(diag.has("goto NETTYPE_D_ERROR..\n"));
}

// The loop's decisions on the production timing: how long an idle tunnel
// waits, and what the end of a wait means at the silence limit and after
// a wait that failed.
TEST(TunnelPace, WaitsAndWhatTheirEndMeans) {
    kiv_tunnel_timing_reset();
    DiagCapture quiet;
    const int64_t now = 5000000000LL;
    struct Plan {
        int relay, rtspOpen, buffered;
        int ms, watch;
    } plans[] = {
        {0, 0, 0, 20, 0},   {0, 1, 0, 500, 1},  {0, 1, 1, 0, 1},
        {1, 0, 0, 1000, 0}, {1, 1, 0, 1000, 1}, {1, 1, 1, 0, 1},
    };
    for (const Plan &c : plans) {
        SCOPED_TRACE(testing::Message() << c.relay << c.rtspOpen << c.buffered);
        KivTunnelPace p{c.relay, 1000, c.rtspOpen, c.buffered};
        int watch = -1;
        EXPECT_EQ(kiv_tunnel_wait_until(&p, now, &watch), now + c.ms * 1000LL);
        EXPECT_EQ(watch, c.watch);
    }

    struct Woke {
        const char *name;
        int relay, rtspOpen, buffered;
        int r;
        short viewer, rtsp;
        time_t now_s;
        int end, pauseMs, frame, rtspOut; // pauseMs -1: none
    } cases[] = {
        {"p2p quiet at the limit", 0, 0, 0, 0, 0, 0, 1060, 0, -1, 0, 0},
        {"p2p quiet past it", 0, 0, 0, 0, 0, 0, 1061, 1, -1, 0, 0},
        {"p2p frame past it", 0, 0, 0, 1, POLLIN, 0, 1061, 0, -1, 1, 0},
        {"p2p viewer hung up", 0, 0, 0, 1, POLLHUP, 0, 1000, 0, -1, 1, 0},
        {"p2p only RTSP past it", 0, 1, 0, 1, 0, POLLIN, 1061, 1, -1, 0, 0},
        {"p2p RTSP", 0, 1, 0, 1, 0, POLLIN, 1000, 0, -1, 0, 1},
        {"p2p read ahead", 0, 1, 1, 0, 0, 0, 1000, 0, -1, 0, 1},
        {"p2p both", 0, 1, 0, 2, POLLIN, POLLIN, 1000, 0, -1, 1, 1},
        {"p2p failed wait", 0, 0, 0, -1, 0, 0, 1000, 0, 20, 0, 0},
        {"p2p failed wait, RTSP open", 0, 1, 0, -1, 0, 0, 1000, 0, 500, 0, 0},
        {"p2p bad viewer descriptor", 0, 0, 0, 1, POLLNVAL, 0, 1000, 0, 20, 0, 0},
        {"relay quiet at the limit", 1, 0, 0, 0, 0, 0, 1060, 0, -1, 0, 0},
        {"relay quiet past it", 1, 0, 0, 0, 0, 0, 1061, 1, -1, 0, 0},
        {"relay frame past it", 1, 0, 0, 1, POLLIN, 0, 1061, 0, -1, 1, 0},
        {"relay only RTSP past it", 1, 1, 0, 1, 0, POLLIN, 1061, 1, -1, 0, 0},
        {"relay both", 1, 1, 0, 2, POLLIN, POLLIN, 1000, 0, -1, 1, 1},
        {"relay read ahead", 1, 1, 1, 0, 0, 0, 1000, 0, -1, 0, 1},
        {"relay failed wait", 1, 0, 0, -1, 0, 0, 1000, 1, -1, 0, 0},
        {"relay bad RTSP descriptor", 1, 1, 0, 1, 0, POLLNVAL, 1000, 1, -1, 0, 0},
    };
    for (const Woke &c : cases) {
        SCOPED_TRACE(c.name);
        KivTunnelPace p{c.relay, 1000, c.rtspOpen, c.buffered};
        KivTunnelStep st = kiv_tunnel_step(&p, c.r, c.viewer, c.rtsp, c.now_s, now);
        EXPECT_EQ(st.end, c.end);
        EXPECT_EQ(st.pauseUntil, c.pauseMs < 0 ? 0 : now + c.pauseMs * 1000LL);
        if (!c.end) {
            EXPECT_EQ(st.viewer, c.frame);
            EXPECT_EQ(st.rtsp, c.rtspOut);
        }
    }
}

// select() works on a set of FD_SETSIZE descriptors, commonly 1024. The tunnel is run on number
// 1400, which such a set cannot hold.
TEST_P(TunnelTest, DescriptorsAboveTheSelectLimitWork) {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_max < 1500)
        GTEST_SKIP() << "descriptor limit too low";
    rlimit raised = rl;
    // The soft limit may be raised up to the hard one, checked above. The maximum keeps a soft
    // limit that is already higher.
    raised.rlim_cur = std::max<rlim_t>(rl.rlim_cur, 1500);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    auto p = unix_pair();
    viewer = p.first;
    tunnelEnd = dup2(p.second, 1400);
    // Leaves 1400 as the one descriptor for this end. start() is not used because it would make a
    // pair of its own with low numbers.
    close(p.second);
    ASSERT_EQ(tunnelEnd, 1400);
    th = std::thread([this] {
        do_nettypeD(mode() ? -1 : tunnelEnd, mode() ? tunnelEnd : -1, mode());
        done = true;
    });
    EXPECT_TRUE(alive());
    stop();
    // The limit belongs to the whole process, so it is put back for the tests that follow, after
    // stop() has closed 1400.
    setrlimit(RLIMIT_NOFILE, &rl);
}

} // namespace

namespace {

// The descriptor the frames travel on goes bad under the tunnel. Peer to
// peer that counts as nothing readable, paced like an idle tunnel, until
// the silence limit; the relay gives up at once.
TEST_P(TunnelTest, FailedReadinessTest) {
    ScriptedClock clock;
    open_pair();
    const std::string ka = frame("", "HTTP", "KEEP-ALIVE");
    ASSERT_TRUE(send_all(viewer, ka)); // at 1 s
    ScriptedClock::at(2000000, [this] {
        close(tunnelEnd);
        tunnelEnd = -1;
    });
    run_here();
    EXPECT_EQ(read_until_quiet(viewer, 0), ka);
    if (mode()) {
        EXPECT_EQ(FakeClock::now_us, 2000000);
        EXPECT_TRUE(diag.has("failed to do select()! (Relay)\n")) << diag.text();
    } else {
        EXPECT_EQ(FakeClock::now_us, 62000000);
        EXPECT_TRUE(diag.has("Didn't get data from TCPOU... timeout!")) << diag.text();
        // One wait and one pause of 20 ms each, not a spin.
        EXPECT_LE(ScriptedClock::waits, 2 * 61000 / 20 + 100);
    }
}

} // namespace
