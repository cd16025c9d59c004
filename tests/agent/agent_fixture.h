// Shared set-up of the agent start-up tests: an emulated camera, a
// scripted cloud server on a loopback address of its own, the sample
// plugin recording its calls.
#pragma once

#include "agent_process.h"
#include "camera_emu/camera_emu.h"
#include "cloud/scripted_cloud.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unistd.h>

namespace kivtest {

struct AgentFixture : ::testing::Test {
    kivlab::ScriptedCloud cloud;
    std::string plugin_log = scratch_path("plugin.log");
    std::unique_ptr<kivlab::EmulatedCamera> cam;

    void SetUp() override { ASSERT_TRUE(cloud.ok()) << "no free loopback address for the cloud"; }
    void TearDown() override {
        cam.reset();
        unlink(plugin_log.c_str());
    }
    void camera(const kivlab::CameraIdentity &id = {}) {
        cam = std::make_unique<kivlab::EmulatedCamera>(id);
        ASSERT_TRUE(cam->ok()) << cam->error();
    }
    AgentOptions options(std::vector<std::string> args) {
        AgentOptions o;
        o.args = std::move(args);
        o.env = {{"KIV_CONFIG", "/dev/null"},
                 {"KIV_PLUGIN_PATH", SAMPLE_PLUGIN_DIR},
                 {"KIV_SAMPLE_PLUGIN_LOG", plugin_log}};
        return o;
    }
    std::string plugin_calls() const { return read_file(plugin_log); }
};

inline bool contains(const std::string &hay, const std::string &needle) {
    return hay.find(needle) != std::string::npos;
}

} // namespace kivtest
