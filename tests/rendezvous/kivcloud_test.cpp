// kivcloud as a process, with a scripted camera and viewers on loopback;
// and the command lines of kivcloud and kivrelay.
#include "cloud/scripted_cloud.h"
#include "cloud/viewer_protocol.h"
#include "lab_server.h"
#include "lab_support.h"
#include "proto/message_codes.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using kivlab::Datagram;
using kivlab::UdpPeer;
using kivtest::LabServer;

namespace {

// Runs kivcloud as a child process and plays both of its peers with UDP sockets: a camera
// registers on one port, while viewers ask on 8766 and probe on 8767. An accepted request yields
// two datagrams, a GO line to the viewer and a coded request to the camera, which must agree on
// values such as the relayid. The camera therefore has to register first, and its socket has to
// stay the same, since the server reaches it at the address it registered from. The last test only
// runs the two programs with various options and compares exit status and output.
std::string endpoint(const sockaddr_in &a) {
    return kivlab::dotted(a) + ":" + std::to_string(ntohs(a.sin_port));
}

// A kivcloud on a loopback address of its own.
struct Cloud {
    // Kept so that a restarted server can be put on the same address, where the sockets of the
    // test still send.
    std::string ip;
    std::unique_ptr<LabServer> server;
    sockaddr_in cameras{}, viewers{}, probes{};

