// The agent from start-up to its first registration, run as a process
// against an emulated camera and a scripted cloud server.
#include "agent_fixture.h"

#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

using kivlab::CameraIdentity;
using kivlab::Datagram;
using namespace kivtest;

namespace {

using AgentStartup = AgentFixture;

constexpr int kWait = 5000;

// Registers the agent once: returns the CODE_REGISTER datagram after
// answering it with status.
std::optional<Datagram> register_once(kivlab::ScriptedCloud &cloud, const char *status) {
    auto reg = cloud.receive_code(1010, kWait);
    if (reg)
        cloud.answer_status(*reg, status);
    return reg;
}

struct MessageCase {
    const char *label;
    const char *id_arg;
    const char *name;
    const char *hw_version;
    bool upg;
    const char *id, *alias, *productid, *devstate;
};

class RegistrationMessage : public AgentFixture,
                            public ::testing::WithParamInterface<MessageCase> {};

const MessageCase kMessages[] = {
    {"upg_v_version", "CAM-0001", "Lab camera", "V2.1.3", true, "CAM-0001", "Lab camera",
     "#default#2.1.3#", "1010"},
    // Escaped name, an identifier cut to 19 characters, a version without V
    // losing its first character all the same.
    {"normal_escaped_long_id", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "Front & \"Back\" <1>", "3.0", false,
     "ABCDEFGHIJKLMNOPQRS", "Front &amp; &quot;Back&quot; &lt;1&gt;", "#default#.0#", "0000"},
};

TEST_P(RegistrationMessage, IsSentByteForByteAndAnsweredRunEndsAsItShould) {
    const MessageCase &c = GetParam();
    CameraIdentity id;
    id.name = c.name;
    id.hw_version = c.hw_version;
    id.http_port = 8081;
    id.rtsp_port = 10554;
    camera(id);
    std::vector<std::string> args = {c.id_arg, cloud.ip()};
    if (c.upg)
        args.push_back("upg");
    AgentProcess agent(options(args));

    // The first datagram is the CODE_HELLO that binds the socket.
    auto hello = cloud.receive(kWait);
    ASSERT_TRUE(hello) << agent.err();
    EXPECT_EQ(hello->text, "<param><code value=\"3000\" /></param>");

    auto reg = cloud.receive_code(1010, kWait);
    ASSERT_TRUE(reg) << agent.err();
    EXPECT_EQ(reg->from.sin_port, hello->from.sin_port); // same socket
    unsigned char first = static_cast<unsigned char>(reg->raw[0]);
    EXPECT_GE(first, 61);
    EXPECT_LE(first, 67); // encoded with a shift of 1..7
    std::string expected =
        std::string("<param>\n<code value=\"1010\" />\n<model value=\"default\" />\n"
                    "<id value=\"") +
        c.id + "\" />\n<type value=\"IPCamera\" />\n<alias value=\"" + c.alias +
        "\" />\n<lanip value=\"" + kivlab::dotted(reg->from) + "\" />\n<lanport value=\"" +
        std::to_string(ntohs(reg->from.sin_port)) +
        "\" />\n<sn value=\"\" />\n<encryption value=\"0\" />\n<nattype "
        "value=\"3\" />\n<devfwver value=\"#030000\" />\n<zone value=\"SG\" "
        "/>\n<productid value=\"" +
        c.productid + "\" />\n<customer value=\"\" />\n<devstate value=\"" + c.devstate +
        "\" />\n</param>";
    EXPECT_EQ(reg->text, expected);
    EXPECT_EQ(reg->value("alias.value"), c.name); // a parser reads the name back intact

    cloud.answer_status(*reg, "000");
    if (c.upg) {
        EXPECT_EQ(agent.wait(kWait), 0) << agent.err();
        EXPECT_EQ(plugin_calls(), "libInit\ngetLibInfo\nsetStatus 0 id= name=" +
                                      std::string(c.name) + " http=8081 rtsp=10554\n");
    } else {
        // Registered: status 1 goes to the plugin, which sees the identifier.
        std::string want = std::string("setStatus 1 id=") + c.id;
        for (int i = 0; i < 500 && !contains(plugin_calls(), want); ++i)
            usleep(10000);
        EXPECT_TRUE(contains(plugin_calls(), want)) << plugin_calls();
        EXPECT_TRUE(agent.running()) << agent.err();
    }
    std::string out = agent.out();
    EXPECT_TRUE(contains(out, "Dynamic library Ver. 2.7\nkivagent version 20111011171650\n\n"))
        << out;
    std::string err = agent.err();
    EXPECT_TRUE(contains(err, "<2342>cloud server:" + cloud.ip() + "\n")) << err;
    EXPECT_TRUE(contains(err, std::string("[line:439] devState: ") + c.devstate + "\n\n")) << err;
    EXPECT_TRUE(contains(err, "<329>status=000\n")) << err;
}

INSTANTIATE_TEST_SUITE_P(Agent, RegistrationMessage, ::testing::ValuesIn(kMessages),
                         [](const auto &p) { return std::string(p.param.label); });

struct CommandLineCase {
    const char *label;
    std::vector<std::string> args;
    const char *out;
};

TEST_F(AgentStartup, BadCommandLinesEndWithStatusOneAfterThePluginStarted) {
    const CommandLineCase cases[] = {
        {"wrong_state", {"CAM", "127.0.0.1", "upgrade"}, "Wrong state parameter.\n"},
        {"one_argument", {"CAM"}, "Usage: " KIVAGENT_PATH " <ID> <cloud server address> [state]\n"},
        {"four_arguments",
         {"CAM", "127.0.0.1", "upg", "x"},
         "Usage: " KIVAGENT_PATH " <ID> <cloud server address> [state]\n"},
    };
    camera();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        unlink(plugin_log.c_str());
        AgentProcess agent(options(c.args));
        EXPECT_EQ(agent.wait(kWait), 1);
        std::string out = agent.out();
        EXPECT_TRUE(contains(out, "kivagent version 20111011171650\n\n" + std::string(c.out)))
            << out;
        EXPECT_EQ(plugin_calls().rfind("libInit\ngetLibInfo\nsetStatus 0", 0), 0u)
            << plugin_calls();
    }
    EXPECT_FALSE(cloud.receive(0)) << "nothing may reach the cloud";
}

