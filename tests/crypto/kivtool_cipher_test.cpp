/*
 * Runs kivtool with a chosen environment, arguments and input, and judges it by exit status and
 * captured output. One test carries a frame from encrypt to decrypt, with the same keys given
 * first through the environment and then through --keys. The other feeds it bad frames and bad
 * keys and looks for the matching message.
 */
#include "kivtool_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

ToolRun kivtool(const std::string &env, const std::string &args, const std::string &input) {
    return run_kivtool(env, args, input);
}

const std::string kKeys = "--keys 0011AABB,22334455,FFEEDDCC";

} // namespace

TEST(KivtoolCipher, ConfiguredKeysAndExplicitKeysOpenEachOther) {
    // The explicit length keeps the zero byte; without it the string would end after "answer".
    const std::string payload = std::string("answer\0with a zero byte", 23);
    ToolRun e =
        kivtool("KIV_CIPHER_KEY1=0011AABB KIV_CIPHER_KEY2=22334455 KIV_CIPHER_KEY3=FFEEDDCC",
                "encrypt", payload);
    ASSERT_EQ(e.status, 0) << e.out;
    // 23 payload bytes and 6 header bytes make 29, padded to 32, behind the 4-byte magic.
    EXPECT_EQ(e.out.size(), 4 + 32u);
    EXPECT_EQ(e.out.substr(0, 4), std::string("KiV", 4));
    ToolRun d = kivtool("", "decrypt " + kKeys, e.out);
    ASSERT_EQ(d.status, 0) << d.out;
    EXPECT_EQ(d.out, payload);
    // The built-in keys are different ones.
    ToolRun wrong = kivtool("", "decrypt", e.out);
    EXPECT_NE(wrong.status, 0);
    EXPECT_NE(wrong.out.find("wrong keys or damaged frame"), std::string::npos) << wrong.out;
}

TEST(KivtoolCipher, FailuresSayWhatIsWrong) {
    // Each says is only a part of the expected output, so the text around it may change.
    struct Case {
        std::string args, input, says;
    } cases[] = {
        {"decrypt " + kKeys, "KiX" + std::string(9, '\0'), "(-1): not a cipher frame"},
        {"decrypt " + kKeys, std::string("KiV\0", 4) + std::string(13, 'x'),
         "(-7): frame length after the magic is not a multiple of 8"},
        {"decrypt " + kKeys, "KiV", "(-4): too short or inconsistent"},
        {"decrypt --keys 0011AABB,22334455", "", "three keys"},
        {"encrypt --keys 0011aabb,22334455,FFEEDDCC", "x", "key 1 must be exactly 8"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        ToolRun r = kivtool("", c.args, c.input);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
    ToolRun bad = kivtool("KIV_CIPHER_KEY2=short", "encrypt", "x");
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.out.find("cipher_key2"), std::string::npos) << bad.out;
}