    // Without an address given, a trial bind finds a loopback address whose camera port is free.
    // If none is found, server stays null and ok() is false.
    explicit Cloud(std::vector<std::string> extra = {}, std::string at = "") {
        if (at.empty()) {
            sockaddr_in a{};
            int fd = kivlab::bind_loopback_udp(kivlab::kCloudPort, &a);
            if (fd < 0)
                return;
            // The trial socket must be gone before kivcloud binds the same address and port.
            close(fd);
            at = kivlab::dotted(a);
        }
        start(at, std::move(extra));
    }
    // Also used for a restart. The new process is started before the assignment destroys the old
    // LabServer, so the caller must stop the old one first or both would want the same ports.
    void start(const std::string &at, std::vector<std::string> extra) {
        ip = at;
        // No relay listens for these tests; the address is only passed on, and the tests look for
        // it in the messages.
        std::vector<std::string> argv = {KIVCLOUD_PATH, "--listen", ip, "--relay",
                                         "127.0.0.1:7100"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        server = std::make_unique<LabServer>(argv);
        cameras = kivlab::make_addr(ip.c_str(), kivlab::kCloudPort);
        viewers = kivlab::make_addr(ip.c_str(), 8766);
        probes = kivlab::make_addr(ip.c_str(), 8767);
        server->wait_for("kivcloud: listening on", 5000);
    }
    bool ok() const { return server && server->count("kivcloud: listening on") == 1; }
};

// A camera that registers as the agent does.
// lanport 0: the port the server sees, as behind a router that keeps it.
std::optional<Datagram> register_camera(UdpPeer &cam, const Cloud &cloud, const std::string &id,
                                        int lanport = 0) {
    // The server sees two addresses: the datagram's source and the LAN address named in the text.
    // With lanport 0 their ports are equal; another value plays a router that changed the port.
    std::string reg = "<param>\n<code value=\"1010\" />\n<id value=\"" + id +
                      "\" />\n<lanip value=\"192.168.1.20\" />\n<lanport value=\"" +
                      std::to_string(lanport ? lanport : ntohs(cam.addr().sin_port)) +
                      "\" />\n</param>";
    cam.send(cloud.cameras, reg);
    return cam.receive(2000);
}

// Takes the whole line, so malformed requests can be sent as well. No answer within 2 seconds
// gives an empty string, which no expected answer equals.
std::string ask(UdpPeer &viewer, const Cloud &cloud, const std::string &line) {
    viewer.send(cloud.viewers, line, /*encode=*/false);
    auto d = viewer.receive(2000);
    return d ? d->raw : "";
}

TEST(KivCloud, ForwardsAViewerRequestToTheRegisteredCamera) {
    struct Case {
        const char *version; // nullptr: the viewer names none
        int code;
        int gen;
    };
    Cloud cloud({"--relaytype", "0", "--punchingtime", "3000"});
    ASSERT_TRUE(cloud.ok()) << (cloud.server ? cloud.server->log() : "");
    auto cam = std::make_unique<UdpPeer>();
    auto status = register_camera(*cam, cloud, "CAM1");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->value("status.value"), "000");
    for (Case c : {Case{"030000", CODE_TRG_V2, 2}, Case{"020105", CODE_TRG, 1},
                   Case{nullptr, CODE_TRG_V2, 2}}) {
        SCOPED_TRACE(c.version ? c.version : "no version");
        UdpPeer viewer;
        std::string line = "WANT CAM1 lan=10.0.0.5:6000";
        if (c.version)
            line += std::string(" version=") + c.version;
        kivlab::CloudGo go;
        ASSERT_TRUE(kivlab::parse_go(ask(viewer, cloud, line), &go)) << cloud.server->log();
        auto req = cam->receive(2000);
        ASSERT_TRUE(req);
        EXPECT_EQ(req->from.sin_port, htons(kivlab::kCloudPort));
        EXPECT_EQ(req->value("code.value"), std::to_string(c.code));
        EXPECT_EQ(req->value("devip.value"), cam->ip());
        EXPECT_EQ(req->value("devport.value"), std::to_string(ntohs(cam->addr().sin_port)));
        EXPECT_EQ(req->value("reqip.value"), viewer.ip());
        EXPECT_EQ(req->value("reqport.value"), std::to_string(ntohs(viewer.addr().sin_port)));
        EXPECT_EQ(req->value("connip.value"), "10.0.0.5");
        EXPECT_EQ(req->value("connport.value"), "6000");
        EXPECT_EQ(req->value("samelan.value"), "0"); // two public addresses
        EXPECT_EQ(req->value("relayip.value"), "127.0.0.1");
        EXPECT_EQ(req->value("relaydevport.value"), "7100");
        EXPECT_EQ(req->value("relayid.value"), go.relayid);
        EXPECT_EQ(req->value("natweight.value"), "0");
        EXPECT_EQ(req->value("reqfwver.value"), c.version ? c.version : "030000");
        EXPECT_EQ(req->value("relaytype.value"), "0");
        EXPECT_EQ(req->value("punchingtime.value"), "3000");
        EXPECT_TRUE(req->value("delay.value"));
        EXPECT_EQ(go.gen, c.gen);
        EXPECT_EQ(go.camera, endpoint(cam->addr()));
        EXPECT_EQ(go.camlan, "192.168.1.20:" + std::to_string(ntohs(cam->addr().sin_port)));
        EXPECT_EQ(go.relay, "127.0.0.1:7100");
        EXPECT_EQ(go.you, endpoint(viewer.addr()));
        EXPECT_FALSE(go.samelan);
        EXPECT_EQ(go.natweight, 0);
        EXPECT_EQ(go.relaytype, 0);
        EXPECT_EQ(go.punchingtime, 3000);
        if (c.code == CODE_TRG) {
            // The camera's answer reaches the viewer that asked.
            cam->send(cloud.cameras, "<param><code value=\"1060\" /><relayid value=\"" +
                                         go.relayid +
                                         "\" /><connip value=\"10.9.9.9\" "
                                         "/><connport value=\"77\" /><samelan "
                                         "value=\"0\" /></param>");
            auto ack = viewer.receive(2000);
            ASSERT_TRUE(ack) << cloud.server->log();
            kivlab::CloudPeer peer;
            ASSERT_TRUE(kivlab::parse_peer(ack->raw, &peer)) << ack->raw;
            EXPECT_EQ(peer.relayid, go.relayid);
            EXPECT_EQ(peer.connip, "10.9.9.9");
            EXPECT_EQ(peer.connport, "77");
            EXPECT_EQ(peer.samelan, "0");
        }
        // The camera's next pass, from a new socket as the agent's: only
        // then does it take another request.
        auto next = std::make_unique<UdpPeer>();
        ASSERT_TRUE(register_camera(*next, cloud, "CAM1"));
        cam = std::move(next);
    }
}

TEST(KivCloud, NatweightFromTheMappingsOrForced) {
    struct Case {
        std::vector<std::string> options;
        bool probe_from_another_socket;
        const char *version;
        bool camera_port_rewritten; // its router did not keep the registration's port
        int natweight;
    };
    const Case cases[] = {
        {{}, false, "030000", false, 0},
        {{}, true, "030000", false, 7},
        {{"--natweight", "9"}, false, "030000", false, 9},
        // A first-generation camera punches once and never falls back.
        {{}, false, "020900", false, 0},
        {{}, false, "020900", true, 7},
        {{}, false, "030000", true, 0},
        {{"--natweight", "2"}, false, "020900", true, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.version) + (c.camera_port_rewritten ? " rewritten" : "") +
                     (c.probe_from_another_socket ? " probe elsewhere" : ""));
        Cloud cloud(c.options);
        ASSERT_TRUE(cloud.ok());
        UdpPeer cam, viewer, other;
        int lanport =
            c.camera_port_rewritten ? (ntohs(cam.addr().sin_port) == 40000 ? 40001 : 40000) : 0;
        ASSERT_TRUE(register_camera(cam, cloud, "CAM1", lanport));
        // Seen from two server ports, a viewer whose NAT maps per destination
        // shows two ports: here, two sockets.
        UdpPeer &prober = c.probe_from_another_socket ? other : viewer;
        prober.send(cloud.probes, kivlab::format_probe("n1"), false);
        auto seen = prober.receive(2000);
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->raw, "SEEN " + endpoint(prober.addr()));
        kivlab::ViewerWant want;
        want.camera = "CAM1";
        want.version = c.version;
        want.lan = kivlab::make_addr("10.0.0.5", 6000);
        want.nonce = "n1";
        kivlab::CloudGo go;
        ASSERT_TRUE(kivlab::parse_go(ask(viewer, cloud, kivlab::format_want(want)), &go));
        EXPECT_EQ(go.natweight, c.natweight);
        auto req = cam.receive(2000);
        ASSERT_TRUE(req);
        EXPECT_EQ(req->value("natweight.value"), std::to_string(c.natweight));
    }
}

