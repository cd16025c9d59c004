#include "netns/netns.h"
#include "rendezvous/local_port.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <dirent.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>

// Two agents on one LAN: hosts a and b, each with a veth into a bridge
// that lives in a third host, so broadcasts from one reach the other and
// nothing reaches the host's own networks. "lone" has only its loopback.
// The hosts are one run of the namespace builder, owned by this process,
// so a test killed halfway is swept by the next run anyone opens.
namespace {

using kivlab::InHost;

kivlab::NetRun run_;

bool make_lan(std::string *err) {
    if (kivlab::netrun_open_private(&run_, "kivlp", err) != 0)
        return false;
    for (const char *host : {"br", "a", "b", "lone"})
        if (kivlab::netns_add(&run_, host, false, err) != 0)
            return false;
    if (kivlab::bridge_add(run_, "br", "br0", err) != 0)
        return false;
    const char *lan[][2] = {{"a", "10.77.0.1/24"}, {"b", "10.77.0.2/24"}};
    for (auto &h : lan) {
        const std::string port = std::string("p") + h[0], dev = std::string("v") + h[0];
        if (kivlab::veth_add(run_, "br", port, h[0], dev, err) != 0 ||
            kivlab::link_master(run_, "br", port, "br0", err) != 0 ||
            kivlab::addr_add(run_, h[0], dev, h[1], err) != 0 ||
            kivlab::route_add_dev(run_, h[0], "default", dev, err) != 0)
            return false;
    }
    return true;
}

int local_port_of(int sock) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(sock, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

int open_fds() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

// The other agent in namespace B: a socket on port that answers every
// announcement of that port with reply (nothing for an empty reply).
class OtherAgent {
  public:
    OtherAgent(unsigned port, std::string reply) : reply_(std::move(reply)) {
        std::atomic<bool> ready{false};
        thread_ = std::thread([this, port, &ready] {
            InHost in(run_, "b");
            int s = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            bound_ = in.ok() && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            timeval tv{0, 20000};
            setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ready = true;
            const std::string ann = "<param><code value=\"1300\" /><port value=\"" +
                                    std::to_string(port) + "\" /></param>";
            while (running_) {
                char buf[2048];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t n =
                    recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
                if (n <= 0 || std::string(buf, static_cast<size_t>(n)) != ann)
                    continue;
                ++heard_;
                if (!reply_.empty())
                    sendto(s, reply_.data(), reply_.size(), 0, reinterpret_cast<sockaddr *>(&from),
                           len);
            }
            close(s);
        });
        while (!ready)
            std::this_thread::yield();
    }
    ~OtherAgent() {
        running_ = false;
        thread_.join();
    }
    bool bound() const { return bound_; }
    int heard() const { return heard_; }

  private:
    std::string reply_;
    std::atomic<bool> running_{true}, bound_{false};
    std::atomic<int> heard_{0};
    std::thread thread_;
};

class LocalPort : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0)
            return;
        lan_ok_ = make_lan(&lan_err_);
    }
    static void TearDownTestSuite() {
        std::string err;
        if (!run_.ledger.empty() && kivlab::netrun_remove(run_.ledger, 2000, &err) != 0)
            ADD_FAILURE() << "the test LAN stays behind: " << err;
    }
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for network namespaces";
        ASSERT_TRUE(lan_ok_) << "could not build the test LAN: " << lan_err_;
    }
    static inline bool lan_ok_ = false;
    static inline std::string lan_err_;
};

struct Case {
    const char *name;
    const char *reply;    // what the other agent on the candidate port answers
    bool taken_here;      // the candidate is already bound on this host
    int chosen_offset;    // chosen port minus first candidate
    const char *line;     // a diagnostic that must appear
    bool skipped = false; // the first candidate is the one to pass over
};

class LocalPortCases : public LocalPort, public ::testing::WithParamInterface<Case> {};

