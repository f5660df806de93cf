// Applications started together: several processes connect the same protocol at the same
// instant. Each must find the adapter's datalink open and get all traffic; disconnects that
// race must leave it open exactly while a client still needs it.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "e2e/e2e_harness.h"
#include "fault/fault_support.h"
#include "support/child_process.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;

constexpr int kProcesses = 4;
constexpr int kRounds = 3;
constexpr int kFirstBatch = 20;  // numbers 0..19, while all are connected
constexpr int kSecondBatch = 10;  // numbers 100..109, after the first half left together

// Waits for "go", connects J1939 with all filters passing, reads the first batch, then
// either leaves at "bye1" (process numbers below kProcesses / 2) or reads the second batch and
// leaves at "bye2". Reports what it read in "got<batch>-<n>" as "<distinct> <duplicates>".
ZEL_TEST_CHILD(racing_client) {
  const std::string n = args.at(0);
  Rp1210Library lib;
  if (!lib.Loaded()) return 10;
  Touch(PrefixFile("waiting-" + n));
  if (!WaitForFile("go", 60s)) return 11;
  const int16_t id = lib.ClientConnect(0, 1, "J1939", 0, 0, 0);
  if (id < 0 || id > 15) {
    std::ofstream(PrefixFile("failed-" + n)) << id << "\n";
    return 12;
  }
  if (lib.SendCommand(RP1210_Set_All_Filters_States_to_Pass, id, nullptr, 0) != 0) return 13;
  Touch(PrefixFile("ready-" + n));
  Received first = ReadNumbered(lib, id, 0, kFirstBatch, 30s);
  WriteWhole("got1-" + n,
             std::to_string(first.numbers.size()) + " " + std::to_string(first.duplicates));
  const bool leavesFirst = std::stoi(n) < kProcesses / 2;
  if (!leavesFirst) {
    Received second = ReadNumbered(lib, id, 100, kSecondBatch, 30s);
    WriteWhole("got2-" + n,
               std::to_string(second.numbers.size()) + " " + std::to_string(second.duplicates));
  }
  if (!WaitForFile(leavesFirst ? "bye1" : "bye2", 60s)) return 14;
  return lib.ClientDisconnect(id) == 0 ? 0 : 15;
}

bool AllFiles(const std::string& stem, int from, int to) {
  for (int i = from; i < to; ++i) {
    if (!FileExists(PrefixFile(stem + std::to_string(i)))) return false;
  }
  return true;
}

std::pair<int, int> ReadCounts(const std::string& name) {
  std::ifstream file(PrefixFile(name));
  int distinct = -1;
  int duplicates = -1;
  file >> distinct >> duplicates;
  return {distinct, duplicates};
}

TEST(RacingConnects, ProcessesConnectingAtOnceAllGetTheDatalinkAndAllTraffic) {
  int fullRounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    SimulatedSystem system;
    ASSERT_TRUE(system.Ready()) << system.Error();
    std::vector<ChildProcess> children;
    for (int i = 0; i < kProcesses; ++i) {
      children.push_back(ChildProcess::Start("racing_client", {std::to_string(i)}));
    }
    ASSERT_TRUE(WaitUntil([] { return AllFiles("waiting-", 0, kProcesses); }, 60s));
    // Every process is loaded and waiting: they connect at the same instant.
    Touch(PrefixFile("go"));
    ASSERT_TRUE(WaitUntil([] { return AllFiles("ready-", 0, kProcesses); }, 60s))
        << "a connect failed or hangs";
    EXPECT_TRUE(WaitUntil([&] { return system.Sim().Snapshot().can == sim::CanLink::kJ1939; }));

    for (int k = 0; k < kFirstBatch; ++k) system.Sim().Receive(NumberedJ1939(k));
    ASSERT_TRUE(WaitUntil([] { return AllFiles("got1-", 0, kProcesses); }, 60s));
    int complete = 0;
    for (int i = 0; i < kProcesses; ++i) {
      const auto [distinct, duplicates] = ReadCounts("got1-" + std::to_string(i));
      EXPECT_EQ(distinct, kFirstBatch) << "process " << i;
      EXPECT_EQ(duplicates, 0) << "process " << i;
      if (distinct == kFirstBatch && duplicates == 0) ++complete;
    }
    Figure("racing_connects_round" + std::to_string(round) + "_complete_clients", complete,
           "of 4");
    if (complete == kProcesses) ++fullRounds;

    // Half of them leave at the same instant: the others still need the datalink.
    Touch(PrefixFile("bye1"));
    for (int i = 0; i < kProcesses / 2; ++i) EXPECT_EQ(children[i].Wait(60s), 0) << i;
    EXPECT_EQ(system.Sim().Snapshot().can, sim::CanLink::kJ1939);
    for (int k = 100; k < 100 + kSecondBatch; ++k) system.Sim().Receive(NumberedJ1939(k));
    ASSERT_TRUE(WaitUntil([] { return AllFiles("got2-", kProcesses / 2, kProcesses); }, 60s));
    for (int i = kProcesses / 2; i < kProcesses; ++i) {
      EXPECT_EQ(ReadCounts("got2-" + std::to_string(i)), std::make_pair(kSecondBatch, 0)) << i;
    }

    // The rest leave together: the last one out closes the datalink.
    Touch(PrefixFile("bye2"));
    for (int i = kProcesses / 2; i < kProcesses; ++i) EXPECT_EQ(children[i].Wait(60s), 0) << i;
    EXPECT_TRUE(WaitUntil([&] { return system.Sim().Snapshot().can == sim::CanLink::kClosed; }));
    EXPECT_TRUE(WaitUntil([] { return !ServerRunning(); }, 30s));
  }
  Figure("racing_connects_full_rounds", fullRounds, "of 3");
}

}  // namespace
}  // namespace zel::test
