// The Windows backend's events: event objects with WaitForSingleObject and
// WaitForMultipleObjects.

#include "platform/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/markers.h"
#include "support/child_process.h"
#include "support/temp_prefix.h"

namespace zel::platform {
namespace {

using test::ChildProcess;
using Clock = std::chrono::steady_clock;

// Whole milliseconds since start, truncated, so the checks below compare against the requested
// time-out.
int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Local and named events behave alike within a process.
class EventWin32KindTest : public ::testing::TestWithParam<bool> {
 protected:
  // Each named event gets a fresh name from the counter. Reusing a name would open the earlier
  // object and take its mode and state instead.
  Event Make(bool manualReset, bool initialState) {
    static int serial = 0;
    return GetParam() ? Event::CreateNamed(("ZelEv" + std::to_string(++serial)).c_str(),
                                           manualReset, initialState)
                      : Event::CreateLocal(manualReset, initialState);
  }
};

TEST_P(EventWin32KindTest, StateFollowsResetMode) {
  struct Case {
    bool manualReset;
    bool initialState;
    WaitResult first, second;  // two Wait(0) in a row
  };
  // An auto-reset event is cleared by the wait that finds it set, so its second Wait(0) times out.
  // A manual-reset event stays set.
  const Case cases[] = {
      {false, false, WaitResult::TimedOut, WaitResult::TimedOut},
      {false, true, WaitResult::Signalled, WaitResult::TimedOut},
      {true, false, WaitResult::TimedOut, WaitResult::TimedOut},
      {true, true, WaitResult::Signalled, WaitResult::Signalled},
  };
  for (const Case& c : cases) {
    Event e = Make(c.manualReset, c.initialState);
    ASSERT_TRUE(e.IsOpen());
    EXPECT_EQ(e.Wait(0), c.first) << c.manualReset << c.initialState;
    EXPECT_EQ(e.Wait(0), c.second) << c.manualReset << c.initialState;
    EXPECT_TRUE(e.Set());
    EXPECT_TRUE(e.Set());
    EXPECT_EQ(e.Wait(0), WaitResult::Signalled) << "two sets count once";
    // After two Sets and one consuming wait, only a manual-reset event is still signalled.
    EXPECT_EQ(e.Wait(0), c.manualReset ? WaitResult::Signalled : WaitResult::TimedOut);
    EXPECT_TRUE(e.Reset());
    EXPECT_EQ(e.Wait(0), WaitResult::TimedOut);
  }
}

TEST_P(EventWin32KindTest, SetFromAnotherThreadWakesAnInfiniteWait) {
  Event e = Make(false, false);
  std::atomic<int> result{-1};
  // Set may happen before or after the thread starts waiting. An auto-reset event keeps the signal
  // until a wait consumes it, so the waiter is woken either way.
  std::thread waiter([&] { result = static_cast<int>(e.Wait(kInfinite)); });
  e.Set();
  waiter.join();
  EXPECT_EQ(result.load(), static_cast<int>(WaitResult::Signalled));
}

INSTANTIATE_TEST_SUITE_P(LocalAndNamed, EventWin32KindTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Named" : "Local"; });

TEST(EventWin32Test, ClosedEventsAndBadNamesFail) {
  Event closed;
  EXPECT_FALSE(closed.Set());
  EXPECT_FALSE(closed.Reset());
  EXPECT_EQ(closed.Wait(0), WaitResult::Failed);
  Event open = Event::CreateLocal();
  // -2 is the failure answer, distinct from -1 for a time-out. A closed event among the handles,
  // more than 4 events or a null array all give -2.
  EXPECT_EQ(Event::WaitAny({&open, &closed}, 0), -2);
  Event a = Event::CreateLocal(), b = Event::CreateLocal(), c = Event::CreateLocal(),
        d = Event::CreateLocal(), e = Event::CreateLocal(true, true);
  EXPECT_EQ(Event::WaitAny({&a, &b, &c, &d, &e}, 0), -2) << "more than 4";
  EXPECT_EQ(Event::WaitAny(nullptr, 0, 0), -2);
  // An empty name, a slash and a kernel-namespace prefix are all refused.
  for (const char* name : {"", "a/b", "Local\\ZelEvent"}) {
    EXPECT_FALSE(Event::CreateNamed(name).IsOpen()) << name;
  }
}

TEST(EventWin32Test, LaterOpenerGetsCreatorsModeAndState) {
  Event creator = Event::CreateNamed("ZEL_ConnectEvent100", true, true);
  // The name already exists, so the manual-reset mode and signalled state come from the creator,
  // and these arguments have no effect. A Reset through either handle is seen by both.
  Event opener = Event::CreateNamed("ZEL_ConnectEvent100", false, false);
  ASSERT_TRUE(opener.IsOpen());
  EXPECT_EQ(opener.Wait(0), WaitResult::Signalled);
  EXPECT_EQ(opener.Wait(0), WaitResult::Signalled) << "manual-reset, as its creator made it";
  opener.Reset();
  EXPECT_EQ(creator.Wait(0), WaitResult::TimedOut);
}

TEST(EventWin32Test, WaitAnyAnswersTheLowestSignalledAndResetsOnlyIt) {
  Event a = Event::CreateLocal(), b = Event::CreateLocal(), c = Event::CreateNamed("ZelAnyC");
  b.Set();
  c.Set();
  // b and c are both set, so the answer is the lowest index, 1, and only b is reset. The next call
  // then finds c at 2, and the third times out with -1.
  EXPECT_EQ(Event::WaitAny({&a, &b, &c}, 0), 1);
  EXPECT_EQ(Event::WaitAny({&a, &b, &c}, 0), 2);
  EXPECT_EQ(Event::WaitAny({&a, &b, &c}, 0), -1);
  for (uint32_t ms : {1u, 30u, 120u}) {
    auto start = Clock::now();
    EXPECT_EQ(a.Wait(ms), WaitResult::TimedOut);
    // Each time-out, even 1 ms, must take at least its full length.
    EXPECT_GE(MsSince(start), ms);
    start = Clock::now();
    EXPECT_EQ(Event::WaitAny({&a, &b}, ms), -1);
    EXPECT_GE(MsSince(start), ms);
  }
}

// --- across processes -------------------------------------------------------------------

// Waits on the named event args[0] (args[1]: time-out in ms, "inf" for none), after telling
// marker args[2] that it is about to. Exit: 0 signalled, 1 timed out, 2 failed, 3 not opened.
ZEL_TEST_CHILD(WaitNamed) {
  Event e = Event::CreateNamed(args.at(0).c_str());
  if (!e.IsOpen()) return 3;
  // "inf" maps to kInfinite; any other text is parsed as milliseconds.
  uint32_t ms = args.at(1) == "inf" ? kInfinite : static_cast<uint32_t>(std::stoul(args.at(1)));
  // Written just before the wait, so the parent can set the event once the child is at it.
  test::WriteMarker(args.at(2));
  WaitResult r = e.Wait(ms);
  return r == WaitResult::Signalled ? 0 : r == WaitResult::TimedOut ? 1 : 2;
}

// Waits on the named events args[0] and args[1] with WaitAny; exits with its answer + 10.
ZEL_TEST_CHILD(WaitAnyNamed) {
  Event a = Event::CreateNamed(args.at(0).c_str());
  Event b = Event::CreateNamed(args.at(1).c_str());
  test::WriteMarker("any");
  // Adding 10 keeps the answer non-negative as an exit code: -2 becomes 8, -1 becomes 9 and index
  // 1 becomes 11.
  return Event::WaitAny({&a, &b}, 30000) + 10;
}

TEST(EventWin32MultiProcTest, AutoResetSetReleasesExactlyOneWaiterOfTwo) {
  test::TempPrefix prefix;
  Event e = Event::CreateNamed("ZEL_ReadOkEvent01");
  std::vector<ChildProcess> waiters;
  for (const char* marker : {"w0", "w1"})
    waiters.push_back(ChildProcess::Start("WaitNamed", {"ZEL_ReadOkEvent01", "3000", marker}));
  // Both children must have reached their waits before the single Set.
  ASSERT_EQ(test::WaitForMarker("w0") + test::WaitForMarker("w1"), 2u);
  e.Set();
  int released = 0, timedOut = 0;
  for (auto& w : waiters) {
    int code = w.Wait(std::chrono::seconds(30));
    // The 3000 ms time-out lets the waiter that the Set did not release end with code 1.
    released += code == 0;
    timedOut += code == 1;
  }
  EXPECT_EQ(released, 1);
  EXPECT_EQ(timedOut, 1);
}

TEST(EventWin32MultiProcTest, ManualResetReleasesEveryWaiter) {
  test::TempPrefix prefix;
  Event e = Event::CreateNamed("ZelManual", true, false);
  std::vector<ChildProcess> waiters;
  for (const char* marker : {"m0", "m1", "m2"})
    waiters.push_back(ChildProcess::Start("WaitNamed", {"ZelManual", "inf", marker}));
  ASSERT_EQ(test::WaitForMarker("m0") + test::WaitForMarker("m1") + test::WaitForMarker("m2"), 3u);
  e.Set();
  // The waits are infinite, so every child returns 0 only because the manual-reset Set released
  // them all.
  for (auto& w : waiters) EXPECT_EQ(w.Wait(std::chrono::seconds(30)), 0);
  EXPECT_EQ(e.Wait(0), WaitResult::Signalled) << "stays set until reset";
}

TEST(EventWin32MultiProcTest, WaitAnyInAnotherProcessTellsWhichEventFired) {
  test::TempPrefix prefix;
  Event left = Event::CreateNamed("ZelLeft");
  Event right = Event::CreateNamed("ZelRight");
  ChildProcess waiter = ChildProcess::Start("WaitAnyNamed", {"ZelLeft", "ZelRight"});
  ASSERT_EQ(test::WaitForMarker("any"), 1u);
  right.Set();
  // right is index 1 in the child's list, so the exit code is 1 + 10 = 11.
  EXPECT_EQ(waiter.Wait(std::chrono::seconds(30)), 11);
  // The child's WaitAny reset the auto-reset event when it returned.
  EXPECT_EQ(right.Wait(0), WaitResult::TimedOut) << "the waiter took the signal";
}

}  // namespace
}  // namespace zel::platform