TEST(KivCloud, UnknownCamerasAndBadRequestsGetOneLine) {
    Cloud cloud;
    ASSERT_TRUE(cloud.ok());
    UdpPeer viewer;
    // CAM1 is not registered here, yet its malformed lines get ERR and not UNKNOWN: the line is
    // checked before the camera is looked up.
    const std::pair<const char *, const char *> cases[] = {
        {"WANT NOPE version=030000 lan=10.0.0.5:6000", "UNKNOWN NOPE"},
        {"HELLO", "ERR want"},
        {"WANT CAM1 version=030000", "ERR lan must be"},
        {"WANT CAM1 version=03 lan=10.0.0.5:6000", "ERR version must be"},
        {"WANT CAM1 lan=10.0.0.5:0", "ERR lan must be"},
        {"WANT CAM1 lan=host:6000", "ERR lan must be"},
    };
    // Only the start of the answer is compared, since the ERR lines go on with more detail.
    for (auto [line, want] : cases)
        EXPECT_EQ(ask(viewer, cloud, line).rfind(want, 0), 0u) << line;
}

TEST(KivCloud, RefusedRegistrationsGetTheChosenStatus) {
    for (const char *status : {"501", "404"}) {
        Cloud cloud({"--refuse", status});
        ASSERT_TRUE(cloud.ok());
        UdpPeer cam, viewer;
        auto answer = register_camera(cam, cloud, "CAM1");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->value("status.value"), status);
        // A refused camera must not be kept, so a viewer asking for it hears the same as for one
        // that never registered.
        EXPECT_EQ(ask(viewer, cloud, "WANT CAM1 lan=10.0.0.5:6000"), "UNKNOWN CAM1");
    }
}

