// The Windows backend's threads: _beginthreadex, SetThreadPriority, joins with time-out.

#include "platform/thread.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <future>
#include <memory>

#include "support/child_process.h"

namespace zel::platform {
namespace {

TEST(ThreadWin32Test, JoinTimesOutWhileRunningThenSucceeds) {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  Thread thread;
  ASSERT_TRUE(thread.Start([opened] { opened.wait(); }));
  EXPECT_FALSE(thread.Start([] {})) << "one thread per object until joined";
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(thread.Join(50));
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(50));
  gate.set_value();
  EXPECT_TRUE(thread.Join(10000));
  EXPECT_FALSE(thread.Started());
  EXPECT_TRUE(thread.Join(0)) << "nothing left to join";
}

TEST(ThreadWin32Test, PriorityHintIsTheThreadsPriorityFromItsStart) {
  struct Case {
    ThreadPriority hint;
    int expected;
  };
  const Case cases[] = {
      {ThreadPriority::Idle, THREAD_PRIORITY_IDLE},
      {ThreadPriority::BelowNormal, THREAD_PRIORITY_BELOW_NORMAL},
      {ThreadPriority::Normal, THREAD_PRIORITY_NORMAL},
      {ThreadPriority::AboveNormal, THREAD_PRIORITY_ABOVE_NORMAL},
      {ThreadPriority::Highest, THREAD_PRIORITY_HIGHEST},
      {ThreadPriority::TimeCritical, THREAD_PRIORITY_TIME_CRITICAL},
  };
  for (const Case& c : cases) {
    std::atomic<int> seen{-100};
    Thread thread;
    ASSERT_TRUE(thread.Start([&seen] { seen = GetThreadPriority(GetCurrentThread()); }, c.hint));
    ASSERT_TRUE(thread.Join(10000));
    EXPECT_EQ(seen.load(), c.expected) << static_cast<int>(c.hint);
  }
}

TEST(ThreadWin32Test, AThreadMayDestroyItsOwnObject) {
  // The body deletes the object that started it (a controller that ends itself does so).
  std::atomic<bool> done{false};
  auto* owner = new Thread;
  std::promise<void> started;
  std::future<void> startedFuture = started.get_future();
  ASSERT_TRUE(owner->Start([owner, &done, &startedFuture] {
    startedFuture.wait();
    EXPECT_FALSE(owner->Join(0)) << "a thread cannot join itself";
    delete owner;
    done = true;
  }));
  started.set_value();
  EXPECT_TRUE(test::WaitUntil([&done] { return done.load(); }));
}

}  // namespace
}  // namespace zel::platform
