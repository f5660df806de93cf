// Sixteen applications started together: each connects one J1939 client at the same instant
// (all wait at a barrier) and reads a numbered stream. Every connect succeeds (none is refused
// for an adapter firmware version it has not yet been told) and every client receives the
// whole stream. The soak version repeats it with two busy loops beside.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/e2e_harness.h"
#include "fault/fault_support.h"
#include "fault/numbered_clients.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;

constexpr int kProcesses = 16;
constexpr int kStream = 50;

// One round: true when all sixteen connected and received everything.
bool SimultaneousRound(const std::string& tag) {
  SimulatedSystem system;
  EXPECT_TRUE(system.Ready()) << system.Error();
  if (!system.Ready()) return false;
  NumberedGroup group(tag, kProcesses, 1, kStream);
  EXPECT_TRUE(group.WaitLoaded(120s));
  group.Go();
  EXPECT_TRUE(group.WaitReady(120s)) << "a connect hangs";
  // The adapter's filters pass all once the clients' commands have reached it.
  WaitUntil([&] { return system.Sim().Snapshot().filters[1].passAll; }, 10s);
  for (int k = 0; k < kStream; ++k) system.Sim().Receive(NumberedJ1939(static_cast<uint8_t>(k)));
  group.Sent();
  EXPECT_TRUE(group.WaitResults(120s));
  int connected = 0;
  int complete = 0;
  for (const ClientOutcome& o : group.Outcomes()) {
    EXPECT_EQ(o.connectStatus, 0) << "a connect was refused";
    EXPECT_EQ(o.error, 0);
    EXPECT_EQ(o.numbers, kStream);
    if (o.connectStatus == 0) ++connected;
    if (o.connectStatus == 0 && o.numbers == kStream) ++complete;
  }
  EXPECT_TRUE(group.Leave(60s));
  Figure(tag + "_connected", connected, "of 16");
  Figure(tag + "_complete", complete, "of 16");
  return connected == kProcesses && complete == kProcesses;
}

TEST(SimultaneousStart, SixteenProcessesConnectingAtOnceAllConnectAndReceive) {
  int full = 0;
  for (int round = 0; round < 2; ++round) {
    if (SimultaneousRound("start" + std::to_string(round))) ++full;
  }
  Figure("simultaneous_start_full_rounds", full, "of 2");
}

// make soak: ten rounds with two busy loops beside.
TEST(SimultaneousStart, DISABLED_SoakTenRoundsBesideBusyLoops) {
  ChildProcess busy1 = StartBusyLoop();
  ChildProcess busy2 = StartBusyLoop();
  int full = 0;
  for (int round = 0; round < 10; ++round) {
    if (SimultaneousRound("soak" + std::to_string(round))) ++full;
  }
  Figure("simultaneous_start_soak_full_rounds", full, "of 10");
}

}  // namespace
}  // namespace zel::test