// The camera takes one request per pass and registers again from a new
// socket: the cloud keeps every other request until then, first come,
// first served, and sends it to where the camera registered from.
TEST(KivCloud, OneRequestInFlightPerCamera) {
    Cloud cloud;
    ASSERT_TRUE(cloud.ok());
    UdpPeer cam;
    ASSERT_TRUE(register_camera(cam, cloud, "CAM1"));
    UdpPeer v1, v2, v3;
    kivlab::CloudGo go;
    ASSERT_TRUE(kivlab::parse_go(ask(v1, cloud, "WANT CAM1 lan=10.0.0.5:6000"), &go));
    ASSERT_TRUE(cam.receive(2000));
    EXPECT_EQ(ask(v2, cloud, "WANT CAM1 lan=10.0.0.6:6000"), "WAIT CAM1 ahead=0");
    EXPECT_EQ(ask(v3, cloud, "WANT CAM1 lan=10.0.0.7:6000"), "WAIT CAM1 ahead=1");
    EXPECT_FALSE(cam.receive(300)) << cloud.server->log();

    // Its next pass, from a new socket: the first in line is sent there,
    // unasked.
    UdpPeer next;
    ASSERT_TRUE(register_camera(next, cloud, "CAM1"));
    auto told = v2.receive(2000);
    ASSERT_TRUE(told) << cloud.server->log();
    ASSERT_TRUE(kivlab::parse_go(told->raw, &go)) << told->raw;
    EXPECT_EQ(go.camera, endpoint(next.addr()));
    auto req = next.receive(2000);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->value("reqip.value"), v2.ip());
    EXPECT_FALSE(cam.receive(100));

    // v3 stops asking, as a viewer that gave up: the pass after next finds
    // nobody waiting.
    EXPECT_FALSE(v3.receive(3800));
    UdpPeer after;
    ASSERT_TRUE(register_camera(after, cloud, "CAM1"));
    EXPECT_FALSE(after.receive(500)) << cloud.server->log();
    EXPECT_FALSE(v3.receive(100));
    EXPECT_NE(cloud.server->log().find("viewer " + endpoint(v3.addr()) + " gave up"),
              std::string::npos)
        << cloud.server->log();
}

// The camera's answer to its registration lost (or overtaken by the
// request that follows it): the camera reads the request as a bad answer
// and registers again from the same socket. That request must reach it
// again, the same one, since its viewer waits for that relay id; and the
// registration must not count as the end of the camera's pass.
TEST(KivCloud, ACameraRegisteringAgainWhereItsRequestWentGetsItAgain) {
    Cloud cloud;
    ASSERT_TRUE(cloud.ok());
    UdpPeer cam;
    ASSERT_TRUE(register_camera(cam, cloud, "CAM1"));
    UdpPeer v1, v2;
    kivlab::CloudGo go;
    ASSERT_TRUE(kivlab::parse_go(ask(v1, cloud, "WANT CAM1 lan=10.0.0.5:6000"), &go));
    auto first = cam.receive(2000);
    ASSERT_TRUE(first);
    EXPECT_EQ(ask(v2, cloud, "WANT CAM1 lan=10.0.0.6:6000"), "WAIT CAM1 ahead=0");

    auto answer = register_camera(cam, cloud, "CAM1");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value("status.value"), "000");
    auto again = cam.receive(2000);
    ASSERT_TRUE(again) << cloud.server->log();
    EXPECT_EQ(again->value("relayid.value"), go.relayid);
    EXPECT_EQ(again->value("reqport.value"), std::to_string(ntohs(v1.addr().sin_port)));
    EXPECT_FALSE(v1.receive(200)) << "no second GO: the viewer has its relay id";
    EXPECT_EQ(ask(v2, cloud, "WANT CAM1 lan=10.0.0.6:6000"), "WAIT CAM1 ahead=0");

    // Its pass over, from a new socket: the next viewer's turn.
    UdpPeer next;
    ASSERT_TRUE(register_camera(next, cloud, "CAM1"));
    auto req = next.receive(2000);
    ASSERT_TRUE(req) << cloud.server->log();
    EXPECT_EQ(req->value("reqport.value"), std::to_string(ntohs(v2.addr().sin_port)));
}

TEST(KivCloud, AFullQueueRefusesTheNextViewer) {
    Cloud cloud;
    ASSERT_TRUE(cloud.ok());
    UdpPeer cam;
    ASSERT_TRUE(register_camera(cam, cloud, "CAM1"));
    std::vector<std::unique_ptr<UdpPeer>> viewers;
    for (int i = 0; i <= 65; ++i) {
        viewers.push_back(std::make_unique<UdpPeer>());
        std::string answer = ask(*viewers.back(), cloud, "WANT CAM1 lan=10.0.0.5:6000");
        if (i == 0)
            EXPECT_EQ(kivlab::line_verb(answer), "GO");
        else if (i <= 64)
            EXPECT_EQ(answer, "WAIT CAM1 ahead=" + std::to_string(i - 1));
        else
            EXPECT_EQ(answer, "FULL CAM1 waiting=64");
    }
}

