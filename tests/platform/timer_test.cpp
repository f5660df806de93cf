/*
 * Checks the process-wide one-shot timers: callbacks fire in due-time order, with ties kept in
 * arming order, and Kill cancels only pending timers. Every callback runs alone on one thread that
 * is not the arming thread, even when the callback arms or kills timers itself. The callbacks are
 * plain function pointers, so they report through globals. gLog points at the fixture's FiringLog
 * between SetUp and TearDown, and the concurrency and re-arming tests use globals of their own.
 */
#include "platform/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace zel::platform {
namespace {

using test::WaitUntil;

// Collects the tags of fired timers in firing order.
struct FiringLog {
  std::mutex mutex;
  std::vector<int> tags;
  std::vector<uint32_t> ids;

  // Appends tag and id under one lock, so tags[i] and ids[i] always describe the same firing.
  void Add(int tag, uint32_t id) {
    std::lock_guard lock(mutex);
    tags.push_back(tag);
    ids.push_back(id);
  }
  size_t Count() {
    std::lock_guard lock(mutex);
    return tags.size();
  }
  std::vector<int> Tags() {
    std::lock_guard lock(mutex);
    return tags;
  }
};

// Reached by LogTag, which cannot capture anything; it is null outside a TimerTest fixture.
FiringLog* gLog = nullptr;

void LogTag(uint32_t id, uintptr_t tag) { gLog->Add(static_cast<int>(tag), id); }

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override { gLog = &log_; }
  void TearDown() override { gLog = nullptr; }
  FiringLog log_;
};

TEST_F(TimerTest, FiresInOrderOfDueTimeNotOfArming) {
  // Armed latest-first, 100 ms apart; two equal delays run in the order they were armed.
  uint32_t ids[5] = {
      Timers::SetOneShot(300, &LogTag, 3),  Timers::SetOneShot(200, &LogTag, 2),
      Timers::SetOneShot(100, &LogTag, 1),  Timers::SetOneShot(0, &LogTag, 0),
      Timers::SetOneShot(100, &LogTag, 11),
  };
  for (uint32_t id : ids) EXPECT_NE(id, 0u);
  ASSERT_TRUE(WaitUntil([&] { return log_.Count() == 5; }));
  // Due times of 0, 100, 100, 200 and 300 ms give tags 0, 1, 11, 2, 3. Tag 1 comes before 11
  // because it was armed first.
  EXPECT_EQ(log_.Tags(), (std::vector<int>{0, 1, 11, 2, 3}));
  // Each callback got the id that arming answered.
  std::lock_guard lock(log_.mutex);
  // Tag 0 was armed fourth (ids[3]), tag 1 third (ids[2]) and tag 11 fifth (ids[4]).
  EXPECT_EQ(log_.ids, (std::vector<uint32_t>{ids[3], ids[2], ids[4], ids[1], ids[0]}));
}

TEST_F(TimerTest, KillPreventsPendingCallback) {
  uint32_t killed = Timers::SetOneShot(20, &LogTag, 1);
  ASSERT_NE(killed, 0u);
  EXPECT_TRUE(Timers::Kill(killed));
  EXPECT_FALSE(Timers::Kill(killed)) << "a second kill finds nothing";
  // Due well after the killed timer's 20 ms, so if the kill had failed, tag 1 would be logged
  // first.
  uint32_t sentinel = Timers::SetOneShot(80, &LogTag, 2);
  ASSERT_TRUE(WaitUntil([&] { return log_.Count() == 1; }));
  EXPECT_EQ(log_.Tags(), (std::vector<int>{2}));
  EXPECT_FALSE(Timers::Kill(sentinel)) << "a timer that ran cannot be killed";
  EXPECT_FALSE(Timers::Kill(0));
}

std::atomic<int> gActive{0};
std::atomic<int> gMaxActive{0};
std::atomic<int> gRuns{0};
std::mutex gThreadsMutex;
std::vector<std::thread::id> gThreads;

void Overlapping(uint32_t, uintptr_t) {
  int now = ++gActive;
  int seen = gMaxActive.load();
  // Raises gMaxActive to now unless another callback already recorded more. On failure
  // compare_exchange_weak reloads seen, and the loop ends once seen is at least now.
  while (now > seen && !gMaxActive.compare_exchange_weak(seen, now)) {
  }
  {
    std::lock_guard lock(gThreadsMutex);
    gThreads.push_back(std::this_thread::get_id());
  }
  // Stay inside long enough for a second, concurrent callback to show up.
  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
  while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
  --gActive;
  ++gRuns;
}

TEST(TimerConcurrency, CallbacksRunOneAtATimeOnOneThread) {
  constexpr int kArmers = 4;
  constexpr int kPerArmer = 25;
  std::vector<std::thread> armers;
  for (int a = 0; a < kArmers; ++a) {
    armers.emplace_back([] {
      for (int i = 0; i < kPerArmer; ++i)
        Timers::SetOneShot(static_cast<uint32_t>(i % 3), &Overlapping);
    });
  }
  for (auto& t : armers) t.join();
  // 4 armers times 25 timers, with delays of 0, 1 or 2 ms, give 100 runs.
  ASSERT_TRUE(WaitUntil([] { return gRuns.load() == kArmers * kPerArmer; }));
  // A maximum of 1 means no two callbacks ever overlapped during their 300 µs spin.
  EXPECT_EQ(gMaxActive.load(), 1);
  std::lock_guard lock(gThreadsMutex);
  for (auto id : gThreads) EXPECT_EQ(id, gThreads.front());
  EXPECT_NE(gThreads.front(), std::this_thread::get_id());
}

// A callback that re-arms (as a scheduler does) and kills another pending timer.
struct Rearming {
  uint32_t victim = 0;
  std::atomic<bool> killedVictim{false};
  std::atomic<bool> selfKill{true};
  std::atomic<uint32_t> rearmedId{0};
};
Rearming* gRearm = nullptr;

void RearmAndKill(uint32_t id, uintptr_t) {
  gRearm->killedVictim = Timers::Kill(gRearm->victim);
  gRearm->selfKill = Timers::Kill(id);
  gRearm->rearmedId = Timers::SetOneShot(0, &LogTag, 2);
}

TEST_F(TimerTest, CallbackArmsAndKillsTimers) {
  Rearming state;
  gRearm = &state;
  state.victim = Timers::SetOneShot(60, &LogTag, 9);
  // This callback runs at 5 ms, kills the 60 ms victim and arms tag 2. The 150 ms sentinel is
  // armed after that, so tags {2, 3} show that tag 9 never fired.
  ASSERT_NE(Timers::SetOneShot(5, &RearmAndKill), 0u);
  // The victim was due at 60 ms; the sentinel at 150 ms comes after it would have run.
  ASSERT_TRUE(WaitUntil([&] { return log_.Count() == 1; }));
  Timers::SetOneShot(150, &LogTag, 3);
  ASSERT_TRUE(WaitUntil([&] { return log_.Count() == 2; }));
  EXPECT_EQ(log_.Tags(), (std::vector<int>{2, 3}));
  EXPECT_TRUE(state.killedVictim);
  EXPECT_FALSE(state.selfKill) << "the running timer is no longer pending";
  EXPECT_NE(state.rearmedId.load(), 0u);
  gRearm = nullptr;
}

}  // namespace
}  // namespace zel::platform
