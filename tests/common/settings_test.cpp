#include "common/settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
struct SettingsTest : ::testing::Test {
    std::string path = std::string("/tmp/kiv-settings-") + std::to_string(getpid()) + ".conf";
    void SetUp() override { kiv_settings_reset(); }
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

ssize_t write_all(int fd, const char *text) {
    size_t len = strlen(text), off = 0;
    while (off < len) {
        ssize_t n = ::write(fd, text + off, len - off);
        if (n <= 0)
            return -1;
        off += size_t(n);
    }
    return ssize_t(len);
}
} // namespace

TEST_F(SettingsTest, DefaultsWithoutFile) {
    EXPECT_STREQ(kiv_setting("plugin_path"), "kivplugin.so");
    EXPECT_EQ(kiv_setting("no_such_key"), nullptr);
}

TEST_F(SettingsTest, FileThenEnvironment) {
    write("# camera settings\n cloud_fallback_ip = 10.1.2.3 \n\ncipher_key2=ABCDEF01\n");
    setenv("KIV_CIPHER_KEY2", "00000000", 1);
    char err[512];
    ASSERT_EQ(kiv_settings_load(err, sizeof err), 0) << err;
    EXPECT_STREQ(kiv_setting("cloud_fallback_ip"), "10.1.2.3");
    EXPECT_STREQ(kiv_setting("cipher_key2"), "00000000");
}

TEST_F(SettingsTest, UnknownKeysAndBadValuesReported) {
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

// The errors go to the agent's log: a rejected cipher key is most often a
// real key mistyped (lower case, a digit short), so its value stays out.
TEST_F(SettingsTest, RejectedCipherKeyValueIsNotShown) {
    const struct {
        const char *value;
        const char *length;
    } cases[] = {{"abcdef01", "(8 characters"},
                 {"ABCDEF0", "(7 characters"},
                 {"ABCDEF012", "(9 characters"},
                 {"ABCDEFG1", "(8 characters"}};
    for (const auto &c : cases) {
        kiv_settings_reset();
        write(("cipher_key3=" + std::string(c.value) + "\n").c_str());
        setenv("KIV_CIPHER_KEY2", c.value, 1);
        char err[1024];
        EXPECT_EQ(kiv_settings_load(err, sizeof err), -1);
        char set_err[256];
        EXPECT_EQ(kiv_setting_set("cipher_key1", c.value, set_err, sizeof set_err), -1);
        for (const std::string &e : {std::string(err), std::string(set_err)}) {
            EXPECT_EQ(e.find(c.value), std::string::npos) << e;
            EXPECT_NE(e.find(c.length), std::string::npos) << e;
        }
        EXPECT_NE(std::string(err).find(":1: bad value for cipher_key3"), std::string::npos) << err;
        EXPECT_NE(std::string(err).find("KIV_CIPHER_KEY2: bad value for cipher_key2"),
                  std::string::npos)
            << err;
    }
}

TEST_F(SettingsTest, MissingExplicitFileIsAnError) {
    setenv("KIV_CONFIG", "/nonexistent/kiv.conf", 1);
    char err[256];
    EXPECT_EQ(kiv_settings_load(err, sizeof err), -1);
    EXPECT_NE(std::string(err).find("/nonexistent/kiv.conf: cannot read"), std::string::npos);
}

TEST_F(SettingsTest, LongLinesAreReadWholeAndCountedOnce) {
    // A comment longer than any read buffer, then lines whose numbers must
    // still be right; a value too long for a setting is one error, cut.
    const std::string comment = "# " + std::string(1500, 'c') + "\n";
    const std::string text =
        comment + "cipher_key2=ABCDEF01\nplugin_path=" + std::string(3000, 'p') + "\ncolud=1\n";
    write(text.c_str());
    char err[4096];
    EXPECT_EQ(kiv_settings_load(err, sizeof err), -1);
    std::string e = err;
    EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 2) << e;
    EXPECT_NE(e.find(":3: bad value for plugin_path 'ppp"), std::string::npos) << e;
    EXPECT_NE(e.find("... (3000 characters)': must be 1 to 255 characters\n"), std::string::npos)
        << e;
    EXPECT_NE(e.find(":4: unknown setting 'colud'\n"), std::string::npos) << e;
    EXPECT_STREQ(kiv_setting("cipher_key2"), "ABCDEF01");
    EXPECT_STREQ(kiv_setting("plugin_path"), "kivplugin.so");
}