// A router that forgot its mappings: triggers to the camera's old endpoint
// are lost one after another. The next request waits for the camera's next
// datagram, and a keep-alive from the camera's address on a new port is
// where it goes.
TEST(KivCloud, AStaleEndpointWaitsForTheCamerasNextDatagram) {
    Cloud cloud({"--lost-after", "3000"}); // a short bound for a trigger
    ASSERT_TRUE(cloud.ok());
    UdpPeer cam;
    ASSERT_TRUE(register_camera(cam, cloud, "CAM1"));
    UdpPeer v1, v2, v3;
    kivlab::CloudGo go;
    ASSERT_TRUE(kivlab::parse_go(ask(v1, cloud, "WANT CAM1 lan=10.0.0.5:6000"), &go));
    // Both lost: nothing comes back from the camera.
    EXPECT_EQ(ask(v2, cloud, "WANT CAM1 lan=10.0.0.6:6000"), "WAIT CAM1 ahead=0");
    for (int i = 0; i < 4 && !v2.receive(1000); ++i)
        ask(v2, cloud, "WANT CAM1 lan=10.0.0.6:6000");
    ASSERT_TRUE(cloud.server->wait_for("held until", 4000)) << cloud.server->log();
    EXPECT_EQ(ask(v3, cloud, "WANT CAM1 lan=10.0.0.7:6000"), "WAIT CAM1 ahead=0");

    // The camera's socket under its new mapping.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in moved = kivlab::make_addr(cam.ip().c_str(), 0);
    socklen_t len = sizeof moved;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&moved), sizeof moved), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&moved), &len), 0);
    const unsigned char keep_alive[4] = {0x22, 0x16, 0x45, 0x80};
    sendto(fd, keep_alive, 4, 0, reinterpret_cast<const sockaddr *>(&cloud.cameras),
           sizeof cloud.cameras);
    auto told = v3.receive(2000);
    ASSERT_TRUE(told) << cloud.server->log();
    ASSERT_TRUE(kivlab::parse_go(told->raw, &go)) << told->raw;
    EXPECT_EQ(go.camera, endpoint(moved));
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 2000), 1) << cloud.server->log();
    close(fd);
}

// A keep-alive carries no identity and the agent registers again only
// after a request: a restarted server must still know who is behind it.
TEST(KivCloud, StateSurvivesARestart) {
    std::string state = "/tmp/kiv-cloud-state-" + std::to_string(getpid()) + ".db";
    unlink(state.c_str());
    Cloud cloud({"--state", state});
    ASSERT_TRUE(cloud.ok()) << cloud.server->log();
    UdpPeer cam, viewer;
    ASSERT_TRUE(register_camera(cam, cloud, "CAM1"));
    cloud.server->stop();

    cloud.start(cloud.ip, {"--state", state});
    ASSERT_TRUE(cloud.ok()) << cloud.server->log();
    const unsigned char keepalive[4] = {0x22, 0x16, 0x45, 0x80};
    cam.send_raw(cloud.cameras, keepalive, sizeof keepalive);
    EXPECT_TRUE(cloud.server->wait_for("keep-alive from " + endpoint(cam.addr()) + " (CAM1)", 2000))
        << cloud.server->log();
    kivlab::CloudGo go;
    EXPECT_TRUE(kivlab::parse_go(ask(viewer, cloud, "WANT CAM1 lan=10.0.0.5:6000"), &go));
    auto req = cam.receive(2000);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->value("code.value"), "2020");
    cloud.server->stop();

    // Without the state the same restart forgets the camera.
    cloud.start(cloud.ip, {});
    ASSERT_TRUE(cloud.ok());
    EXPECT_EQ(ask(viewer, cloud, "WANT CAM1 lan=10.0.0.5:6000"), "UNKNOWN CAM1");
    unlink(state.c_str());
}

struct CommandCase {
    std::vector<std::string> argv;
    int status;
    const char *out; // expected in standard output (status 0) or standard error
};

