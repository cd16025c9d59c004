// The viewer protocol's lines: the bytes lab/README.md documents (scripts
// speak them too), what one side writes the other reads back unchanged,
// and the malformed lines each reader refuses.
#include "cloud/scripted_cloud.h"
#include "cloud/viewer_protocol.h"

#include <gtest/gtest.h>

#include <string>

using namespace kivlab;

namespace {

ViewerWant want(const char *version, const char *nonce) {
    ViewerWant w;
    w.camera = "CAM1";
    w.version = version;
    w.lan = make_addr("10.0.0.5", 6000);
    w.nonce = nonce;
    return w;
}

CloudGo go() {
    return {1,
            "0123456789abcdef",
            "198.51.100.7:4001",
            "192.168.1.20:4001",
            true,
            "203.0.113.9:7100",
            7,
            0,
            2500,
            "198.51.100.8:5002"};
}

TEST(ViewerProtocol, LinesAreTheDocumentedBytes) {
    const std::pair<std::string, const char *> cases[] = {
        {format_probe("n1"), "PROBE n1"},
        {format_seen(make_addr("127.0.0.1", 4000)), "SEEN 127.0.0.1:4000"},
        {format_want(want("020900", "kv1-2")),
         "WANT CAM1 version=020900 lan=10.0.0.5:6000 nonce=kv1-2"},
        {format_want(want("030000", "")), "WANT CAM1 version=030000 lan=10.0.0.5:6000"},
        {format_go(go()),
         "GO gen=1 relayid=0123456789abcdef camera=198.51.100.7:4001 camlan=192.168.1.20:4001 "
         "samelan=1 relay=203.0.113.9:7100 natweight=7 relaytype=0 punchingtime=2500 "
         "you=198.51.100.8:5002"},
        {format_unknown("CAM1"), "UNKNOWN CAM1"},
        {format_offline("CAM1"), "OFFLINE CAM1"},
        {format_err("lan must be <ip>:<port>"), "ERR lan must be <ip>:<port>"},
        {format_peer({"ab", "10.9.9.9", "77", "0"}),
         "PEER relayid=ab connip=10.9.9.9 connport=77 samelan=0"},
        {format_wait("CAM1", 2), "WAIT CAM1 ahead=2"},
        {format_full("CAM1", 64), "FULL CAM1 waiting=64"},
    };
    for (const auto &[line, want] : cases)
        EXPECT_EQ(line, want);
}

TEST(ViewerProtocol, WhatOneSideWritesTheOtherReads) {
    for (const ViewerWant &w : {want("020900", "kv1-2"), want("030000", "")}) {
        ViewerWant got;
        std::string why;
        ASSERT_TRUE(parse_want(format_want(w), &got, &why)) << why;
        EXPECT_EQ(got.camera, w.camera);
        EXPECT_EQ(got.version, w.version);
        EXPECT_EQ(endpoint_word(got.lan), endpoint_word(w.lan));
        EXPECT_EQ(got.nonce, w.nonce);
    }
    CloudGo g;
    ASSERT_TRUE(parse_go(format_go(go()), &g));
    EXPECT_EQ(format_go(g), format_go(go()));
    EXPECT_EQ(endpoint_word(go_endpoint(g.camlan)), "192.168.1.20:4001");
    CloudPeer p;
    ASSERT_TRUE(parse_peer(format_peer({"ab", "10.9.9.9", "77", "0"}), &p));
    EXPECT_EQ(format_peer(p), "PEER relayid=ab connip=10.9.9.9 connport=77 samelan=0");

    std::string nonce;
    ASSERT_TRUE(parse_probe(format_probe("n1"), &nonce));
    EXPECT_EQ(nonce, "n1");
    EXPECT_TRUE(is_seen(format_seen(make_addr("127.0.0.1", 4000))));
    // A viewer punching on its asking socket tells the server's lines from
    // the camera's datagrams.
    for (const std::string &line : {format_go(go()), format_seen(make_addr("127.0.0.1", 1)),
                                    format_peer(p), format_unknown("C"), format_offline("C"),
                                    format_err("x"), format_wait("C", 0), format_full("C", 1)})
        EXPECT_TRUE(is_cloud_line(line)) << line;
    int ahead = -1;
    ASSERT_TRUE(parse_wait(format_wait("C", 3), &ahead));
    EXPECT_EQ(ahead, 3);
}

// The camera's values reach the viewer as they stand, or not at all: none
// can carry a key of its own into a line.
TEST(ViewerProtocol, PeerValuesStayInTheirPlace) {
    struct Case {
        CloudPeer sent;
        CloudPeer read;
    } cases[] = {
        {{"ab", "10.9.9.9", "77", "0"}, {"ab", "10.9.9.9", "77", "0"}},
        {{"ab", "10.9.9.9", "77 relayid=forged", "0"}, {"ab", "10.9.9.9", "", "0"}},
        {{"ab", "1.2.3.4\trelayid=forged", "77", "0"}, {"ab", "", "77", "0"}},
        {{"ab cd", "10.9.9.9", "77", "1\r\nGO gen=1"}, {"", "10.9.9.9", "77", ""}},
        {{"", "", "", ""}, {"", "", "", ""}},
    };
    // The GO's camlan is the camera's report of its LAN.
    CloudGo g = go();
    g.camlan = "192.168.1.20:4001 relayid=forged";
    CloudGo read;
    EXPECT_FALSE(parse_go(format_go(g), &read)) << format_go(g);
    for (const Case &c : cases) {
        const std::string line = format_peer(c.sent);
        CloudPeer p;
        ASSERT_TRUE(parse_peer(line, &p)) << line;
        EXPECT_EQ(p.relayid, c.read.relayid) << line;
        EXPECT_EQ(p.connip, c.read.connip) << line;
        EXPECT_EQ(p.connport, c.read.connport) << line;
        EXPECT_EQ(p.samelan, c.read.samelan) << line;
    }
}

TEST(ViewerProtocol, MalformedLinesAreRefused) {
    const std::string good = format_go(go());
    auto with = [&](const std::string &from, const std::string &to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    for (const std::string &line :
         {with("GO ", "GONE "), with(" you=198.51.100.8:5002", ""), with("gen=1", "gen=3"),
          with("relayid=0123456789abcdef", "relayid="), with(":7100", ":0"),
          with("camlan=192.168.1.20", "camlan=camera.lan"), with("natweight=7", "natweight=7x"),
          with("samelan=1", "samelan=2")}) {
        CloudGo g;
        EXPECT_FALSE(parse_go(line, &g)) << line;
    }

    const std::pair<const char *, const char *> wants[] = {
        {"WANT CAM1 lan=10.0.0.5:6000 extra", "unexpected word extra"},
        {"WANT CAM1 lan=10.0.0.5:6000 a\x01", "unexpected word a?"},
        {"WANT 01234567890123456789 lan=10.0.0.5:6000", "want \"WANT <camera-id>"},
        {"WANT CAM1 version=03000a lan=10.0.0.5:6000", "version must be six digits"},
        {"WANT CAM1 lan=10.0.0.5", "lan must be <ip>:<port>"},
    };
    for (auto [line, reason] : wants) {
        ViewerWant w;
        std::string why;
        EXPECT_FALSE(parse_want(line, &w, &why)) << line;
        EXPECT_EQ(why.rfind(reason, 0), 0u) << line << ": " << why;
    }
    ViewerWant w;
    std::string why;
    ASSERT_TRUE(parse_want("WANT CAM1 lan=10.0.0.5:6000", &w, &why));
    EXPECT_EQ(w.version, "030000"); // a request naming none
    EXPECT_EQ(w.nonce, "");

    std::string nonce;
    for (const std::string &probe : {std::string("PROBE "), std::string("PROBE a b"),
                                     "PROBE " + std::string(65, 'n'), std::string("SEEN x")})
        EXPECT_FALSE(parse_probe(probe, &nonce)) << probe;
    EXPECT_TRUE(parse_probe("PROBE " + std::string(64, 'n'), &nonce));

    int ahead = 0;
    for (const char *line : {"WAIT CAM1", "WAIT CAM1 ahead=-1", "WAIT CAM1 ahead=x", "GO ahead=1"})
        EXPECT_FALSE(parse_wait(line, &ahead)) << line;
}

} // namespace