TEST_P(LocalPortCases, ChoosesFirstUnobjectedCandidate) {
    const Case &c = GetParam();
    const unsigned first = 40000 + static_cast<unsigned>(getpid()) % 20000;
    OtherAgent other(first, c.reply);
    ASSERT_TRUE(other.bound());

    FastClock fast(10);
    LogCapture log;
    InHost in(run_, "a");
    ASSERT_TRUE(in.ok());
    int held = -1;
    if (c.taken_here) {
        held = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(first));
        ASSERT_EQ(bind(held, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    }
    int s = c.skipped ? bind_local_port_skipping(first, first) : bind_local_port_from(first);
    ASSERT_GE(s, 0) << log.text();
    unsigned want = first + static_cast<unsigned>(c.chosen_offset);
    EXPECT_EQ(local_port_of(s), static_cast<int>(want));
    EXPECT_EQ(log.count("<137>choosen port="), 1) << log.text();
    EXPECT_TRUE(log.has("<137>choosen port=" + std::to_string(want) + "\n")) << log.text();
    EXPECT_TRUE(log.has(c.line)) << log.text();
    if (c.skipped) {
        EXPECT_EQ(other.heard(), 0) << "the skipped port was announced";
    } else if (!c.taken_here) {
        EXPECT_GE(other.heard(), 1) << "the announcement crossed the bridge";
    }
    close(s);
    if (held >= 0)
        close(held);
}

INSTANTIATE_TEST_SUITE_P(
    Lan, LocalPortCases,
    ::testing::Values(
        Case{"SilentListener", "", false, 0, "<param><code value=\"1300\" />"},
        Case{"Collision", "<param><code value=\"1400\" /></param>", false, 1, "code.value=1400"},
        Case{"OtherService", "SSH-2.0-OpenSSH_9.2\r\n", false, 1, "SSH-2.0"},
        Case{"ParamWithoutCode", "<param><status value=\"0\" /></param>", false, 1,
             "status.value=0"},
        Case{"InUseOnThisHost", "", true, 1, "bind_local_port:bind: Address already in use\n"},
        // The port a session was just handed: neither bound nor announced.
        Case{"SessionsPortPassedOver", "", false, 1, "<param><code value=\"1300\" />", true}),
    [](const auto &p) { return std::string(p.param.name); });

// After 65535 comes 0, which can be bound but not announced (the kernel
// refuses port 0 as a destination), so the search goes on at 1.
TEST_F(LocalPort, CandidateWrapsAfter65535) {
    OtherAgent other(65535, "<param><code value=\"1400\" /></param>");
    ASSERT_TRUE(other.bound());
    FastClock fast(10);
    LogCapture log;
    InHost in(run_, "a");
    ASSERT_TRUE(in.ok());
    int s = bind_local_port_from(65535);
    ASSERT_GE(s, 0) << log.text();
    EXPECT_EQ(local_port_of(s), 1);
    EXPECT_GE(other.heard(), 1);
    EXPECT_EQ(log.count("check_dup_port:sendto: Invalid argument\n"), 1) << log.text();
    EXPECT_TRUE(log.has("<137>choosen port=1\n"));
    close(s);
}

// No route to the broadcast: every announcement fails, each candidate's
// socket is closed, and the search gives up after 100 candidates.
TEST_F(LocalPort, GivesUpWhenLanUnreachable) {
    FastClock fast(50);
    LogCapture log;
    {
        InHost in(run_, "lone");
        ASSERT_TRUE(in.ok());
        int before = open_fds();
        EXPECT_EQ(bind_local_port_from(50000), -1);
        EXPECT_EQ(open_fds(), before);
    }
    EXPECT_EQ(log.count("check_dup_port:sendto: Network is unreachable\n"), 100) << log.text();
    EXPECT_FALSE(log.has("choosen"));
}

// The listening window lasts one to two seconds of the clock.
TEST_F(LocalPort, ListensThroughTheWindow) {
    FastClock fast(10);
    LogCapture log;
    InHost in(run_, "a");
    ASSERT_TRUE(in.ok());
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    timeval t0{}, t1{};
    FastClock::now(&t0);
    EXPECT_EQ(check_dup_port(s, static_cast<unsigned>(local_port_of(s))), 0);
    FastClock::now(&t1);
    long ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_usec - t0.tv_usec) / 1000;
    EXPECT_GE(ms, 200 + 1000);
    EXPECT_LE(ms, 200 + 2000 + 1000);
    close(s);
}

} // namespace
