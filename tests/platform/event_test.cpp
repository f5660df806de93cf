// Events on every backend: local and named, auto- and manual-reset, WaitAny, and waiters in
// other processes.

#include "platform/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/backend.h"
#include "platform/markers.h"
#include "support/child_process.h"
#include "support/temp_prefix.h"

namespace zel::platform {
namespace {

using test::ChildProcess;
using Clock = std::chrono::steady_clock;

// Whole milliseconds since `start` on the steady clock. duration_cast truncates, so 49.9 ms reads
// as 49 and a wait that fell short of 50 ms can never pass a check of `>= 50`.
int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Local and named events behave alike within a process.
class EventKindTest : public ::testing::TestWithParam<bool> {
 protected:
  // With the parameter true, each call makes a named event under a fresh name (ZelEv1, ZelEv2,
  // ...) from a counter that keeps counting across tests. A later opener gets the creator's mode
  // and state, as LaterOpenerGetsCreatorsModeAndState shows, so a reused name would ignore
  // manualReset and initialState. With the parameter false, a local event is made.
  Event Make(bool manualReset, bool initialState) {
    static int serial = 0;
    return GetParam() ? Event::CreateNamed(("ZelEv" + std::to_string(++serial)).c_str(),
                                           manualReset, initialState)
                      : Event::CreateLocal(manualReset, initialState);
  }
  test::TempPrefix prefix_;
};

TEST_P(EventKindTest, StateFollowsResetMode) {
  struct Case {
    bool manualReset;
    bool initialState;
    // These are the results of two Wait(0) calls right after creation. An auto-reset event created
    // set passes the first wait and is consumed by it.
    WaitResult first, second;  // two Wait(0) in a row
  };
  // Only the manual-reset event created set stays signalled through both waits.
  const Case cases[] = {
      {false, false, WaitResult::kTimedOut, WaitResult::kTimedOut},
      {false, true, WaitResult::kSignalled, WaitResult::kTimedOut},
      {true, false, WaitResult::kTimedOut, WaitResult::kTimedOut},
      {true, true, WaitResult::kSignalled, WaitResult::kSignalled},
  };
  // After the creation checks, every case runs the same steps: two Sets leave one signal, the
  // auto-reset kind loses it on the first Wait(0) and the manual kind keeps it, and Reset clears
  // both kinds.
  for (const Case& c : cases) {
    Event e = Make(c.manualReset, c.initialState);
    ASSERT_TRUE(e.IsOpen());
    EXPECT_EQ(e.Wait(0), c.first) << c.manualReset << c.initialState;
    EXPECT_EQ(e.Wait(0), c.second) << c.manualReset << c.initialState;
    EXPECT_TRUE(e.Set());
    EXPECT_TRUE(e.Set());
    EXPECT_EQ(e.Wait(0), WaitResult::kSignalled) << "two sets count once";
    EXPECT_EQ(e.Wait(0), c.manualReset ? WaitResult::kSignalled : WaitResult::kTimedOut);
    EXPECT_TRUE(e.Reset());
    EXPECT_EQ(e.Wait(0), WaitResult::kTimedOut);
  }
}

// The infinite wait passes at once. The second Set added nothing, so Wait(50) must time out and
// last at least 50 ms.
TEST_P(EventKindTest, TwoSetsBeforeOneWaitCountOnce) {
  Event e = Make(false, false);
  ASSERT_TRUE(e.Set());
  ASSERT_TRUE(e.Set());
  EXPECT_EQ(e.Wait(kInfinite), WaitResult::kSignalled);
  auto start = Clock::now();
  EXPECT_EQ(e.Wait(50), WaitResult::kTimedOut);
  EXPECT_GE(MsSince(start), 50);
}

// The waiter may reach Wait before or after Set, and either way it must see kSignalled, because
// the auto-reset event keeps the signal until someone takes it. This test does not show that the
// waiter was asleep.
TEST_P(EventKindTest, SetFromAnotherThreadWakesAnInfiniteWait) {
  Event e = Make(false, false);
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = static_cast<int>(e.Wait(kInfinite)); });
  e.Set();
  waiter.join();
  EXPECT_EQ(result.load(), static_cast<int>(WaitResult::kSignalled));
}

