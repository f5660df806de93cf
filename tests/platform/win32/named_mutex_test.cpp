// The Windows backend's named mutex: mutex objects, abandoned when their owner ends.

#include "platform/named_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/shared_memory.h"
#include "platform/win32/markers.h"
#include "support/child_process.h"
#include "support/temp_prefix.h"

namespace zel::platform {
namespace {

using test::ChildProcess;

TEST(NamedMutexWin32Test, BadNamesGiveAClosedMutexThatNeverLocks) {
  for (const char* name : {"", "a/b", "Global\\ZelMutex", ".hidden"}) {
    NamedMutex m(name);
    EXPECT_FALSE(m.IsOpen()) << name;
    EXPECT_EQ(m.Lock(), LockResult::Failed) << name;
    ScopedLock lock(m);
    EXPECT_FALSE(lock.Owns());
  }
}

TEST(NamedMutexWin32Test, TwoHandlesOfOneNameExcludeEachOtherAcrossThreads) {
  NamedMutex a("ZelConxnMutex");
  NamedMutex b("ZelConxnMutex");
  ASSERT_TRUE(a.IsOpen() && b.IsOpen());
  ASSERT_EQ(a.Lock(), LockResult::Acquired);
  std::atomic<bool> gotIt{false};
  std::thread other([&] {
    ScopedLock lock(b);
    gotIt = lock.Result() == LockResult::Acquired;
  });
  // Whatever the other thread has done by now, it cannot have the mutex.
  EXPECT_EQ(Event::CreateLocal().Wait(50), WaitResult::TimedOut);
  EXPECT_FALSE(gotIt.load());
  a.Unlock();
  other.join();
  EXPECT_TRUE(gotIt.load());
}

// Adds to a plain (non-atomic) counter in shared memory under the mutex.
ZEL_TEST_CHILD(CountUnderMutex) {
  NamedMutex m("ZelCountMutex");
  SharedMemory counter = SharedMemory::CreateOrOpen("ZelCounter", 8);
  if (!m.IsOpen() || !counter.IsOpen()) return 1;
  auto* value = static_cast<volatile uint64_t*>(counter.Data());
  int rounds = std::stoi(args.at(0));
  for (int i = 0; i < rounds; ++i) {
    ScopedLock lock(m);
    if (lock.Result() != LockResult::Acquired) return 2;
    *value = *value + 1;
  }
  return 0;
}

TEST(NamedMutexWin32MultiProcTest, ProcessesExcludeEachOther) {
  test::TempPrefix prefix;
  SharedMemory counter = SharedMemory::CreateOrOpen("ZelCounter", 8);
  ASSERT_TRUE(counter.IsOpen());
  constexpr int kChildren = 4;
  constexpr int kRounds = 5000;
  std::vector<ChildProcess> children;
  for (int i = 0; i < kChildren; ++i)
    children.push_back(ChildProcess::Start("CountUnderMutex", {std::to_string(kRounds)}));
  for (auto& c : children) EXPECT_EQ(c.Wait(std::chrono::seconds(120)), 0);
  EXPECT_EQ(*static_cast<uint64_t*>(counter.Data()), uint64_t{kChildren} * kRounds);
}

// Locks the mutex (closing its handle while holding it when asked) and waits to be killed.
ZEL_TEST_CHILD(LockAndWait) {
  NamedMutex m("ZelOutBufMTX");
  if (m.Lock() != LockResult::Acquired) return 1;
  if (!args.empty() && args[0] == "close") m.Close();
  test::WriteMarker("locked");
  Event::CreateLocal().Wait(kInfinite);
  return 2;
}

// Locks once and reports the result: 0 Acquired, 1 Abandoned, 2 Failed.
ZEL_TEST_CHILD(LockOnce) {
  NamedMutex m("ZelOutBufMTX");
  test::WriteMarker("waiting");
  LockResult r = m.Lock();
  if (r != LockResult::Failed) m.Unlock();
  return r == LockResult::Acquired ? 0 : r == LockResult::Abandoned ? 1 : 2;
}

TEST(NamedMutexWin32MultiProcTest, OwnerKilledMeansAbandonedToTheNextLocker) {
  for (const char* mode : {"keep", "close"}) {
    test::TempPrefix prefix;
    NamedMutex m("ZelOutBufMTX");  // keeps the object alive when the owner closed its handle
    ASSERT_TRUE(m.IsOpen());
    ChildProcess owner = ChildProcess::Start("LockAndWait", {mode});
    ASSERT_EQ(test::WaitForMarker("locked"), 1u) << mode;
    ChildProcess waiter = ChildProcess::Start("LockOnce");
    ASSERT_EQ(test::WaitForMarker("waiting"), 1u) << mode;
    EXPECT_TRUE(waiter.Running()) << mode << ": the waiter must not get the mutex yet";
    owner.Kill();
    EXPECT_EQ(owner.Wait(), 128 + 9);
    EXPECT_EQ(waiter.Wait(std::chrono::seconds(30)), 1) << mode;
    EXPECT_EQ(m.Lock(), LockResult::Acquired) << "and normal afterwards";
    m.Unlock();
  }
}

}  // namespace
}  // namespace zel::platform
