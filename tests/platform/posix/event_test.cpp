// What only the POSIX backend's events let a test see: waiters of other processes asleep in
// their futex wait.

#include "platform/event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/posix/proc_helpers.h"
#include "support/child_process.h"
#include "support/temp_prefix.h"

namespace zel::platform {
namespace {

using test::ChildProcess;

// A Set at once undone by Reset still releases every waiter that was asleep: the waiters are
// seen blocked first, which Windows cannot show (its contract test lets the event stay set).
// The children are the contract tests' WaitNamed (event, time-out, marker).
TEST(EventPosixTest, ManualResetReleasesBlockedWaitersEvenWhenResetAtOnce) {
  test::TempPrefix prefix;
  Event e = Event::CreateNamed("ZEL_Manual", true, false);
  std::vector<ChildProcess> waiters;
  for (const char* marker : {"m0", "m1", "m2"})
    waiters.push_back(ChildProcess::Start("WaitNamed", {"ZEL_Manual", "inf", marker}));
  ASSERT_TRUE(test::WaitUntil([&] {
    for (auto& w : waiters) {
      if (!test::BlockedInSyscall(w.Pid(), test::kSysFutex)) return false;
    }
    return true;
  }));
  e.Set();
  e.Reset();
  for (auto& w : waiters) EXPECT_EQ(w.Wait(std::chrono::seconds(10)), 0);
  EXPECT_EQ(e.Wait(0), WaitResult::kTimedOut);
}

}  // namespace
}  // namespace zel::platform
