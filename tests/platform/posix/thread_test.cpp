// The POSIX backend's thread priority hints: nice values, lowered freely, raised only with the
// privilege.

#include "platform/thread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>

namespace zel::platform {
namespace {

TEST(ThreadPosixTest, LowerPriorityHintIsApplied) {
  // Lowering needs no privilege, so the Idle hint is always visible as the thread's nice value.
  std::atomic<int> nice{-100};
  Thread thread;
  ASSERT_TRUE(
      thread.Start([&nice] { nice = getpriority(PRIO_PROCESS, 0); }, ThreadPriority::kIdle));
  ASSERT_TRUE(thread.Join(10000));
  EXPECT_EQ(nice.load(), 19);

  // Raising usually is not allowed; the thread must run anyway.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(thread.Start([&ran] { ran = true; }, ThreadPriority::kTimeCritical));
  ASSERT_TRUE(thread.Join(10000));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace zel::platform
