// lab/world's life cycle: what it starts, and that nothing is left after
// `down`, also when `up` was killed part way.
#include "world_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

using namespace e2e;

const std::string kRoot = KIV_SOURCE_DIR;

std::string read_text(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Everything that tells a world is still there.
void expect_gone(const std::string &name, const std::set<NsId> &ids) {
    EXPECT_TRUE(namespace_files(name).empty()) << "namespace files left for " << name;
    const std::string state = world_env(name).at("state");
    struct stat st {};
    EXPECT_NE(stat(state.c_str(), &st), 0) << "state directory left";
    EXPECT_TRUE(processes_in(ids).empty()) << "processes left in the world's namespaces";
    EXPECT_TRUE(processes_mentioning(state + "/").empty())
        << "processes left that use the world's files";
}

std::string status_line(const std::string &status, const std::string &party) {
    std::istringstream in(status);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(party + " ", 0) == 0)
            return line;
    return "";
}

TEST(World, UpStartsTheCameraAndDownLeavesNothing) {
    NEED_ROOT();
    std::set<NsId> ids;
    std::string name;
    {
        World w("a", "--wan-delay 5 --cameras 2");
        ASSERT_TRUE(w.up) << w.output;
        name = w.name;
        ids = namespace_ids(name);
        // Six hosts, the two routers' delaying wires, and each camera's IPC
        // namespace.
        EXPECT_EQ(ids.size(), 10u);

        std::string status;
        ASSERT_EQ(world(name, "status", &status), 0);
        for (const char *party : {"web1", "rtsp1", "agent", "web2", "rtsp2", "agent2"})
            EXPECT_NE(status_line(status, party).find("running"), std::string::npos)
                << party << " in:\n"
                << status;
        EXPECT_NE(status.find("delay 5 ms each way"), std::string::npos) << status;
        EXPECT_EQ(status.find("NOT RUNNING"), std::string::npos) << status;

        // Each camera has its identity segments (same keys) in a namespace
        // of its own, apart from the machine's.
        std::set<ino_t> ipc;
        struct stat mine {};
        ASSERT_EQ(stat("/proc/self/ns/ipc", &mine), 0);
        ipc.insert(mine.st_ino);
        for (const char *cam : {"camera", "camera2"}) {
            SCOPED_TRACE(cam);
            std::string shm;
            ASSERT_EQ(world(name, std::string("exec ") + cam + " cat /proc/sysvipc/shm", &shm), 0);
            EXPECT_NE(shm.find("12930021"), std::string::npos) << shm; // 0xC54BE5
            EXPECT_NE(shm.find("43981"), std::string::npos) << shm;    // 0xABCD
        }
        for (const char *host : {"cam1", "cam2"}) {
            struct stat st {};
            ASSERT_EQ(stat(kivlab::ipcns_path(w.run, host).c_str(), &st), 0);
            ipc.insert(st.st_ino);
        }
        EXPECT_EQ(ipc.size(), 3u);

        // exec gives the world's commands and addresses.
        std::string env;
        ASSERT_EQ(world(name,
                        "exec viewer sh -c 'echo $KIV_WORLD_CLOUD $KIV_WORLD_CAMERA "
                        "$KIV_WORLD_CAMERA_HTTP; command -v kivagent'",
                        &env),
                  0);
        EXPECT_EQ(env.substr(0, env.find('\n')),
                  w.env("cloud_ip") + " " + w.env("camera_id") + " " + w.env("camera_http"));
        EXPECT_NE(env.find("/src/agent/kivagent"), std::string::npos) << env;

        // The camera's web server and RTSP server answer on the camera.
        std::string web;
        EXPECT_EQ(world(name,
                        "exec camera curl -s -o /dev/null -w '%{http_code}' "
                        "http://127.0.0.1:$((80))/snapshot.jpg",
                        &web),
                  0);
        EXPECT_EQ(web, "200");
    }
    expect_gone(name, ids);
}

TEST(World, RestartAgentGivesANewSupervisedAgent) {
    NEED_ROOT();
    World w("r", "");
    ASSERT_TRUE(w.up) << w.output;
    std::string before, after, out;
    world(w.name, "status", &before);
    ASSERT_EQ(world(w.name, "restart agent", &out), 0) << out;
    world(w.name, "status", &after);
    std::string b = status_line(before, "agent"), a = status_line(after, "agent");
    EXPECT_NE(a.find("running"), std::string::npos) << after;
    EXPECT_NE(a, b);
    // Parties that are not built say so instead of failing the world.
    if (status_line(after, "cloud").find("not built") != std::string::npos) {
        EXPECT_NE(world(w.name, "restart cloud", &out), 0);
    }
}

// Where `up` is killed: while routers are being built (a delay hub may be
// starting), and once the camera host exists (its servers are starting).
struct KillPoint {
    const char *after;
};

class KilledUp : public ::testing::TestWithParam<KillPoint> {};

