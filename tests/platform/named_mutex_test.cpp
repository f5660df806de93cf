#include "platform/named_mutex.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/proc_helpers.h"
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
    EXPECT_EQ(m.Lock(), LockResult::Failed) << name;
    ScopedLock lock(m);
    EXPECT_FALSE(lock.Owns());
  }
  NamedMutex none;
  EXPECT_EQ(none.Lock(), LockResult::Failed);
}

TEST(NamedMutexTest, TwoHandlesOfOneNameExcludeEachOther) {
  test::TempPrefix prefix;
  NamedMutex a("ConxnMutex");
  NamedMutex b("ConxnMutex");
  ASSERT_TRUE(a.IsOpen() && b.IsOpen());
  ASSERT_EQ(a.Lock(), LockResult::Acquired);
  std::atomic<bool> gotIt{false};
  std::atomic<int> tid{0};
  std::thread other([&] {
    tid = static_cast<int>(gettid());
    ScopedLock lock(b);
    gotIt = lock.Result() == LockResult::Acquired;
  });
  // The other thread blocks while we hold it; once we let go, it gets the mutex.
  ASSERT_TRUE(test::WaitUntil([&] {
    return tid.load() != 0 && test::BlockedInSyscall(getpid(), test::kSysFutex, tid.load());
  }));
  EXPECT_FALSE(gotIt.load());
  a.Unlock();
  other.join();
  EXPECT_TRUE(gotIt.load());
  EXPECT_EQ(a.Lock(), LockResult::Acquired);
  a.Unlock();
}

// Adds to a plain (non-atomic) counter in shared memory under the mutex.
ZEL_TEST_CHILD(CountUnderMutex) {
  NamedMutex m("CMsgAllocatorMutex");
  SharedMemory counter = SharedMemory::CreateOrOpen("Counter", 8);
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

TEST(NamedMutexMultiProcTest, ProcessesExcludeEachOther) {
  test::TempPrefix prefix;
  SharedMemory counter = SharedMemory::CreateOrOpen("Counter", 8);
  ASSERT_TRUE(counter.IsOpen());
  constexpr int kChildren = 4;
  constexpr int kRounds = 20000;
  std::vector<ChildProcess> children;
  for (int i = 0; i < kChildren; ++i) {
    children.push_back(ChildProcess::Start("CountUnderMutex", {std::to_string(kRounds)}));
  }
  for (auto& c : children) EXPECT_EQ(c.Wait(std::chrono::seconds(60)), 0);
  EXPECT_EQ(*static_cast<uint64_t*>(counter.Data()), uint64_t{kChildren} * kRounds);
}

// Locks the mutex (closing its handle while holding it when asked) and waits to be killed.
ZEL_TEST_CHILD(LockAndDie) {
  NamedMutex m("ZEL_OutBufMTX");
  if (m.Lock() != LockResult::Acquired) return 1;
  if (!args.empty() && args[0] == "close") m.Close();
  test::Touch("locked");
  for (;;) pause();
}

// Locks once and reports the result: 0 Acquired, 1 Abandoned, 2 Failed.
ZEL_TEST_CHILD(LockOnce) {
  NamedMutex m("ZEL_OutBufMTX");
  LockResult r = m.Lock();
  if (r != LockResult::Failed) m.Unlock();
  return r == LockResult::Acquired ? 0 : r == LockResult::Abandoned ? 1 : 2;
}

TEST(NamedMutexMultiProcTest, OwnerKilledMeansAbandonedToTheNextLocker) {
  test::TempPrefix prefix;
  NamedMutex m("ZEL_OutBufMTX");
  ASSERT_TRUE(m.IsOpen());
  ChildProcess owner = ChildProcess::Start("LockAndDie");
  ASSERT_TRUE(test::WaitUntil([] { return test::Exists("locked"); }));
  // A locker already waiting when the owner dies hears Abandoned.
  ChildProcess waiter = ChildProcess::Start("LockOnce");
  ASSERT_TRUE(
      test::WaitUntil([&] { return test::BlockedInSyscall(waiter.Pid(), test::kSysFutex); }));
  owner.Kill(SIGKILL);
  EXPECT_EQ(owner.Wait(), 128 + SIGKILL);
  EXPECT_EQ(waiter.Wait(std::chrono::seconds(10)), 1);
  // And the mutex works normally afterwards.
  EXPECT_EQ(m.Lock(), LockResult::Acquired);
  m.Unlock();
  EXPECT_EQ(ChildProcess::Start("LockOnce").Wait(std::chrono::seconds(10)), 0);
}

TEST(NamedMutexMultiProcTest, HandleClosedWhileHeldStillReportsAbandoned) {
  test::TempPrefix prefix;
  NamedMutex m("ZEL_OutBufMTX");
  ASSERT_TRUE(m.IsOpen());
  ChildProcess owner = ChildProcess::Start("LockAndDie", {"close"});
  ASSERT_TRUE(test::WaitUntil([] { return test::Exists("locked"); }));
  owner.Kill(SIGKILL);
  EXPECT_EQ(owner.Wait(), 128 + SIGKILL);
  // In a child, so that a mutex never released cannot hang the test binary.
  ChildProcess next = ChildProcess::Start("LockOnce");
  int code = next.Wait(std::chrono::seconds(10));
  ASSERT_EQ(code, 1) << "-1 means the lock was never released";
  EXPECT_EQ(m.Lock(), LockResult::Acquired);
  m.Unlock();
}

}  // namespace
}  // namespace zel::platform
