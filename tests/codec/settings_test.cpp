#include "common/settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
struct SettingsTest : ::testing::Test {
    // The process id keeps test processes that run at the same time from sharing a file.
    std::string path = std::string("/tmp/kiv-settings-") + std::to_string(getpid()) + ".conf";
    void SetUp() override { kiv_settings_reset(); }
    // Runs after a failed ASSERT as well, so neither the variables nor the loaded values reach the
    // next test.
    void TearDown() override {
        unsetenv("KIV_CONFIG");
        unsetenv("KIV_CIPHER_KEY2");
        remove(path.c_str());
        kiv_settings_reset();
    }
    void write(const char *text) {
        FILE *f = fopen(path.c_str(), "w");
        fputs(text, f);
        fclose(f);
        setenv("KIV_CONFIG", path.c_str(), 1);
    }
};
} // namespace

TEST_F(SettingsTest, DefaultsWithoutFile) {
    EXPECT_STREQ(kiv_setting("plugin_path"), "kivplugin.so");
    // An unknown key gives null rather than an empty string, so callers can tell the two apart.
    EXPECT_EQ(kiv_setting("no_such_key"), nullptr);
}

TEST_F(SettingsTest, FileThenEnvironment) {
    // The blanks around key, equals sign and value must be dropped, and the comment and the empty
    // line passed over.
    write("# camera settings\n cloud_fallback_ip = 10.1.2.3 \n\ncipher_key2=ABCDEF01\n");
    setenv("KIV_CIPHER_KEY2", "00000000", 1);
    char err[512];
    ASSERT_EQ(kiv_settings_load(err, sizeof err), 0) << err;
    EXPECT_STREQ(kiv_setting("cloud_fallback_ip"), "10.1.2.3");
    // The variable wins over the file's ABCDEF01 for the same setting.
    EXPECT_STREQ(kiv_setting("cipher_key2"), "00000000");
}

TEST_F(SettingsTest, UnknownKeysAndBadValuesReported) {
    // One fault per line: a misspelt key, key digits in lower case, an address part above 255, and
    // a line without an equals sign. The fifth line is good and must be applied although four came
    // before it.
    write("colud_fallback_ip=1.2.3.4\ncipher_key1=abcdef01\ncloud_fallback_ip=300.1.1.1\njunk\n"
          "plugin_path=/opt/kiv/\n");
    char err[1024];
    EXPECT_EQ(kiv_settings_load(err, sizeof err), -1);
    std::string e = err;
    EXPECT_NE(e.find(":1: unknown setting 'colud_fallback_ip'"), std::string::npos) << e;
    EXPECT_NE(e.find(":2: bad value for cipher_key1"), std::string::npos) << e;
    EXPECT_NE(e.find(":3: bad value for cloud_fallback_ip"), std::string::npos) << e;
    EXPECT_NE(e.find(":4: expected key=value"), std::string::npos) << e;
    EXPECT_STREQ(kiv_setting("cipher_key1"), "1A2B3C4D");  // bad value not applied
    EXPECT_STREQ(kiv_setting("plugin_path"), "/opt/kiv/"); // good one still is
}

TEST_F(SettingsTest, MissingExplicitFileIsAnError) {
    setenv("KIV_CONFIG", "/nonexistent/kiv.conf", 1);
    char err[256];
    EXPECT_EQ(kiv_settings_load(err, sizeof err), -1);
    EXPECT_NE(std::string(err).find("/nonexistent/kiv.conf: cannot read"), std::string::npos);
}

TEST_F(SettingsTest, TunnelDriverIsOneOfThreeWords) {
    EXPECT_STREQ(kiv_setting("tunnel_driver"), "auto");
    // auto comes last, which makes it the value the final check expects.
    for (const char *ok : {"mtou", "tun", "auto"})
        EXPECT_EQ(kiv_setting_set("tunnel_driver", ok, nullptr, 0), 0) << ok;
    char err[256];
    // Wrong case, a longer word that starts with a valid one, and an empty value: only an exact
    // match is accepted.
    for (const char *bad : {"MTOU", "tun0", ""}) {
        EXPECT_EQ(kiv_setting_set("tunnel_driver", bad, err, sizeof err), -1) << bad;
        EXPECT_NE(std::string(err).find("mtou, tun or auto"), std::string::npos) << err;
    }
    EXPECT_STREQ(kiv_setting("tunnel_driver"), "auto"); // the last good value stays
}
