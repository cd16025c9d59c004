// Start-up, plugin and registration pieces that run inside the test process.
#include "agent/plugin.h"
#include "agent/startup.h"
#include "cloud/scripted_cloud.h"
#include "common/agent_status.h"
#include "common/diag.h"
#include "common/globals.h"
#include "common/settings.h"
#include "proto/param.h"
#include "rendezvous/cloud_source.h"
#include "rendezvous/punch.h"
#include "rendezvous/registration.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

TEST(PluginLocation, DirectoryGetsTheLibraryNameOtherwiseUsedAsGiven) {
    char dir[] = "/tmp/kiv-plugin-dir-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    const struct {
        std::string location, path;
    } cases[] = {
        {d, d + "/kivplugin.so"},
        {d + "/", d + "/kivplugin.so"},
        {"kivplugin.so", "kivplugin.so"}, // left to the loader's search
        {"", "kivplugin.so"},
        {"/opt/kiv/vendor.so", "/opt/kiv/vendor.so"},
    };
    for (const auto &c : cases) {
        char path[512];
        ASSERT_EQ(kiv_plugin_resolve(c.location.c_str(), path, sizeof path), 0);
        EXPECT_EQ(std::string(path), c.path) << c.location;
    }
    char tiny[8];
    EXPECT_EQ(kiv_plugin_resolve(dir, tiny, sizeof tiny), -1);
    rmdir(dir);
}

TEST(CloudSource, OnlyTheServersAddressAndPort) {
    const sockaddr_in server = kivlab::make_addr("198.51.100.7", 8765);
    auto from = [&](const sockaddr_in &a, socklen_t len = sizeof(sockaddr_in)) {
        return kiv_from_cloud(reinterpret_cast<const sockaddr *>(&a), len, &server);
    };
    EXPECT_EQ(from(server), 1);
    EXPECT_EQ(from(kivlab::make_addr("198.51.100.7", 8766)), 0);
    EXPECT_EQ(from(kivlab::make_addr("198.51.100.8", 8765)), 0);
    EXPECT_EQ(from(server, 4), 0); // truncated address
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(8765);
    EXPECT_EQ(kiv_from_cloud(reinterpret_cast<const sockaddr *>(&v6), sizeof v6, &server), 0);
    EXPECT_EQ(kiv_from_cloud(nullptr, 0, &server), 0);
}

struct RegistrationTest : ::testing::Test {
    void SetUp() override { kiv_globals_reset(); }
    void TearDown() override { kiv_globals_reset(); }
    std::string build(const char *state) {
        char buf[REG_STR_CAP];
        int n = kiv_build_register(buf, sizeof buf, state);
        EXPECT_GT(n, 0);
        if (n <= 0)
            return "";
        param_decode(buf, n);
        return std::string(buf, static_cast<size_t>(n));
    }
};

TEST_F(RegistrationTest, EveryInsertedTextIsEscaped) {
    strcpy(ipcamModelDesc, "M<1>");
    strcpy(ID, "id\"x");
    strcpy(ipcamName, "Front & \"Back\"");
    strcpy(ipcamFWVersion, "V9'9");
    strcpy(ipcamHWVersion, "V&2");
    strcpy(customerID, "A&B");
    zoneIndex = 2;
    enc = 1;
    reg_local = kivlab::make_addr("192.168.1.20", 40000);
    EXPECT_EQ(build("0<0"),
              "<param>\n<code value=\"1010\" />\n<model value=\"M&lt;1&gt;\" />\n<id "
              "value=\"id&quot;x\" />\n<type value=\"IPCamera\" />\n<alias value=\"Front &amp; "
              "&quot;Back&quot;\" />\n<lanip value=\"192.168.1.20\" />\n<lanport value=\"40000\" "
              "/>\n<sn value=\"\" />\n<encryption value=\"1\" />\n<nattype value=\"3\" "
              "/>\n<devfwver value=\"9&apos;9#030000\" />\n<zone value=\"US\" />\n<productid "
              "value=\"A&amp;B#M&lt;1&gt;#&amp;2#9&apos;9\" />\n<customer value=\"A&amp;B\" "
              "/>\n<devstate value=\"0&lt;0\" />\n</param>");
}

TEST_F(RegistrationTest, LongTextsGiveOneWholeMessage) {
    memset(ipcamName, '&', sizeof ipcamName - 1);
    memset(ipcamModelDesc, '"', sizeof ipcamModelDesc - 1);
    memset(customerID, '<', sizeof customerID - 1);
    std::string text = build("0000");
    EXPECT_GT(text.size(), 512u);
    EXPECT_EQ(text.substr(text.size() - 8), "</param>");
    kivlab::Datagram d;
    d.text = text;
    EXPECT_EQ(d.value("alias.value"), std::string(63, '&'));
    EXPECT_EQ(d.value("customer.value"), std::string(31, '<'));
}