// Captures one stream and sends the other to /dev/null, so a message written to the wrong stream
// is missed and the test fails. The status is -1 when the pipe cannot be made or a signal ended
// the program.
std::pair<int, std::string> run_command(const std::vector<std::string> &argv, bool want_stdout) {
    int p[2];
    if (pipe(p) != 0)
        return {-1, ""};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], want_stdout ? 1 : 2);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, want_stdout ? 2 : 1);
        std::vector<char *> args;
        // The loop takes references because the pointers must stay valid until execv; copies would
        // leave them dangling.
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only if execv fails; 127 differs from both expected statuses, 0 and 2. _exit
        // keeps the forked copy from running the test program's own exit handlers.
        _exit(127);
    }
    // While the parent held this write end open, the read loop below would never see the end of
    // the output.
    close(p[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    // Read to the end before waiting: a program that filled the pipe would block, and waitpid with
    // it.
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

TEST(LabCommands, OptionsAreCheckedAndNamed) {
    const std::string cloud = KIVCLOUD_PATH, relay = KIVRELAY_PATH;
    const CommandCase cases[] = {
        {{cloud, "--help"}, 0, "usage: kivcloud --listen ADDR"},
        {{cloud, "-h"}, 0, "usage: kivcloud"},
        {{cloud, "--version"}, 0, "kivcloud " KIV_VERSION "\n"},
        {{cloud, "--listen", "1.2.3", "--relay", "127.0.0.1:1"},
         2,
         "bad value for --listen: '1.2.3'"},
        {{cloud, "--listen", "any", "--relay", "127.0.0.1:1"}, 2, "bad value for --listen: 'any'"},
        {{cloud, "--listen", "127.0.0.1", "--relay", "0.0.0.0:7000"}, 2, "bad value for --relay:"},
        {{cloud, "--listen", "127.0.0.1", "--relay", "127.0.0.1"}, 2, "bad value for --relay:"},
        {{cloud, "--listen", "127.0.0.1", "--relay", "127.0.0.1:0"}, 2, "bad value for --relay:"},
        {{cloud, "--listen", "127.0.0.1", "--relay", "127.0.0.1:1", "--natweight", "x"},
         2,
         "bad value for --natweight: 'x'"},
        {{cloud, "--listen", "127.0.0.1", "--relay", "127.0.0.1:1", "--viewer-port", "8765"},
         2,
         "bad value for --viewer-port:"},
        {{cloud, "--listen", "127.0.0.1", "--relay", "127.0.0.1:1", "--refuse", "OK"},
         2,
         "bad value for --refuse:"},
        {{cloud, "--listen", "127.0.0.1", "--relay", "127.0.0.1:1", "--lost-after", "0"},
         2,
         "bad value for --lost-after:"},
        {{cloud, "--listen", "127.0.0.1"}, 2, "--relay ADDR:PORT are required"},
        {{cloud, "--bogus"}, 2, "unrecognized option '--bogus'"},
        {{cloud, "--listen"}, 2, "'--listen' requires an argument"},
        {{relay, "--help"}, 0, "usage: kivrelay --listen ADDR:PORT"},
        {{relay, "--version"}, 0, "kivrelay " KIV_VERSION "\n"},
        {{relay, "--listen", "127.0.0.1"}, 2, "bad value for --listen: '127.0.0.1'"},
        {{relay, "--listen", "localhost:80"}, 2, "bad value for --listen:"},
        {{relay, "--listen", "127.0.0.1:0", "--pair-timeout", "0"},
         2,
         "bad value for --pair-timeout:"},
        {{relay}, 2, "--listen ADDR:PORT is required"},
        {{relay, "--listen", "127.0.0.1:0", "extra"}, 2, "unexpected argument 'extra'"},
    };
    for (const CommandCase &c : cases) {
        std::string shown;
        for (const auto &a : c.argv)
            shown += a.substr(a.rfind('/') + 1) + " ";
        SCOPED_TRACE(shown);
        auto [status, out] = run_command(c.argv, c.status == 0);
        EXPECT_EQ(status, c.status);
        EXPECT_NE(out.find(c.out), std::string::npos) << out;
    }
}

} // namespace
