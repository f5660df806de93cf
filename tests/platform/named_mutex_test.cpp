// Named mutexes on every backend: exclusion between threads and processes, and abandonment
// when the owner dies holding the mutex.

#include "platform/named_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/backend.h"
#include "platform/event.h"
#include "platform/markers.h"
#include "platform/shared_memory.h"
#include "support/child_process.h"
#include "support/temp_prefix.h"

namespace zel::platform {
namespace {

using test::ChildProcess;

TEST(NamedMutexTest, BadNamesGiveAClosedMutexThatNeverLocks) {
  test::TempPrefix prefix;
  for (const char* name : {"", "a/b", ".hidden"}) {
    NamedMutex m(name);
    EXPECT_FALSE(m.IsOpen()) << name;
    EXPECT_EQ(m.Lock(), LockResult::kFailed) << name;
    ScopedLock lock(m);
    EXPECT_FALSE(lock.Owns());
  }
  NamedMutex none;
  EXPECT_EQ(none.Lock(), LockResult::kFailed);
}

TEST(NamedMutexTest, TwoHandlesOfOneNameExcludeEachOther) {
  test::TempPrefix prefix;
  NamedMutex a("ZelConxnMutex");
  NamedMutex b("ZelConxnMutex");
  ASSERT_TRUE(a.IsOpen() && b.IsOpen());
  ASSERT_EQ(a.Lock(), LockResult::kAcquired);
  std::atomic<bool> gotIt{false};
  std::atomic<int> tid{0};
  std::thread other([&] {
    tid = test::CurrentThreadId();
    ScopedLock lock(b);
    gotIt = lock.Result() == LockResult::kAcquired;
  });
  // The other thread blocks while we hold it; once we let go, it gets the mutex.
  ASSERT_TRUE(test::WaitUntil([&] { return tid.load() != 0; }));
  ASSERT_TRUE(test::WaitUntilThreadBlocked(tid.load()));
  EXPECT_FALSE(gotIt.load());
  a.Unlock();
  other.join();
  EXPECT_TRUE(gotIt.load());
  EXPECT_EQ(a.Lock(), LockResult::kAcquired);
  a.Unlock();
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
    if (lock.Result() != LockResult::kAcquired) return 2;
    *value = *value + 1;
  }
  return 0;
}

TEST(NamedMutexMultiProcTest, ProcessesExcludeEachOther) {
  test::TempPrefix prefix;
  SharedMemory counter = SharedMemory::CreateOrOpen("ZelCounter", 8);
  ASSERT_TRUE(counter.IsOpen());
  constexpr int kChildren = 4;
  std::vector<ChildProcess> children;
  for (int i = 0; i < kChildren; ++i) {
    children.push_back(
        ChildProcess::Start("CountUnderMutex", {std::to_string(test::kMutexRoundsPerChild)}));
  }
  for (auto& c : children) EXPECT_EQ(c.Wait(std::chrono::seconds(120)), 0);
  EXPECT_EQ(*static_cast<uint64_t*>(counter.Data()),
            uint64_t{kChildren} * static_cast<uint64_t>(test::kMutexRoundsPerChild));
}

// Locks the mutex (closing its handle while holding it when args[0] is "close") and waits to
// be killed.
ZEL_TEST_CHILD(LockAndWait) {
  NamedMutex m("ZEL_OutBufMTX");
  if (m.Lock() != LockResult::kAcquired) return 1;
  if (args.at(0) == "close") m.Close();
  test::WriteMarker("locked");
  Event::CreateLocal().Wait(kInfinite);
  return 2;
}

// Locks once and reports the result: 0 Acquired, 1 Abandoned, 2 Failed.
ZEL_TEST_CHILD(LockOnce) {
  NamedMutex m("ZEL_OutBufMTX");
  test::WriteMarker("waiting");
  LockResult r = m.Lock();
  if (r != LockResult::kFailed) m.Unlock();
  return r == LockResult::kAcquired ? 0 : r == LockResult::kAbandoned ? 1 : 2;
}

// The owner is killed holding the mutex, with its handle kept or closed; the next locker,
// already waiting or coming later, hears Abandoned. (The lockers run in children, so that a
// mutex never released cannot hang the test binary.)
TEST(NamedMutexMultiProcTest, OwnerKilledMeansAbandonedToTheNextLocker) {
  struct Case {
    const char* handle;  // what the owner does with its handle: "keep" or "close"
    bool waiterFirst;    // the next locker waits before the owner dies
  };
  const Case cases[] = {{"keep", true}, {"close", true}, {"keep", false}, {"close", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.handle) + (c.waiterFirst ? ", waiter first" : ", locker later"));
    test::TempPrefix prefix;
    NamedMutex m("ZEL_OutBufMTX");  // keeps the object alive when the owner closed its handle
    ASSERT_TRUE(m.IsOpen());
    ChildProcess owner = ChildProcess::Start("LockAndWait", {c.handle});
    ASSERT_EQ(test::WaitForMarker("locked"), 1u);
    ChildProcess next;
    if (c.waiterFirst) {
      next = ChildProcess::Start("LockOnce");
      ASSERT_EQ(test::WaitForMarker("waiting"), 1u);
      ASSERT_TRUE(test::WaitUntilProcessBlocked(next.Pid()));
      EXPECT_TRUE(next.Running()) << "the waiter must not get the mutex yet";
    }
    owner.Kill();
    EXPECT_EQ(owner.Wait(), 128 + 9);
    if (!c.waiterFirst) next = ChildProcess::Start("LockOnce");
    EXPECT_EQ(next.Wait(std::chrono::seconds(30)), 1) << "-1 means the lock was never released";
    // And the mutex works normally afterwards, here and in another process.
    EXPECT_EQ(m.Lock(), LockResult::kAcquired);
    m.Unlock();
    EXPECT_EQ(ChildProcess::Start("LockOnce").Wait(std::chrono::seconds(30)), 0);
  }
}

}  // namespace
}  // namespace zel::platform
