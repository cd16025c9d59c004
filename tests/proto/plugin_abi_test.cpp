#include "proto/plugin_abi.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct ArgCase {
    int a, b;
};

TEST(AllocArg, RecordAndAreasInOneZeroedBlock) {
    for (ArgCase c :
         {ArgCase{1024, 0}, ArgCase{0, 16}, ArgCase{1024, 1200}, ArgCase{3, 5}, ArgCase{0, 0}}) {
        SCOPED_TRACE(std::to_string(c.a) + "," + std::to_string(c.b));
        PluginArg *arg = allocArg(c.a, c.b);
        ASSERT_NE(arg, nullptr);
        EXPECT_EQ(arg->inLen, c.a);
        EXPECT_EQ(arg->outLen, c.b);
        EXPECT_EQ(arg->in == nullptr, c.a == 0);
        EXPECT_EQ(arg->out == nullptr, c.b == 0);
        auto *in = static_cast<unsigned char *>(arg->in);
        auto *out = static_cast<unsigned char *>(arg->out);
        for (int i = 0; i < c.a; ++i)
            ASSERT_EQ(in[i], 0);
        for (int i = 0; i < c.b; ++i)
            ASSERT_EQ(out[i], 0);
        // Both areas are writable to their capacity without touching each other.
        if (c.a)
            memset(in, 0xAA, static_cast<size_t>(c.a));
        if (c.b)
            memset(out, 0x55, static_cast<size_t>(c.b));
        if (c.a) {
            EXPECT_EQ(in[c.a - 1], 0xAA);
        }
        EXPECT_EQ(arg->inLen, c.a);
        free(arg);
    }
    EXPECT_EQ(allocArg(-1, 16), nullptr);
}

// Capacities whose sum does not fit the address space must give null, not a
// wrapped, too small block: on a 32-bit target INT_MAX + INT_MAX wraps.
TEST(AllocArg, CapacitiesBeyondTheAddressSpaceGiveNull) {
    const ArgCase cases[] = {
        {INT_MAX, INT_MAX}, {INT_MAX, 1}, {1, INT_MAX}, {INT_MAX / 2 + 1, INT_MAX / 2 + 1}};
    int checked = 0;
    for (ArgCase c : cases) {
        // What the block needs at least, counted without wrapping.
        unsigned long long need = sizeof(PluginArg) + static_cast<unsigned long long>(c.a) +
                                  static_cast<unsigned long long>(c.b);
        if (need <= static_cast<unsigned long long>(PTRDIFF_MAX))
            continue; // fits here: a real allocation of gigabytes, not what this checks
        SCOPED_TRACE(std::to_string(c.a) + "," + std::to_string(c.b));
        PluginArg *arg = allocArg(c.a, c.b);
        EXPECT_EQ(arg, nullptr);
        free(arg);
        ++checked;
    }
    if (checked == 0)
        GTEST_SKIP() << "every pair of int capacities fits this target's address space";
}

} // namespace