// An operator's question must not reach the device: no plugin call (the
// sample plugin logs libInit and setStatus), no segment, no datagram.
TEST_F(AgentStartup, OptionsAreAnsweredBeforeAnyStartUpStep) {
    const std::string usage = "Usage: " KIVAGENT_PATH " <ID> <cloud server address> [state]\n";
    struct OptionCase {
        const char *label;
        std::vector<std::string> args;
        const char *config; // settings file
        int status;
        std::string out; // exactly, or its first line for --help
        bool whole;
    };
    const OptionCase cases[] = {
        {"version",
         {"--version"},
         "/dev/null",
         0,
         "kivagent " KIV_PROJECT_VERSION " (protocol version 20111011171650)\n",
         true},
        // Even settings the agent would refuse do not stand in the way.
        {"version_bad_settings",
         {"--version", "CAM", cloud.ip()},
         "/nonexistent/kiv.conf",
         0,
         "kivagent " KIV_PROJECT_VERSION " (protocol version 20111011171650)\n",
         true},
        {"help", {"--help"}, "/dev/null", 0, usage, false},
        // Any other option is no identifier, even with a full command line.
        {"unknown_option", {"-v", "CAM", cloud.ip()}, "/dev/null", 1, usage, true},
        {"unknown_long_option", {"--verbose"}, "/dev/null", 1, usage, true},
    };
    camera();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        unlink(plugin_log.c_str());
        AgentOptions o = options(c.args);
        o.env["KIV_CONFIG"] = c.config;
        AgentProcess agent(o);
        EXPECT_EQ(agent.wait(kWait), c.status) << agent.err();
        std::string out = agent.out();
        if (c.whole)
            EXPECT_EQ(out, c.out);
        else
            EXPECT_EQ(out.rfind(c.out, 0), 0u) << out;
        EXPECT_EQ(agent.err(), "");
        EXPECT_EQ(plugin_calls(), "");
    }
    EXPECT_FALSE(cloud.receive(0)) << "nothing may reach the cloud";
}

struct SegmentCase {
    const char *label;
    bool sysinfo, extra;
    size_t sysinfo_size, extra_size;
    const char *err;
};

