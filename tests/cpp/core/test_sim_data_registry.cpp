/*
 * Checks that a type can be published to the registry only once and is handed back by address, and
 * that a missing type gives null from find but an exception from require.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/sim_data_registry.hpp"

using namespace quoril;

namespace {
struct Layout {
    int n = 0;
};
struct Other {};
}  // namespace

TEST(SimDataRegistry, OnePublisherPerType) {
    SimDataRegistry reg;
    Layout first{1}, second{2};
    EXPECT_TRUE(reg.publish(&first));
    try {
        reg.publish(&second);
        // Without this, a publish that returned normally would skip the catch block and let the
        // test pass.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "SimDataRegistry:  is published by two modules; exactly one may own it");
    }
    // The refused publish leaves the first pointer in place.
    EXPECT_EQ(reg.find<Layout>(), &first);
    EXPECT_EQ(reg.require<Layout>("fem").n, 1);
}

TEST(SimDataRegistry, RequireNamesTheAskingModule) {
    SimDataRegistry reg;
    EXPECT_EQ(reg.find<Other>(), nullptr);
    try {
        reg.require<Other>("contact");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "contact requires , which no module published (check the spec order)");
    }
}