TEST(AnswerStatus, OnlyThreeZerosAccept) {
    const struct {
        const char *text;
        int want;
    } cases[] = {
        {"<param><status value=\"000\" /></param>", 0},
        {"<param><status value=\"501\" /></param>", 501},
        {"<param><status value=\"0000\" /></param>", -1},
        {"<param><status value=\"\" /></param>", -1},
        {"<param><code value=\"000\" /></param>", -1},
        {"not a message", -1},
        {"", -1},
    };
    for (const auto &c : cases) {
        std::string t = c.text;
        EXPECT_EQ(kiv_answer_status(t.data(), static_cast<int>(t.size())), c.want) << c.text;
        t = c.text;
        if (c.want != 501) {
            EXPECT_EQ(check_status(t.data(), static_cast<int>(t.size())), c.want);
        }
    }
}

// A camera the cloud refused for good stays up, and says so: its status
// file must keep being written, or `kivtool status` calls it stale.
std::string g_refused_file;
int64_t g_refused_slept_ms, g_refused_seen_ms;
void refused_sleep(int ms) {
    g_refused_slept_ms += ms;
    if (unlink(g_refused_file.c_str()) == 0)
        g_refused_seen_ms = g_refused_slept_ms;
    if (g_refused_slept_ms >= 3 * KIV_STATUS_FRESH_S * 1000)
        _exit(g_refused_slept_ms - g_refused_seen_ms < KIV_STATUS_FRESH_S * 1000 ? 0 : 1);
}

TEST(AnswerStatus, RefusedForGoodKeepsItsStatusFresh) {
    char dir[] = "/tmp/kiv-refused-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    g_refused_file = std::string(dir) + "/status";
    pid_t pid = fork();
    if (pid == 0) {
        char err[128];
        if (kiv_setting_set("status_file", g_refused_file.c_str(), err, sizeof err) != 0)
            _exit(2);
        kiv_status_enable();
        rendezvous_clock.sleep_ms = refused_sleep;
        std::string t = "<param><status value=\"501\" /></param>";
        check_status(t.data(), static_cast<int>(t.size()));
        _exit(3);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string rm = std::string("rm -rf ") + dir;
    EXPECT_EQ(system(rm.c_str()), 0);
}

time_t g_fake_now;
void fake_now(struct timeval *tv) {
    tv->tv_sec = g_fake_now;
    tv->tv_usec = 0;
}

struct PresenceTest : ::testing::Test {
    kivlab::ScriptedCloud cloud;
    void SetUp() override {
        ASSERT_TRUE(cloud.ok());
        kiv_globals_reset();
        rendezvous_clock.now = fake_now;
        strcpy(kaip, cloud.ip().c_str());
        reg_sock = socket(AF_INET, SOCK_DGRAM, 0);
        reg_deadline = 100000;
    }
    void TearDown() override {
        close(reg_sock);
        kiv_globals_reset();
        rendezvous_clock_reset();
    }
};

TEST_F(PresenceTest, KeepAliveBeforeTheDeadlineEndAfterIt) {
    g_fake_now = reg_deadline; // not yet later than the deadline
    kiv_presence_step();
    auto d = cloud.receive(2000);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->raw, std::string("\x22\x16\x45\x80", 4));
    g_fake_now = reg_deadline + 1;
    EXPECT_EXIT(kiv_presence_step(), ::testing::ExitedWithCode(2), "deadline");
}

TEST(ChildFinish, ReapsTheChildAndNamesIt) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    kiv_diag_fd = p[1];
    struct sigaction sa {
    }, old{};
    sa.sa_handler = ChildFinish;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, &old);
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    std::string got;
    for (int i = 0; i < 500 && got.find("term:") == std::string::npos; ++i) {
        usleep(10000);
        char buf[256];
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n > 0)
            got.append(buf, static_cast<size_t>(n));
    }
    sigaction(SIGCHLD, &old, nullptr);
    kiv_diag_fd = -1;
    close(p[0]);
    close(p[1]);
    EXPECT_EQ(got, "<260>Caught signal child finish:" + std::to_string(SIGCHLD) + "\n<262>term:[" +
                       std::to_string(SIGCHLD) + "]" + std::to_string(child) + "\n");
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1) << "already reaped";
}

TEST(GetMyIp, SourceAddressTowardsTheServer) {
    sockaddr_in server = kivlab::make_addr("127.1.2.3", 8765);
    EXPECT_EQ(get_myip(&server), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(get_myip(nullptr), 0u);
}

TEST(StdFds, ClosedStandardDescriptorsGetDevNull) {
    pid_t child = fork();
    if (child == 0) {
        close(0);
        close(2);
        if (kiv_std_fds_valid() != 0)
            _exit(10);
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        _exit(s > 2 && fcntl(0, F_GETFD) != -1 && fcntl(2, F_GETFD) != -1 ? 0 : 11);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

} // namespace
