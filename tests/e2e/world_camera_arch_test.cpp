// The world's cameras running the camera's target build: the agent that
// runs (and runs again after a restart) is the target's kivagent under its
// emulator with the target's plugin loaded, and an `up` that cannot have
// that build refuses before it makes anything.
#include "world_support.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <string>

namespace {

using namespace e2e;

std::string armhf_build() {
    const char *b = getenv("KIV_WORLD_ARMHF_BUILD");
    return b ? b : "";
}

bool built(const std::string &build) {
    return !build.empty() && access((build + "/src/agent/kivagent").c_str(), X_OK) == 0 &&
           access((build + "/lab/plugin/sample/kivplugin.so").c_str(), R_OK) == 0 &&
           access((build + "/target-emulator").c_str(), R_OK) == 0;
}

// What camera 1's agent process is: the program the kernel runs, its
// command line, and the files it has mapped.
struct Agent {
    pid_t pid = -1;
    std::string exe, cmdline, maps;
};

Agent running_agent(const World &w) {
    Agent a;
    std::istringstream status(read_text(w.env("state") + "/agent.status"));
    std::string restarts, last;
    status >> restarts >> last >> a.pid;
    if (a.pid <= 0)
        return a;
    const std::string proc = "/proc/" + std::to_string(a.pid);
    char buf[4096];
    ssize_t n = readlink((proc + "/exe").c_str(), buf, sizeof buf - 1);
    a.exe = n > 0 ? std::string(buf, size_t(n)) : "";
    a.cmdline = read_text(proc + "/cmdline");
    for (char &c : a.cmdline)
        c = c ? c : ' ';
    a.maps = read_text(proc + "/maps");
    return a;
}

// The agent is the target's and serves: emulated, the target's kivagent
// and plugin, registered with the cloud server.
void expect_target_agent(const World &w, const std::string &build, int seen) {
    ASSERT_TRUE(registered_beyond(w, seen, 30000)) << diagnostics(w);
    Agent a = running_agent(w);
    ASSERT_GT(a.pid, 0) << diagnostics(w);
    EXPECT_NE(a.exe.find("qemu-arm"), std::string::npos) << a.exe;
    EXPECT_NE(a.cmdline.find(build + "/src/agent/kivagent " + w.env("camera_id")),
              std::string::npos)
        << a.cmdline;
    EXPECT_NE(a.maps.find(build + "/lab/plugin/sample/kivplugin.so"), std::string::npos)
        << "the target's plugin is not loaded:\n"
        << a.maps;
}

TEST(WorldCameraArch, ArmhfAgentRunsAndStaysArmhfAcrossARestart) {
    NEED_ROOT();
    const std::string build = armhf_build();
    if (!built(build))
        GTEST_SKIP() << "no armhf build at '" << build
                     << "' (tools/test armhf, or cmake --preset armhf && cmake --build --preset "
                        "armhf, builds it)";
    World w("a", "--camera-arch armhf");
    ASSERT_TRUE(w.up) << w.output;
    std::string status;
    world(w.name, "status", &status);
    EXPECT_NE(status.find("camera agent armhf under qemu-arm, from " + build), std::string::npos)
        << status;
    expect_target_agent(w, build, 0);
    const pid_t first = running_agent(w).pid;

    std::string out;
    ASSERT_EQ(world(w.name, "restart agent", &out), 0) << out;
    const int seen = registrations(w);
    expect_target_agent(w, build, seen);
    EXPECT_NE(running_agent(w).pid, first);
    // The restarted agent serves a session of its own.
    std::string body;
    ViewerRun r = fetch_snapshot(w, "030000", "auto", &body);
    EXPECT_EQ(r.status, 0) << r.output << diagnostics(w);
    EXPECT_TRUE(body == served_snapshot(w)) << body.size() << " bytes";
}

struct Refusal {
    const char *label, *args, *target_build, *says;
};

class CameraArchRefused : public ::testing::TestWithParam<Refusal> {};

// Each refusal names what is wrong and how to mend it, and leaves no world.
TEST_P(CameraArchRefused, UpSaysWhyAndMakesNothing) {
    const Refusal &c = GetParam();
    const std::string name = "kivt" + std::to_string(getpid()) + "x";
    std::string target = c.target_build;
    if (target == "@host")
        target = KIV_BINARY_DIR; // a host build: agent and plugin, no emulator
    std::string out;
    EXPECT_EQ(world(name, std::string("up ") + c.args, &out,
                    "env KIV_WORLD_ARMHF_BUILD=" + shell_quote(target)),
              1)
        << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_TRUE(namespace_files(name).empty());
    std::string status;
    EXPECT_EQ(world(name, "status", &status), 3) << status;
}

INSTANTIATE_TEST_SUITE_P(
    World, CameraArchRefused,
    ::testing::Values(
        Refusal{"unknown_arch", "--camera-arch mips", "/nonexistent",
                "--camera-arch wants host or armhf"},
        Refusal{"nothing_built", "--camera-arch armhf", "/nonexistent",
                "/nonexistent/src/agent/kivagent is not built; run: cmake --preset armhf"},
        Refusal{"host_build_named", "--camera-arch armhf", "@host",
                "is not a cross build (no target-emulator)"}),
    [](const auto &i) { return std::string(i.param.label); });

} // namespace