TEST_F(AgentStartup, MissingOrShortSegmentsAreRefusedBeforeThePlugin) {
    const SegmentCase cases[] = {
        {"no_sysinfo", false, true, 4896, 4972, "Yor-Get SysInfo Shared Memory Error!!!\n"},
        {"short_sysinfo", true, true, 4000, 4972,
         "SysInfo segment (key 0xC54BE5) is 4000 bytes, too small: the fields read need 4896\n"},
        {"short_extra_info", true, true, 4896, 1024,
         "Extra_Info segment (key 0xABCD) is 1024 bytes, too small: the fields read need 4972\n"},
        {"no_extra_info", true, false, 4896, 4972, "Yor Get Extra_Info Shared Memory Error!!!\n"},
        // Big enough for the size asked for, not for the RTSP port at 4970.
        {"extra_without_rtsp_port", true, true, 4896, 4971,
         "Extra_Info segment (key 0xABCD) is 4971 bytes, too small: the fields read need 4972\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        CameraIdentity id;
        id.make_sysinfo = c.sysinfo;
        id.make_extra = c.extra;
        id.sysinfo_size = c.sysinfo_size;
        id.extra_size = c.extra_size;
        camera(id);
        AgentProcess agent(options({"CAM", cloud.ip(), "upg"}));
        EXPECT_EQ(agent.wait(kWait), 1);
        EXPECT_TRUE(contains(agent.err(), c.err)) << agent.err();
        EXPECT_EQ(plugin_calls(), "");
        cam.reset();
    }
}

TEST_F(AgentStartup, RtspPortAtTheEndOfARealSizeSegmentIsRead) {
    CameraIdentity id;
    id.extra_size = 8192; // platforms create it larger than the size asked for
    id.rtsp_port = 65001;
    camera(id);
    AgentProcess agent(options({"CAM", cloud.ip(), "upg"}));
    ASSERT_TRUE(register_once(cloud, "000")) << agent.err();
    EXPECT_EQ(agent.wait(kWait), 0);
    EXPECT_TRUE(contains(plugin_calls(), "rtsp=65001")) << plugin_calls();
}

struct PluginCase {
    const char *label;
    std::string location;
    const char *init_result; // sample plugin's libInit result, or null
    int status;
    const char *calls; // the whole plugin log
    bool version_line;
    const char *err;
};

TEST_F(AgentStartup, PluginLocationsAndEntryPoints) {
    const std::string dir = SAMPLE_PLUGIN_DIR;
    const PluginCase cases[] = {
        {"directory", dir, nullptr, 0, "libInit\ngetLibInfo\nsetStatus 0", true, ""},
        {"directory_slash", dir + "/", nullptr, 0, "libInit\ngetLibInfo\nsetStatus 0", true, ""},
        {"full_path", dir + "/kivplugin.so", nullptr, 0, "libInit\ngetLibInfo\nsetStatus 0", true,
         ""},
        {"no_optional_entries", MINIMAL_PLUGIN_DIR, nullptr, 0, "", false, ""},
        {"missing", "/nonexistent/kiv", nullptr, 255, "", false,
         "<2198>dlopen fail: /nonexistent/kiv: cannot open shared object file"},
        {"init_fails", dir, "-1", 255, "libInit\n", false, ""},
    };
    camera();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        unlink(plugin_log.c_str());
        AgentOptions o = options({"CAM", cloud.ip(), "upg"});
        o.env["KIV_PLUGIN_PATH"] = c.location;
        if (c.init_result)
            o.env["KIV_SAMPLE_PLUGIN_INIT"] = c.init_result;
        AgentProcess agent(o);
        if (c.status == 0) {
            ASSERT_TRUE(register_once(cloud, "000")) << agent.err();
        }
        EXPECT_EQ(agent.wait(kWait), c.status) << agent.err();
        std::string calls = plugin_calls();
        EXPECT_EQ(calls.substr(0, calls.find(" id=")), c.calls) << calls;
        EXPECT_EQ(contains(agent.out(), "Dynamic library Ver."), c.version_line) << agent.out();
        EXPECT_TRUE(contains(agent.err(), c.err)) << agent.err();
        if (c.status != 0) {
            EXPECT_FALSE(contains(agent.out(), "version 20111011171650"));
        }
    }
}

TEST_F(AgentStartup, UnresolvableServerTriesBothFallbacksInOrder) {
    camera();
    for (bool host_resolves : {true, false}) {
        SCOPED_TRACE(host_resolves ? "fallback host" : "fallback address");
        AgentOptions o = options({"CAM", "cloud.kiv.invalid", "upg"});
        // A dotted address is also a host name that resolves at once.
        o.env["KIV_CLOUD_FALLBACK_HOST"] = host_resolves ? cloud.ip() : "fallback.kiv.invalid";
        o.env["KIV_CLOUD_FALLBACK_IP"] = host_resolves ? "192.0.2.1" : cloud.ip();
        AgentProcess agent(o);
        ASSERT_TRUE(register_once(cloud, "000")) << agent.err();
        EXPECT_EQ(agent.wait(kWait), 0);
        std::string err = agent.err();
        size_t first =
            err.find("<2329>cannot resolve cloud.kiv.invalid; trying the fallback host " +
                     std::string(o.env["KIV_CLOUD_FALLBACK_HOST"]) + "\n");
        size_t second = err.find("<2331>cannot resolve fallback.kiv.invalid either; trying the "
                                 "fallback address " +
                                 cloud.ip() + "\n");
        size_t server = err.find("<2342>cloud server:" + cloud.ip() + "\n");
        ASSERT_NE(first, std::string::npos) << err;
        ASSERT_NE(server, std::string::npos) << err;
        if (host_resolves) {
            EXPECT_EQ(second, std::string::npos) << err;
        } else {
            ASSERT_NE(second, std::string::npos) << err;
            EXPECT_LT(first, second);
            EXPECT_LT(second, server);
        }
    }
}

