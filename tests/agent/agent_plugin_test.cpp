// Loading the sample plugins into a process that exports the agent's
// globals, and calling them the way the session code does.
#include "agent/plugin.h"
#include "common/globals.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// TearDown runs even when an ASSERT ends a test early, so no loaded plugin or altered global
// reaches the next test. It also follows the failed load below, so unloading with no library
// loaded must work.
struct PluginLoad : ::testing::Test {
    void TearDown() override {
        kiv_plugin_unload();
        kiv_globals_reset();
    }
};

// Loads two plugins in turn, one by directory and one by file path. libInit is set after the first
// load and must be null after the second, so no pointer may survive from the earlier plugin.
TEST_F(PluginLoad, EntryPointsResolvedByNameMissingOnesNull) {
    char err[512];
    ASSERT_EQ(kiv_plugin_load(SAMPLE_PLUGIN_DIR, err, sizeof err), 0) << err;
    EXPECT_NE(plugin_handle, nullptr);
    EXPECT_NE(plugin_funcs.libInit, nullptr);
    EXPECT_NE(plugin_funcs.getLibInfo, nullptr);
    EXPECT_NE(plugin_funcs.getAdmin, nullptr);
    EXPECT_NE(plugin_funcs.setStatus, nullptr);
    EXPECT_NE(plugin_funcs.mapCGI, nullptr);
    EXPECT_EQ(plugin_funcs.libUnInit, nullptr);
    EXPECT_EQ(plugin_funcs.getDevInfo, nullptr);
    kiv_plugin_unload();

    ASSERT_EQ(kiv_plugin_load(MINIMAL_PLUGIN_DIR "/kivplugin.so", err, sizeof err), 0) << err;
    EXPECT_NE(plugin_funcs.getAdmin, nullptr);
    EXPECT_EQ(plugin_funcs.libInit, nullptr);
    EXPECT_EQ(plugin_funcs.getLibInfo, nullptr);
    EXPECT_EQ(plugin_funcs.setStatus, nullptr);
    EXPECT_EQ(plugin_funcs.mapCGI, nullptr);
}

TEST_F(PluginLoad, AdminRequestAnsweredFromTheAgentsGlobals) {
    char err[512];
    ASSERT_EQ(kiv_plugin_load(SAMPLE_PLUGIN_DIR, err, sizeof err), 0) << err;
    strcpy(ipcamName, "Porch");
    PluginArg *arg = allocArg(1024, 1200);
    ASSERT_NE(arg, nullptr);
    // The request is copied without a terminator; inLen alone marks its end, as outLen does for
    // the reply.
    arg->inLen = 7;
    memcpy(arg->in, "GETNAME", 7);
    ASSERT_EQ(plugin_funcs.getAdmin(arg), 0);
    EXPECT_EQ(std::string(static_cast<char *>(arg->out), static_cast<size_t>(arg->outLen)),
              "NAME=Porch");
    free(arg);
}

TEST_F(PluginLoad, CgiPathRewrittenInTheCallersBuffer) {
    char err[512];
    ASSERT_EQ(kiv_plugin_load(SAMPLE_PLUGIN_DIR, err, sizeof err), 0) << err;
    char url[1024] = "/snapshot.cgi?res=1";
    PluginArg *arg = allocArg(1024, 0);
    ASSERT_NE(arg, nullptr);
    arg->inLen = static_cast<int>(strlen(url));
    memcpy(arg->in, url, strlen(url));
    // Input and output are separate buffers, so the plugin can overwrite url while it reads
    // arg->in. outLen passes in the capacity of 1024, leaving room for the path to grow from 19 to
    // 27 characters.
    arg->out = url;
    arg->outLen = sizeof url;
    plugin_funcs.mapCGI(arg);
    free(arg);
    EXPECT_STREQ(url, "/cgi-bin/snapshot.cgi?res=1");
}

TEST_F(PluginLoad, UnloadableLibraryGivesTheLoadersText) {
    char err[512];
    EXPECT_EQ(kiv_plugin_load("/nonexistent/kivplugin.so", err, sizeof err), -1);
    EXPECT_NE(std::string(err).find("/nonexistent/kivplugin.so"), std::string::npos) << err;
    EXPECT_EQ(plugin_handle, nullptr);
}

} // namespace
