// The device-set signal over the endpoint notifications: a generation that stays put while
// nothing changes (a signal that could not register would move at every look) and moves on at an
// invalidation.
#include <gtest/gtest.h>

#include "port/device_set.h"

namespace {

TEST(WinDeviceSet, GenerationStaysWhileNothingChangesAndMovesWhenInvalidated) {
    const uint64_t first = up_device_set_generation();
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(up_device_set_changed_since(first)) << "look " << i;
    }
    up_device_set_invalidate();
    const uint64_t after = up_device_set_generation();
    EXPECT_NE(after, first);
    EXPECT_FALSE(up_device_set_changed_since(after));
}

}  // namespace
