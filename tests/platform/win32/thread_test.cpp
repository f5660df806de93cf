// The Windows backend's thread priority hints: each is the thread's priority from its start.

#include "platform/thread.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>

namespace zel::platform {
namespace {

// The thread body reads its own priority as its first action, so the hint must already be in force
// when the body starts. The starting value -100 matches no expected priority, so a body that never
// ran also fails.
TEST(ThreadWin32Test, PriorityHintIsTheThreadsPriorityFromItsStart) {
  struct Case {
    ThreadPriority hint;
    int expected;
  };
  const Case cases[] = {
      {ThreadPriority::kIdle, THREAD_PRIORITY_IDLE},
      {ThreadPriority::kBelowNormal, THREAD_PRIORITY_BELOW_NORMAL},
      {ThreadPriority::kNormal, THREAD_PRIORITY_NORMAL},
      {ThreadPriority::kAboveNormal, THREAD_PRIORITY_ABOVE_NORMAL},
      {ThreadPriority::kHighest, THREAD_PRIORITY_HIGHEST},
      {ThreadPriority::kTimeCritical, THREAD_PRIORITY_TIME_CRITICAL},
  };
  for (const Case& c : cases) {
    std::atomic<int> seen{-100};
    Thread thread;
    ASSERT_TRUE(thread.Start([&seen] { seen = GetThreadPriority(GetCurrentThread()); }, c.hint));
    // Join is bounded at 10000, so a thread that never ends fails the test instead of hanging it.
    ASSERT_TRUE(thread.Join(10000));
    EXPECT_EQ(seen.load(), c.expected) << static_cast<int>(c.hint);
  }
}

}  // namespace
}  // namespace zel::platform