// The suffix names each instance Local or Named instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(LocalAndNamed, EventKindTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Named" : "Local"; });

// A default-constructed event is closed. WaitAny answers -2 when any event in the list is closed,
// when the list holds more than four events (even with `e` set), and when the array pointer is
// null.
TEST(EventTest, ClosedEventsAndBadNamesFail) {
  Event closed;
  EXPECT_FALSE(closed.Set());
  EXPECT_FALSE(closed.Reset());
  EXPECT_EQ(closed.Wait(0), WaitResult::kFailed);
  Event open = Event::CreateLocal();
  EXPECT_EQ(Event::WaitAny({&open, &closed}, 0), -2);
  Event a = Event::CreateLocal(), b = Event::CreateLocal(), c = Event::CreateLocal(),
        d = Event::CreateLocal(), e = Event::CreateLocal(true, true);
  EXPECT_EQ(Event::WaitAny({&a, &b, &c, &d, &e}, 0), -2) << "more than 4";
  EXPECT_EQ(Event::WaitAny(nullptr, 0, 0), -2);
  test::TempPrefix prefix;
  for (const char* name : {"", "a/b"}) EXPECT_FALSE(Event::CreateNamed(name).IsOpen()) << name;
}

// The opener asks for auto-reset and unset but gets the creator's manual-reset, set object. Its
// Reset then clears the state the creator sees, so both handles name one object.
TEST(EventTest, LaterOpenerGetsCreatorsModeAndState) {
  test::TempPrefix prefix;
  Event creator = Event::CreateNamed("ZEL_ConnectEvent100", true, true);
  Event opener = Event::CreateNamed("ZEL_ConnectEvent100", false, false);
  ASSERT_TRUE(opener.IsOpen());
  EXPECT_EQ(opener.Wait(0), WaitResult::kSignalled);
  EXPECT_EQ(opener.Wait(0), WaitResult::kSignalled) << "manual-reset, as its creator made it";
  opener.Reset();
  EXPECT_EQ(creator.Wait(0), WaitResult::kTimedOut);
}

// b and c are both set and auto-reset. The first call answers 1 and resets only b, the second
// finds c, and the third finds nothing and times out with -1.
TEST(EventTest, WaitAnyAnswersTheLowestSignalledAndResetsOnlyIt) {
  test::TempPrefix prefix;
  Event a = Event::CreateLocal(), b = Event::CreateLocal(), c = Event::CreateNamed("ZelAnyC");
  b.Set();
  c.Set();
  EXPECT_EQ(Event::WaitAny({&a, &b, &c}, 0), 1);
  EXPECT_EQ(Event::WaitAny({&a, &b, &c}, 0), 2);
  EXPECT_EQ(Event::WaitAny({&a, &b, &c}, 0), -1);
}

