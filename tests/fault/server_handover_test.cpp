// Connects that land while the last server is ending. A run of 4 processes x 4 J1939 clients
// ends (its server begins to end on its own); the next run's processes connect at an offset
// swept across that server's shutdown, over a simulated adapter that keeps running. Each
// client of the new run either receives the whole numbered stream, or is told within a second
// (an error from a read or a command, or a refused connect); none may sit connected on a
// prefix without a live server and hear nothing. The soak version runs 100 rounds.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_harness.h"
#include "fault/fault_support.h"
#include "fault/numbered_clients.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;

constexpr int kProcesses = 4;
constexpr int kClients = 4;
constexpr int kStream = 100;
constexpr double kToldWithinMs = 1000;
// A connect enters the library's connect about this long after go- (RP1210_ClientConnect's
// own wait at entry).
constexpr int64_t kConnectEntryMs = 750;

struct RoundFigures {
  int served = 0;  // whole stream
  int told = 0;    // an error within the second
  int starved = 0;
};

RoundFigures Judge(const std::vector<ClientOutcome>& outcomes) {
  RoundFigures f;
  for (const ClientOutcome& o : outcomes) {
    if (o.connectStatus == 0 && o.error == 0 && o.numbers == kStream) {
      ++f.served;
    } else if (o.connectStatus != 0 || (o.error != 0 && o.errorMs <= kToldWithinMs)) {
      ++f.told;
    } else {
      ++f.starved;
    }
  }
  return f;
}

// Runs the stream through a group whose clients are connecting or connected.
RoundFigures StreamRound(SimulatedSystem& system, NumberedGroup& group) {
  EXPECT_TRUE(group.WaitReady(120s)) << "a connect hangs";
  // The adapter's filters pass all once the clients' commands have reached it (unless no
  // server took them: then the stream finds a closed link or the old filters).
  WaitUntil([&] { return system.Sim().Snapshot().filters[1].passAll; }, 5s);
  for (int k = 0; k < kStream; ++k) system.Sim().Receive(NumberedJ1939(static_cast<uint8_t>(k)));
  group.Sent();
  EXPECT_TRUE(group.WaitResults(120s));
  const RoundFigures f = Judge(group.Outcomes());
  if (f.starved != 0 || f.told != 0) {
    // Who was not served, and how the adapter stood, for the record.
    const sim::AdapterSnapshot adapter = system.Sim().Snapshot();
    const sim::SimStats stats = system.Sim().Stats();
    std::printf(
        "NOT SERVED: server running %d pid %d; adapter link %d pass all %d entries %zu; "
        "traffic queued %llu filtered %llu\n",
        ServerRunning() ? 1 : 0, ServerPid(), static_cast<int>(adapter.can),
        adapter.filters[1].passAll ? 1 : 0, adapter.filters[1].entries,
        static_cast<unsigned long long>(stats.trafficRecords),
        static_cast<unsigned long long>(stats.trafficFiltered));
    for (const ClientOutcome& o : group.Outcomes()) {
      std::printf("  client connect %d numbers %d error %d at %.0f ms\n", o.connectStatus,
                  o.numbers, o.error, o.errorMs);
    }
  }
  return f;
}

// Rounds at the given offsets (ms) of the next run's go- from the last run's bye-.
void HandoverRounds(const std::vector<int64_t>& offsets, const std::string& name) {
  SimulatedSystem system;
  ASSERT_TRUE(system.Ready()) << system.Error();
  auto previous = std::make_unique<NumberedGroup>(name + "0", kProcesses, kClients, kStream);
  ASSERT_TRUE(previous->WaitLoaded(120s));
  previous->Go();
  const RoundFigures first = StreamRound(system, *previous);
  EXPECT_EQ(first.starved, 0) << "the run before any hand-over";

  RoundFigures total;
  int fullRounds = 0;
  for (size_t r = 0; r < offsets.size(); ++r) {
    const std::string tag = name + std::to_string(r + 1);
    SCOPED_TRACE(tag + " at offset " + std::to_string(offsets[r]) + " ms");
    auto next = std::make_unique<NumberedGroup>(tag, kProcesses, kClients, kStream);
    ASSERT_TRUE(next->WaitLoaded(120s));
    // The offset is what this test varies, not a wait for something to happen.
    if (offsets[r] < 0) {
      next->Go();
      std::this_thread::sleep_for(std::chrono::milliseconds(-offsets[r]));
      previous->Bye();
    } else {
      previous->Bye();
      std::this_thread::sleep_for(std::chrono::milliseconds(offsets[r]));
      next->Go();
    }
    EXPECT_TRUE(previous->WaitExit(60s));
    const RoundFigures f = StreamRound(system, *next);
    EXPECT_EQ(f.starved, 0) << f.served << " served, " << f.told << " told";
    // Where the connects landed, from the last disconnect of the run before.
    const int64_t landed = next->LastEnteredMs() + kConnectEntryMs - previous->LastLeftMs();
    std::printf("ROUND %s offset %lld landed %lld served %d told %d starved %d\n", tag.c_str(),
                static_cast<long long>(offsets[r]), static_cast<long long>(landed), f.served,
                f.told, f.starved);
    std::fflush(stdout);
    total.served += f.served;
    total.told += f.told;
    total.starved += f.starved;
    if (f.starved == 0) ++fullRounds;
    previous = std::move(next);
  }
  EXPECT_TRUE(previous->Leave(60s));
  Figure(name + "_rounds_without_starved_clients", fullRounds, "rounds");
  Figure(name + "_clients_served", total.served, "clients");
  Figure(name + "_clients_told", total.told, "clients");
  Figure(name + "_clients_starved", total.starved, "clients");
}

TEST(ServerHandover, ConnectsAcrossTheEndingServersShutdownAreServedOrToldAtOnce) {
  // The last offset lets the old server end first: a fresh server over the running adapter.
  HandoverRounds({-450, -300, -150, 0, 100, 1000}, "handover");
}

// make soak: 100 rounds, the offset swept over the same span again and again (every tenth
// round after the old server has gone).
TEST(ServerHandover, DISABLED_SoakHundredRounds) {
  std::vector<int64_t> offsets;
  for (int r = 0; r < 100; ++r) offsets.push_back(r % 10 == 9 ? 1000 : -450 + (r * 37) % 600);
  HandoverRounds(offsets, "handover_soak");
}

}  // namespace
}  // namespace zel::test
