// The four session kinds through a world whose uplinks are not clean: the
// camera's uplink losing datagrams, or both uplinks slow. Each path must
// still bring the camera's snapshot across whole.
#include "world_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace {

using namespace e2e;

struct Impairment {
    const char *args, *tag;
};

class ImpairedUplinks : public ::testing::TestWithParam<Impairment> {};

TEST_P(ImpairedUplinks, FourPathsStillComplete) {
    NEED_ROOT();
    World w(GetParam().tag, GetParam().args);
    ASSERT_TRUE(w.up) << w.output;
    expect_four_paths(w);
}

INSTANTIATE_TEST_SUITE_P(World, ImpairedUplinks,
                         ::testing::Values(Impairment{"--uplink-loss 2", "l"},
                                           Impairment{"--wan-delay 25", "d"}),
                         [](const auto &i) {
                             return std::string(i.param.tag[0] == 'l' ? "camera_uplink_loss2"
                                                                      : "wan_delay25");
                         });

} // namespace
