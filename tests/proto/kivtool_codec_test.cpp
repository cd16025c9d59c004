#include "kivtool_run.h"
#include "proto/param.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {
ToolRun kivtool(const std::string &args, const std::string &input) {
    return run_kivtool("", args, input);
}
} // namespace

TEST(Kivtool, EncodeThenDecode) {
    const std::string msg = "<param><code value=\"3001\" /><url value=\"/a?pwd=xx\" /></param>";
    ToolRun e = kivtool("encode --shift 5", msg + "\n");
    ASSERT_EQ(e.status, 0) << e.out;
    ASSERT_EQ(e.out.size(), msg.size());
    EXPECT_EQ(e.out[0], '<' + 5);
    ToolRun d = kivtool("decode", e.out);
    ASSERT_EQ(d.status, 0) << d.out;
    EXPECT_EQ(d.out, "shift: 5\ntext: <param><code value=\"3001\" /><url value=\"/a?pwd=***\" "
                     "/></param>\ncode.value=3001\nurl.value=/a?pwd=***\n");
}

TEST(Kivtool, DecodeHexAndMasksCredentials) {
    std::string msg = "<param><auth user=\"admin\" pwd=\"s3\"/></param>";
    std::string enc = msg;
    rEncodeBytes(enc.data(), static_cast<int>(enc.size()), 2);
    std::string hex;
    char h[4];
    for (unsigned char c : enc) {
        snprintf(h, sizeof h, "%02x ", c);
        hex += h;
    }
    ToolRun d = kivtool("decode --hex", hex);
    ASSERT_EQ(d.status, 0) << d.out;
    EXPECT_EQ(d.out.find("s3"), std::string::npos) << d.out;
    EXPECT_EQ(d.out.find("admin"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("auth.pwd=***\n"), std::string::npos) << d.out;
}

// The datagram as captures show it: the same message (code 1010, shift 3)
// from xxd and from tcpdump -X, whose dump starts at the IP header and
// follows a summary line of its own.
const char kXxd[] = "00000000: 3f0e 2c4e 2cad c787 6ced 8cac 04ce 2c8d  ?.,N,...l.....,.\n"
                    "00000010: aeac a744 2606 2606 4404 e5c7 87e5 0e2c  ...D&.&.D......,\n"
                    "00000020: 4e2c adc7                                N,..\n";
const char kTcpdump[] = "12:00:01.000000 IP 10.0.0.1.40000 > 10.0.0.2.8765: UDP, length 36\n"
                        "\t0x0000:  4500 0040 1c46 4000 4011 0a65 0a00 0001  E..@.F@.@..e....\n"
                        "\t0x0010:  0a00 0002 9c40 223d 002c 0000 3f0e 2c4e  .....@\"=.,..?.,N\n"
                        "\t0x0020:  2cad c787 6ced 8cac 04ce 2c8d aeac a744  ,...l.....,....D\n"
                        "\t0x0030:  2606 2606 4404 e5c7 87e5 0e2c 4e2c adc7  &.&.D......,N,..\n";

TEST(Kivtool, DecodeHexReadsXxdAndTcpdumpDumps) {
    const std::string want =
        "shift: 3\ntext: <param><code value=\"1010\" /></param>\ncode.value=1010\n";
    const struct {
        const char *name;
        std::string dump;
    } cases[] = {
        {"xxd", kXxd},
        {"tcpdump -X", kTcpdump},
        {"tcpdump -X, lines ending CRLF",
         [] {
             std::string t = kTcpdump, crlf;
             for (char c : t)
                 crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
             return crlf;
         }()},
    };
    for (const auto &c : cases) {
        ToolRun d = kivtool("decode --hex", c.dump);
        EXPECT_EQ(d.status, 0) << c.name << ": " << d.out;
        EXPECT_EQ(d.out, want) << c.name;
    }
}

TEST(Kivtool, DecodeNamesTheKeepAlive) {
    const struct {
        const char *args;
        std::string input;
    } cases[] = {
        {"decode", std::string("\x22\x16\x45\x80", 4)},
        {"decode --hex", "22 16 45 80\n"},
        {"decode --hex",
         "\t0x0000:  4500 0020 0000 4000 4011 0000 0a00 0001  E.......@.......\n"
         "\t0x0010:  0a00 0002 9c40 223d 000c 0000 2216 4580  .....@\"=....\".E.\n"},
    };
    for (const auto &c : cases) {
        ToolRun d = kivtool(c.args, c.input);
        EXPECT_EQ(d.status, 0) << c.args << ": " << d.out;
        EXPECT_EQ(d.out.rfind("keep-alive: ", 0), 0u) << c.args << ": " << d.out;
        EXPECT_EQ(std::count(d.out.begin(), d.out.end(), '\n'), 1) << d.out;
    }
}

TEST(Kivtool, BadInputOneLineErrorNonZero) {
    struct Case {
        const char *args;
        std::string input;
    } cases[] = {
        {"decode", ""},
        {"decode", "\x10garbage"},
        {"decode --hex", "zz"},
        {"decode --hex", "3c3"},
        {"decode --hex", "22 16 45 80 00"}, // a keep-alive is exactly four bytes
        // A dump with a line missing, two packets, and a packet that is not UDP.
        {"decode --hex", std::string(kXxd).erase(0, std::string(kXxd).find('\n') + 1)},
        {"decode --hex", std::string(kTcpdump) + kTcpdump},
        {"decode --hex", "\t0x0000:  4500 0028 0000 4000 4006 0000 0a00 0001  E..(..@.@.......\n"
                         "\t0x0010:  0a00 0002 9c40 223d 0000 0000 0000 0000  .....@\"=........\n"},
        // tcpdump's snap length cut the datagram.
        {"decode --hex", std::string(kTcpdump, std::string(kTcpdump).rfind("\t0x0030"))},
        {"encode", "no angle"},
        {"encode --shift 9", "<p/>"},
        {"encode --shift", "<p/>"},
        {"frobnicate", ""},
    };
    for (const auto &c : cases) {
        ToolRun r = kivtool(c.args, c.input);
        EXPECT_NE(r.status, 0) << c.args;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << c.args << ": " << r.out;
    }
}

// A decoded value is attacker text: it must stay one table entry and never
// reach the terminal as control bytes.
TEST(Kivtool, DecodedControlCharactersAreEscaped) {
    const struct {
        const char *attr; // as the message carries it
        const char *line; // the entry as printed
    } cases[] = {
        {"a&#10;code.value=9999", "name.value=a\\ncode.value=9999"},
        {"&#27;[2J&#13;x&#9;y", "name.value=\\x1b[2J\\rx\\ty"},
        {"back\\slash", "name.value=back\\\\slash"},
        {"Caf\xc3\xa9 \xe2\x82\xac", "name.value=Caf\xc3\xa9 \xe2\x82\xac"}, // UTF-8 kept
        {"c1&#x9b;x \xc2\x9b \xff", "name.value=c1\\xc2\\x9bx \\xc2\\x9b \\xff"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.attr);
        const std::string msg = std::string("<param><name value=\"") + c.attr + "\" /></param>";
        std::string enc = msg;
        rEncodeBytes(enc.data(), static_cast<int>(enc.size()), 3);
        ToolRun d = kivtool("decode", enc);
        ASSERT_EQ(d.status, 0) << d.out;
        EXPECT_EQ(std::count(d.out.begin(), d.out.end(), '\n'), 3) << d.out; // shift, text, entry
        EXPECT_NE(d.out.find("\n" + std::string(c.line) + "\n"), std::string::npos) << d.out;
        EXPECT_EQ(d.out.find('\x1b'), std::string::npos) << d.out;
        EXPECT_EQ(d.out.find('\r'), std::string::npos) << d.out;
    }
    // The text line shows the message's own line breaks escaped too.
    std::string two = "<param>\n<code value=\"1\" />\n</param>";
    rEncodeBytes(two.data(), static_cast<int>(two.size()), 1);
    ToolRun d = kivtool("decode", two);
    EXPECT_NE(d.out.find("text: <param>\\n<code value=\"1\" />\\n</param>\n"), std::string::npos)
        << d.out;
}
