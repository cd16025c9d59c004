#include "rendezvous/local_port.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <thread>

// Two agents on one LAN: namespaces A and B, each with a veth into a
// bridge that lives in a third namespace, so broadcasts from one reach
// the other and nothing reaches the host's own networks.
namespace {

const std::string kPid = std::to_string(getpid());
const std::string kNsBridge = "kivbr" + kPid, kNsA = "kiva" + kPid, kNsB = "kivb" + kPid,
                  kNsLone = "kivlone" + kPid;

int sh(const std::string &cmd) {
    return system((cmd + " >/dev/null 2>&1").c_str());
}

void remove_namespaces() {
    for (const std::string &ns : {kNsA, kNsB, kNsBridge, kNsLone})
        sh("ip netns del " + ns);
}

bool make_lan() {
    const std::string br = "kbr" + kPid;
    const char *cmds[][2] = {{"a", "10.77.0.1/24"}, {"b", "10.77.0.2/24"}};
    if (sh("ip netns add " + kNsBridge) ||
        sh("ip -n " + kNsBridge + " link add " + br + " type bridge") ||
        sh("ip -n " + kNsBridge + " link set " + br + " up"))
        return false;
    for (auto &c : cmds) {
        std::string ns = std::string("kiv") + c[0] + kPid;
        std::string dev = std::string("kv") + c[0] + kPid, peer = std::string("kp") + c[0] + kPid;
        if (sh("ip netns add " + ns) ||
            sh("ip -n " + kNsBridge + " link add " + peer + " type veth peer name " + dev +
               " netns " + ns) ||
            sh("ip -n " + kNsBridge + " link set " + peer + " master " + br + " up") ||
            sh("ip -n " + ns + " link set lo up") ||
            sh("ip -n " + ns + " addr add " + c[1] + " dev " + dev) ||
            sh("ip -n " + ns + " link set " + dev + " up") ||
            sh("ip -n " + ns + " route add default dev " + dev))
            return false;
    }
    return true;
}

// Moves the calling thread into a named network namespace and back.
class InNamespace {
  public:
    explicit InNamespace(const std::string &ns) {
        home_ = open("/proc/thread-self/ns/net", O_RDONLY);
        int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
        ok_ = home_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0)
            close(fd);
    }
    ~InNamespace() {
        if (home_ >= 0) {
            setns(home_, CLONE_NEWNET);
            close(home_);
        }
    }
    bool ok() const { return ok_; }

  private:
    int home_ = -1;
    bool ok_ = false;
};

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
            InNamespace in(kNsB);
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
        remove_namespaces();
        lan_ok_ = make_lan();
    }
    static void TearDownTestSuite() {
        if (geteuid() == 0)
            remove_namespaces();
    }
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for network namespaces";
        ASSERT_TRUE(lan_ok_) << "could not build the test LAN (iproute2 installed?)";
    }
    static inline bool lan_ok_ = false;
};

struct Case {
    const char *name;
    const char *reply; // what the other agent on the candidate port answers
    bool taken_here;   // the candidate is already bound on this host
    int chosen_offset; // chosen port minus first candidate
    const char *line;  // a diagnostic that must appear
};

class LocalPortCases : public LocalPort, public ::testing::WithParamInterface<Case> {};

TEST_P(LocalPortCases, ChoosesFirstUnobjectedCandidate) {
    const Case &c = GetParam();
    const unsigned first = 40000 + static_cast<unsigned>(getpid()) % 20000;
    OtherAgent other(first, c.reply);
    ASSERT_TRUE(other.bound());

    FastClock fast(10);
    LogCapture log;
    InNamespace in(kNsA);
    ASSERT_TRUE(in.ok());
    int held = -1;
    if (c.taken_here) {
        held = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(first));
        ASSERT_EQ(bind(held, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    }
    int s = bind_local_port_from(first);
    ASSERT_GE(s, 0) << log.text();
    unsigned want = first + static_cast<unsigned>(c.chosen_offset);
    EXPECT_EQ(local_port_of(s), static_cast<int>(want));
    EXPECT_EQ(log.count("<137>choosen port="), 1) << log.text();
    EXPECT_TRUE(log.has("<137>choosen port=" + std::to_string(want) + "\n")) << log.text();
    EXPECT_TRUE(log.has(c.line)) << log.text();
    if (!c.taken_here) {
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
        Case{"InUseOnThisHost", "", true, 1, "bind_local_port:bind: Address already in use\n"}),
    [](const auto &p) { return std::string(p.param.name); });

// After 65535 comes 0, which can be bound but not announced (the kernel
// refuses port 0 as a destination), so the search goes on at 1.
TEST_F(LocalPort, CandidateWrapsAfter65535) {
    OtherAgent other(65535, "<param><code value=\"1400\" /></param>");
    ASSERT_TRUE(other.bound());
    FastClock fast(10);
    LogCapture log;
    InNamespace in(kNsA);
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
    ASSERT_EQ(sh("ip netns add " + kNsLone), 0);
    ASSERT_EQ(sh("ip -n " + kNsLone + " link set lo up"), 0);
    FastClock fast(50);
    LogCapture log;
    {
        InNamespace in(kNsLone);
        ASSERT_TRUE(in.ok());
        int before = open_fds();
        EXPECT_EQ(bind_local_port_from(50000), -1);
        EXPECT_EQ(open_fds(), before);
    }
    sh("ip netns del " + kNsLone);
    EXPECT_EQ(log.count("check_dup_port:sendto: Network is unreachable\n"), 100) << log.text();
    EXPECT_FALSE(log.has("choosen"));
}

// The listening window lasts one to two seconds of the clock.
TEST_F(LocalPort, ListensThroughTheWindow) {
    FastClock fast(10);
    LogCapture log;
    InNamespace in(kNsA);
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