// A settings file that is there but cannot be read must not leave the
// caller on defaults as if it were empty.
TEST_F(SettingsTest, UnreadableFileIsAnError) {
    const std::string dir = path + ".d";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    write("cipher_key2=ABCDEF01\n");
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    const struct {
        const char *label;
        std::string file;
        const char *why;
    } cases[] = {{"directory", dir, "Is a directory"},
                 {"no_permission", path, "Permission denied"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        setenv("KIV_CONFIG", c.file.c_str(), 1);
        // In a child, which drops root first: root reads any file.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            if (geteuid() == 0 && setuid(65534) != 0)
                _exit(3);
            char err[512] = "";
            int rc = kiv_settings_load(err, sizeof err);
            ssize_t w = write_all(fds[1], err);
            _exit(rc == -1 && w >= 0 && strcmp(kiv_setting("cipher_key2"), "5E6F7A8B") == 0 ? 0
                                                                                            : 1);
        }
        close(fds[1]);
        std::string e;
        char buf[512];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            e.append(buf, size_t(n));
        close(fds[0]);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st << ": " << e;
        EXPECT_EQ(e, c.file + ": cannot read settings file: " + c.why + "\n");
    }
    rmdir(dir.c_str());
}

TEST_F(SettingsTest, EnvironmentNamesThatAreNoSettingAreReported) {
    const struct {
        const char *name;
        const char *line; // null: not reported
    } cases[] = {
        {"KIV_CLOUD_FALLBAK_HOST", "environment KIV_CLOUD_FALLBAK_HOST: unknown setting "
                                   "'cloud_fallbak_host'\n"},
        {"KIV_Plugin_Path",
         "environment KIV_Plugin_Path: names no setting; the variable for plugin_path is "
         "KIV_PLUGIN_PATH\n"},
        {"KIV_PLUGIN_PATH", nullptr},
        {"KIV_CONFIG", nullptr},
        {"KIV_SAMPLE_PLUGIN_LOG", nullptr},
        {"KIV_BENCH_ROUNDS", nullptr},
        {"KIV_SOURCE_DIR", nullptr},
        {"KIVX_OTHER", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const char *old = getenv(c.name);
        std::string saved = old ? old : "";
        setenv(c.name, "/tmp", 1);
        char err[512] = "";
        int rc = kiv_settings_check_environment(err, sizeof err);
        if (old)
            setenv(c.name, saved.c_str(), 1);
        else
            unsetenv(c.name);
        // Checked by name: the runner may have set KIV_ variables of its own.
        const std::string e = err;
        if (c.line) {
            EXPECT_EQ(rc, -1);
            EXPECT_NE(e.find(c.line), std::string::npos) << e;
        } else {
            EXPECT_EQ(e.find(std::string(c.name) + ":"), std::string::npos) << e;
        }
    }
}

TEST_F(SettingsTest, TunnelDriverIsOneOfThreeWords) {
    EXPECT_STREQ(kiv_setting("tunnel_driver"), "auto");
    for (const char *ok : {"mtou", "tun", "auto"})
        EXPECT_EQ(kiv_setting_set("tunnel_driver", ok, nullptr, 0), 0) << ok;
    char err[256];
    for (const char *bad : {"MTOU", "tun0", ""}) {
        EXPECT_EQ(kiv_setting_set("tunnel_driver", bad, err, sizeof err), -1) << bad;
        EXPECT_NE(std::string(err).find("mtou, tun or auto"), std::string::npos) << err;
    }
    EXPECT_STREQ(kiv_setting("tunnel_driver"), "auto"); // the last good value stays
}
