#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zel::platform {
namespace {

TEST(ClockTest, SleepLastsAtLeastItsTimeOnBothClocks) {
  for (uint32_t ms : {0u, 1u, 25u}) {
    auto start = std::chrono::steady_clock::now();
    uint32_t tick = TickCount();
    SleepMs(ms);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(ms));
    // Unsigned difference, as callers compute it across the 2^32 wrap; one tick of slack
    // for the millisecond rounding of the two readings.
    EXPECT_GE(TickCount() - tick + 1, ms);
    EXPECT_LT(TickCount() - tick, 60000u);
  }
}

}  // namespace
}  // namespace zel::platform
