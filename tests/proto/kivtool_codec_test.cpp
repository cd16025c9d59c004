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

TEST(Kivtool, BadInputOneLineErrorNonZero) {
    struct Case {
        const char *args;
        std::string input;
    } cases[] = {
        {"decode", ""},
        {"decode", "\x10garbage"},
        {"decode --hex", "zz"},
        {"decode --hex", "3c3"},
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