TEST_P(KilledUp, DownRemovesWhatItMade) {
    NEED_ROOT();
    std::string name = "kivt" + std::to_string(getpid()) + "k" +
                       std::to_string(::testing::UnitTest::GetInstance()->random_seed() % 10) +
                       GetParam().after[0];
    std::string ledger = ledger_of(name);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        setenv("KIV_WORLD_NAME", name.c_str(), 1);
        setenv("KIV_WORLD_BUILD", KIV_BINARY_DIR, 1);
        int nul = open("/dev/null", O_WRONLY);
        dup2(nul, 1);
        dup2(nul, 2);
        execl((kRoot + "/lab/world").c_str(), "world", "up", "--wan-delay", "5", nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    setpgid(pid, pid);
    std::set<NsId> ids;
    bool seen = false;
    for (int i = 0; i < 10000 && !seen; ++i) {
        seen = read_text(ledger).find(GetParam().after) != std::string::npos;
        if (!seen)
            usleep(500);
    }
    // Let it get a little further before it dies.
    usleep(30000);
    ids = namespace_ids(name);
    kill(-pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(seen) << "up never got to " << GetParam().after;
    EXPECT_FALSE(ids.empty());

    std::string out;
    EXPECT_EQ(world(name, "down", &out), 0) << out;
    expect_gone(name, ids);
    if (!HasFailure())
        system(("rm -rf '" KIV_BINARY_DIR "/world/" + name + "'").c_str());
}

INSTANTIATE_TEST_SUITE_P(World, KilledUp, ::testing::Values(KillPoint{"camr\n"}, KillPoint{"ipc "}),
                         [](const auto &i) {
                             return std::string(i.param.after[0] == 'i' ? "camera_host_made"
                                                                        : "routers_being_built");
                         });

// A world whose build tree went away between up and down still goes.
TEST(World, DownWithoutTheBuildLeavesNothing) {
    NEED_ROOT();
    const std::string name = "kivt" + std::to_string(getpid()) + "nb";
    std::string out;
    ASSERT_EQ(world(name, "up --wan-delay 5", &out), 0) << out;
    std::set<NsId> ids = namespace_ids(name);
    EXPECT_FALSE(ids.empty());
    std::string cmd = "KIV_WORLD_NAME=" + name + " KIV_WORLD_BUILD=/nonexistent '" + kRoot +
                      "/lab/world' down 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0);
    expect_gone(name, ids);
    world(name, "down");
    if (!HasFailure())
        system(("rm -rf '" KIV_BINARY_DIR "/world/" + name + "'").c_str());
}

// The agent's supervisor as the world runs it: an end at the registration
// deadline (status 2; any run is long enough for one here) restarts the
// agent at once, a failure after the world's back-off of a second, and a
// stop takes the child with it.
TEST(Supervisor, RestartsADesignedEndAtOnceAndBacksOffAFailure) {
    char dir[] = "/tmp/kiv-supervise-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir, starts = d + "/starts", st = d + "/status";
    // A child this run alone could have started: other suites on the
    // machine run supervisors of their own.
    const std::string nap = "1000." + std::to_string(getpid());
    pid_t pid = fork();
    if (pid == 0) {
        int nul = open("/dev/null", O_WRONLY);
        dup2(nul, 2);
        setenv("KIVAGENT_HEALTHY_SEC", "0", 1);
        std::string body = "date +%s.%N >> " + starts + "; case $(wc -l < " + starts +
                           ") in 1) exit 2;; 2) exit 1;; *) exec sleep " + nap + ";; esac";
        execl("/bin/bash", "bash", (kRoot + "/lab/world").c_str(), "_supervise", st.c_str(), "sh",
              "-c", body.c_str(), nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    std::vector<double> t;
    for (int64_t end = now_us() + 10000000; t.size() < 3 && now_us() < end; usleep(20000)) {
        std::istringstream in(read_text(starts));
        t.clear();
        for (double v; in >> v;)
            t.push_back(v);
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(t.size(), 3u) << "three starts";
    EXPECT_LT(t[1] - t[0], 0.5) << "after status 2";
    EXPECT_NEAR(t[2] - t[1], 1.0, 0.4) << "after status 1";
    EXPECT_EQ(read_text(st).substr(0, 4), "2 1 ") << "two restarts, the last after status 1";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(processes_mentioning(nap).empty()) << "the agent outlived its supervisor";
    system(("rm -rf " + d).c_str());
}

TEST(Supervisor, StoppingItStopsTheChild) {
    char dir[] = "/tmp/kiv-supervise-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir, mark = d + "/child-sleeps";
    const std::string nap = "1000." + std::to_string(getpid());
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/bash", "bash", (kRoot + "/lab/world").c_str(), "_supervise",
              (d + "/status").c_str(), "sleep", nap.c_str(), nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // The status file is written once the child runs, after the supervisor
    // has set up its handler (its own command line names the child too, so
    // the process list alone would show it before that).
    bool started = false;
    for (int i = 0; i < 200 && !started; ++i) {
        started = access((d + "/status").c_str(), F_OK) == 0 && !read_text(d + "/status").empty();
        usleep(10000);
    }
    ASSERT_TRUE(started);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The supervisor has ended, so its child is gone or going: allow it a
    // moment to be reaped.
    bool gone = false;
    for (int64_t end = now_us() + 2000000; !gone && now_us() < end; usleep(10000))
        gone = processes_mentioning(nap).empty();
    EXPECT_TRUE(gone) << "the agent outlived its supervisor";
    system(("rm -rf " + d).c_str());
}

} // namespace
