// Threads on every backend: one thread per object, joins with time-out, and a body that
// outlives or destroys its own object. (How a priority hint shows is each backend's own.)

#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/child_process.h"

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

TEST(ThreadTest, AThreadMayDestroyItsOwnObject) {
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