// Each time-out length is measured for a single Wait and for WaitAny over an auto-reset and a
// manual-reset event, both unset.
TEST(EventTest, TimeOutsLastAtLeastTheirTime) {
  Event a = Event::CreateLocal(), b = Event::CreateLocal(true, false);
  for (uint32_t ms : {1u, 30u, 120u}) {
    auto start = Clock::now();
    EXPECT_EQ(a.Wait(ms), WaitResult::kTimedOut);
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
  // The child opens the event the parent made. It writes the marker after opening and parsing,
  // just before the wait, so the marker alone does not show that the child sleeps; StartWaiters
  // checks that separately.
  Event e = Event::CreateNamed(args.at(0).c_str());
  if (!e.IsOpen()) return 3;
  // "inf" maps to kInfinite; anything else is read as decimal milliseconds, e.g. "3000".
  uint32_t ms = args.at(1) == "inf" ? kInfinite : static_cast<uint32_t>(std::stoul(args.at(1)));
  test::WriteMarker(args.at(2));
  WaitResult r = e.Wait(ms);
  return r == WaitResult::kSignalled ? 0 : r == WaitResult::kTimedOut ? 1 : 2;
}

// Sets the named event args[0].
ZEL_TEST_CHILD(SetNamed) {
  Event e = Event::CreateNamed(args.at(0).c_str());
  // Set is only called on an open event. Failing to open and failing to set both exit with 1.
  return e.IsOpen() && e.Set() ? 0 : 1;
}

// Starts one WaitNamed child per marker and waits until each is about to wait (and, where the
// backend shows it, sleeps in its wait).
std::vector<ChildProcess> StartWaiters(const char* event, const char* timeout,
                                       const std::vector<std::string>& markers) {
  // All children start before any marker is awaited, so they come up in parallel. The index pairs
  // markers[i] with waiters[i] because both are filled in the same order. The checks are EXPECTs,
  // so the waiters are still returned, and a child that never got there shows up in its exit code.
  std::vector<ChildProcess> waiters;
  for (const std::string& marker : markers)
    waiters.push_back(ChildProcess::Start("WaitNamed", {event, timeout, marker}));
  for (size_t i = 0; i < markers.size(); ++i) {
    EXPECT_EQ(test::WaitForMarker(markers[i]), 1u) << markers[i];
    EXPECT_TRUE(test::WaitUntilProcessBlocked(waiters[i].Pid())) << markers[i];
  }
  return waiters;
}

// The parent creates the event before the child starts, so the child opens it. The child is seen
// waiting before Set, and the parent's later Wait(0) times out because the child consumed the
// auto-reset signal.
TEST(EventMultiProcTest, SetInOneProcessWakesAWaiterInAnother) {
  test::TempPrefix prefix;
  Event e = Event::CreateNamed("ZEL_SendOkEvent03");
  ASSERT_TRUE(e.IsOpen());
  std::vector<ChildProcess> waiter = StartWaiters("ZEL_SendOkEvent03", "inf", {"w"});
  e.Set();
  EXPECT_EQ(waiter[0].Wait(std::chrono::seconds(30)), 0);
  EXPECT_EQ(e.Wait(0), WaitResult::kTimedOut) << "the waiter took the signal";
}

// One Set on an auto-reset event wakes one child. The other child's 3000 ms wait ends with exit 1.
// The test counts exit codes rather than checking indexes, since either child may win.
TEST(EventMultiProcTest, AutoResetSetWithTwoWaitersReleasesExactlyOne) {
  test::TempPrefix prefix;
  Event e = Event::CreateNamed("ZEL_ReadOkEvent01");
  std::vector<ChildProcess> waiters = StartWaiters("ZEL_ReadOkEvent01", "3000", {"w0", "w1"});
  e.Set();
  int released = 0, timedOut = 0;
  for (auto& w : waiters) {
    int code = w.Wait(std::chrono::seconds(30));
    released += code == 0;
    timedOut += code == 1;
  }
  EXPECT_EQ(released, 1);
  EXPECT_EQ(timedOut, 1);
}

// All three blocked children are released and the event stays set. Children started afterwards
// with time-out "0" then pass at once.
TEST(EventMultiProcTest, ManualResetReleasesEveryWaiterAndStaysSet) {
  test::TempPrefix prefix;
  Event e = Event::CreateNamed("ZelManual", true, false);
  std::vector<ChildProcess> waiters = StartWaiters("ZelManual", "inf", {"m0", "m1", "m2"});
  e.Set();
  for (auto& w : waiters) EXPECT_EQ(w.Wait(std::chrono::seconds(30)), 0);
  EXPECT_EQ(e.Wait(0), WaitResult::kSignalled) << "stays set until reset";
  // Set and left set: every later wait passes until Reset.
  for (const char* marker : {"later0", "later1"}) {
    EXPECT_EQ(
        ChildProcess::Start("WaitNamed", {"ZelManual", "0", marker}).Wait(std::chrono::seconds(30)),
        0);
  }
}

// WaitAny over named and local events, in each of the backend's ways of waiting.
class WaitAnyMultiProcTest : public ::testing::TestWithParam<test::WaitAnyMode> {
 protected:
  // SetUp selects the mode before each test. TearDown puts the default back, so later tests in the
  // process do not keep a forced mode.
  void SetUp() override { test::UseWaitAnyMode(GetParam().name); }
  void TearDown() override { test::UseDefaultWaitAnyMode(); }
  test::TempPrefix prefix_;
};

// For each event in turn, a thread blocks in WaitAny. Index 0 (named) is set by a child process,
// index 1 (local) by this process. `entered` only shows the thread started. The 20000 ms time-out
// bounds a hang, and -3 is an answer no check here accepts.
TEST_P(WaitAnyMultiProcTest, TellsWhichEventFired) {
  Event named = Event::CreateNamed("ZEL_CommandOkEvent07");
  Event local = Event::CreateLocal();
  ASSERT_TRUE(named.IsOpen() && local.IsOpen());
  for (int which : {0, 1}) {
    std::atomic<int> result{-3};
    std::atomic<bool> entered{false};
    std::thread waiter([&] {
      entered = true;
      result = Event::WaitAny({&named, &local}, 20000);
    });
    ASSERT_TRUE(test::WaitUntil([&] { return entered.load(); }));
    if (which == 0) {
      EXPECT_EQ(ChildProcess::Start("SetNamed", {"ZEL_CommandOkEvent07"}).Wait(), 0);
    } else {
      local.Set();
    }
    waiter.join();
    EXPECT_EQ(result.load(), which);
    EXPECT_EQ(Event::WaitAny({&named, &local}, 0), -1) << "the fired event was reset";
  }
}

// Waits on the named events args[0] and args[1] with WaitAny in the way args[2] names; exits
// with its answer + 10.
ZEL_TEST_CHILD(WaitAnyNamed) {
  // The mode comes from the parent, so the child waits the way the test instance chose. Adding 10
  // keeps the exit code non-negative: -2 becomes 8, -1 becomes 9, and 11 means `b` fired.
  test::UseWaitAnyMode(args.at(2));
  Event a = Event::CreateNamed(args.at(0).c_str());
  Event b = Event::CreateNamed(args.at(1).c_str());
  test::WriteMarker("any");
  return Event::WaitAny({&a, &b}, 30000) + 10;
}

// The child is checked asleep only in modes where WaitUntilProcessBlocked can see its wait; in the
// others the marker is all the test knows. Setting `right` must answer index 1 (exit 11) and
// consume the signal.
TEST_P(WaitAnyMultiProcTest, WaiterInAnotherProcessIsWoken) {
  Event left = Event::CreateNamed("ZelLeft");
  Event right = Event::CreateNamed("ZelRight");
  ChildProcess waiter =
      ChildProcess::Start("WaitAnyNamed", {"ZelLeft", "ZelRight", GetParam().name});
  ASSERT_EQ(test::WaitForMarker("any"), 1u);
  if (GetParam().seenBlocked) {
    ASSERT_TRUE(test::WaitUntilProcessBlocked(waiter.Pid()));
  }
  right.Set();
  EXPECT_EQ(waiter.Wait(std::chrono::seconds(30)), 11);
  EXPECT_EQ(right.Wait(0), WaitResult::kTimedOut) << "the waiter took the signal";
}

// The modes come from the backend under test, and each instance is named after its mode, e.g.
// FutexWaitv and Polling on POSIX.
INSTANTIATE_TEST_SUITE_P(Modes, WaitAnyMultiProcTest, ::testing::ValuesIn(test::WaitAnyModes()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zel::platform
