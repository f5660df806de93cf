#include "platform/thread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace zel::platform {
namespace {

TEST(ThreadTest, JoinTimesOutWhileRunningThenSucceeds) {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<bool> finished{false};
  Thread thread;
  ASSERT_TRUE(thread.Start([opened, &finished] {
    opened.wait();
    finished = true;
  }));
  EXPECT_TRUE(thread.Started());
  EXPECT_FALSE(thread.Start([] {})) << "one thread per object until joined";

  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(thread.Join(50));
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(50));
  EXPECT_TRUE(thread.Started());

  gate.set_value();
  EXPECT_TRUE(thread.Join(10000));
  EXPECT_TRUE(finished);
  EXPECT_FALSE(thread.Started());
  EXPECT_TRUE(thread.Join(0)) << "nothing left to join";

  // The object can run another thread after a join.
  std::atomic<bool> second{false};
  ASSERT_TRUE(thread.Start([&second] { second = true; }));
  EXPECT_TRUE(thread.Join(10000));
  EXPECT_TRUE(second);
}

TEST(ThreadTest, DestructorWaitsForTheBody) {
  std::atomic<bool> finished{false};
  {
    Thread thread;
    ASSERT_TRUE(thread.Start([&finished] {
      // Some work that is still going on when the owner goes out of scope.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      finished = true;
    }));
  }
  EXPECT_TRUE(finished);
}

TEST(ThreadTest, LowerPriorityHintIsApplied) {
  // Lowering needs no privilege, so the Idle hint is always visible as the thread's nice value.
  std::atomic<int> nice{-100};
  Thread thread;
  ASSERT_TRUE(thread.Start([&nice] { nice = getpriority(PRIO_PROCESS, 0); }, ThreadPriority::Idle));
  ASSERT_TRUE(thread.Join(10000));
  EXPECT_EQ(nice.load(), 19);

  // Raising usually is not allowed; the thread must run anyway.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(thread.Start([&ran] { ran = true; }, ThreadPriority::TimeCritical));
  ASSERT_TRUE(thread.Join(10000));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace zel::platform