TEST_F(AgentStartup, BadSettingsStopTheAgentBeforeAnythingElse) {
    camera();
    std::string conf = scratch_path("kiv.conf");
    FILE *f = fopen(conf.c_str(), "w");
    ASSERT_TRUE(f);
    fputs("plugin_path=" SAMPLE_PLUGIN_DIR "\ncloud_fallback_ip=300.1.2.3\n", f);
    fclose(f);
    AgentOptions o = options({"CAM", cloud.ip(), "upg"});
    o.env["KIV_CONFIG"] = conf;
    o.env["KIV_CIPHER_KEY1"] = "12345";
    o.env["KIV_CLOUD_FALLBAK_HOST"] = cloud.ip(); // misspelt: would be ignored
    AgentProcess agent(o);
    EXPECT_EQ(agent.wait(kWait), 1);
    std::string err = agent.err();
    EXPECT_TRUE(contains(err, "settings: environment KIV_CLOUD_FALLBAK_HOST: unknown setting "
                              "'cloud_fallbak_host'\n"))
        << err;
    EXPECT_TRUE(contains(err, "settings: " + conf + ":2: bad value for cloud_fallback_ip")) << err;
    EXPECT_TRUE(contains(err, "settings: environment KIV_CIPHER_KEY1: bad value for cipher_key1"))
        << err;
    EXPECT_TRUE(contains(err, "not starting: correct the settings above\n")) << err;
    EXPECT_EQ(plugin_calls(), "");
    unlink(conf.c_str());
}

TEST_F(AgentStartup, SettingsFileThatCannotBeReadStopsTheAgent) {
    camera();
    AgentOptions o = options({"CAM", cloud.ip(), "upg"});
    o.env["KIV_CONFIG"] = "/"; // opens, but does not read
    AgentProcess agent(o);
    EXPECT_EQ(agent.wait(kWait), 1);
    std::string err = agent.err();
    EXPECT_TRUE(contains(err, "settings: /: cannot read settings file: Is a directory\n")) << err;
    EXPECT_TRUE(contains(err, "not starting: correct the settings above\n")) << err;
    EXPECT_EQ(plugin_calls(), "");
    EXPECT_FALSE(cloud.receive(0)) << "nothing may reach the cloud";
}

TEST_F(AgentStartup, ClosedStandardInputIsReopenedOnDevNull) {
    camera();
    AgentOptions o = options({"CAM", cloud.ip(), "upg"});
    o.close_stdin = true;
    AgentProcess agent(o);
    auto reg = cloud.receive_code(1010, kWait);
    ASSERT_TRUE(reg) << agent.err();
    // The agent waits for the answer now, its socket open.
    char link[PATH_MAX] = "";
    std::string fd0 = "/proc/" + std::to_string(agent.pid()) + "/fd/0";
    ssize_t n = readlink(fd0.c_str(), link, sizeof link - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(link, static_cast<size_t>(n)), "/dev/null");
    cloud.answer_status(*reg, "000");
    EXPECT_EQ(agent.wait(kWait), 0);
}

} // namespace

namespace {

bool segment_exists(key_t key) {
    return shmget(key, 0, 0) >= 0;
}

TEST(CameraEmulator, RunRemovesTheSegmentsWhateverTheCommandDoes) {
    std::string out = kivtest::scratch_path("emu.out");
    std::string cmd = std::string(CAMERA_EMU_PATH) +
                      " run --name Porch --rtsp-port 8554 -- sh -c 'exit 3' > " + out;
    int st = system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 3);
    std::string text = kivtest::read_file(out);
    EXPECT_TRUE(kivtest::contains(text, "name \"Porch\", rtsp port 8554\n")) << text;
    EXPECT_FALSE(kivtest::contains(text, "secret")) << "password shown";
    EXPECT_FALSE(segment_exists(kivlab::kSysInfoKey));
    EXPECT_FALSE(segment_exists(kivlab::kExtraInfoKey));
    unlink(out.c_str());
}

TEST(CameraEmulator, CreateLeavesExistingSegmentsAlone) {
    kivlab::EmulatedCamera cam;
    ASSERT_TRUE(cam.ok()) << cam.error();
    std::string cmd = std::string(CAMERA_EMU_PATH) + " create > /dev/null 2>&1";
    int st = system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_TRUE(segment_exists(kivlab::kSysInfoKey));
}

} // namespace
