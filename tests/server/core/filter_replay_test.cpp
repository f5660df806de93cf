// The adapter's filters restored after a loss, when the adapter refuses them: the clients'
// own count in the block stays what it is throughout, a refused restore is never taken for a
// restored one (the clients are told the link is down rather than left on an adapter that
// drops their traffic), and once the adapter takes filters again every client receives.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "server/core/sim_server.h"
#include "server/core/test_client.h"
#include "support/child_process.h"

namespace zel::test {
namespace {

using sim::BusMessage;

constexpr int16_t kNotConnected = 142;
constexpr uint8_t kJ1939FilterRecord = 0x2E;
constexpr uint32_t kPgns[3] = {0xFEF1, 0xF004, 0xFEEE};

Bytes PgnEntry(uint32_t pgn) {
  return {0x01,
          static_cast<uint8_t>(pgn),
          static_cast<uint8_t>(pgn >> 8),
          static_cast<uint8_t>(pgn >> 16),
          0,
          0,
          0};
}

// Watches the block's J1939 client count on a thread of its own: the lowest value it saw.
class CountWatch {
 public:
  explicit CountWatch(ConnectionBlock& block) : block_(block) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        const uint8_t now = std::atomic_ref<uint8_t>(block_.j1939Clients).load();
        if (now < lowest_.load()) lowest_.store(now);
        std::this_thread::yield();
      }
    });
  }
  ~CountWatch() {
    stop_.store(true);
    thread_.join();
  }
  uint8_t Lowest() const { return lowest_.load(); }

 private:
  ConnectionBlock& block_;
  std::atomic<bool> stop_{false};
  std::atomic<uint8_t> lowest_{0xFF};
  std::thread thread_;
};

struct ReplayCase {
  const char* name;
  bool firstPassesAll;  // client 0 sets all filters to pass; the others a PGN each
};

class RefusedFilterReplay : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(RefusedFilterReplay, CountStaysAndEveryClientReceivesOnceTheAdapterTakesFilters) {
  SimServer server;
  sim::SimAdapter& sim = server.Sim();
  TestClient clients[3];
  for (int k = 0; k < 3; ++k) {
    ConnectOptions options;
    options.kind = 3;
    ASSERT_EQ(clients[k].Connect(options), 0) << k;
    if (k == 0 && GetParam().firstPassesAll) {
      ASSERT_EQ(clients[k].SetAllFiltersPass(), 0);
    } else {
      ASSERT_EQ(clients[k].AddFilters(PgnEntry(kPgns[k]), 7), 0) << k;
    }
  }
  ConnectionBlock& block = clients[0].Block();
  ASSERT_EQ(block.j1939Clients, 3);
  auto allLinks = [&](int16_t state) {
    for (TestClient& c : clients) {
      if (c.LinkState() != state) return false;
    }
    return true;
  };

  {
    CountWatch watch(block);
    // The adapter comes back faulty: it refuses the filter records of the first restore.
    sim.SetRefused(kJ1939FilterRecord, true);
    sim.Unplug();
    ASSERT_TRUE(WaitUntil([&] { return allLinks(kNotConnected); }));
    const uint64_t refusedBefore = sim.Stats().negativeAnswers;
    sim.Replug();
    ASSERT_TRUE(WaitUntil([&] { return sim.Stats().negativeAnswers > refusedBefore; }))
        << "the filters were never replayed";
    // The restore under way has met the refusal; the adapter takes filters again from now on
    // (the server's next attempt comes after a pause of tens of milliseconds).
    sim.SetRefused(kJ1939FilterRecord, false);
    ASSERT_TRUE(WaitUntil([&] { return allLinks(0); }));
    // Reported up only with the clients' filters in the adapter.
    const auto f = sim.Snapshot().filters[kSetJ1939];
    if (GetParam().firstPassesAll) {
      EXPECT_TRUE(f.passAll) << "the link was reported up while the adapter drops traffic";
    } else {
      EXPECT_EQ(f.entries, 3u) << "the link was reported up while the adapter drops traffic";
    }
    EXPECT_EQ(watch.Lowest(), 3) << "the block's J1939 client count was lowered";
  }
  EXPECT_EQ(block.j1939Clients, 3);

  // Every client gets the messages of its own PGN.
  if (GetParam().firstPassesAll) {
    ASSERT_TRUE(WaitAdapterPassesAll(sim, kSetJ1939));
  } else {
    ASSERT_TRUE(WaitAdapterEntries(sim, kSetJ1939, 3));
  }
  for (TestClient& c : clients) c.Input()->Clear();
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (uint32_t pgn : kPgns) sim.Receive(BusMessage::J1939(pgn, 6, 0x00, 0xFF, data, 8));
  for (int k = 0; k < 3; ++k) {
    uint8_t message[64];
    bool sawOwn = false;
    while (!sawOwn) {
      const int32_t n = clients[k].Read(message, sizeof message, true, 5000);
      ASSERT_GT(n, 6) << "client " << k << " receives nothing";
      const uint32_t pgn = message[4] | message[5] << 8 | message[6] << 16;
      sawOwn = pgn == kPgns[k];
    }
  }
  for (TestClient& c : clients) EXPECT_EQ(c.Disconnect(), 0);
  EXPECT_EQ(server.WaitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedFilterReplay,
                         ::testing::Values(ReplayCase{"ListsOnly", false},
                                           ReplayCase{"PassAllFirst", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A carrier flicker the adapter did not notice: the server checks the adapter without telling
// the clients, who go on sending commands. A filter command that comes while the check is
// under way is not lost.
TEST(FilterCommandDuringACheck, ReachesTheAdapterOnceTheLinkIsUp) {
  SimServer server;
  sim::SimAdapter& sim = server.Sim();
  TestClient client;
  ConnectOptions options;
  options.kind = 3;
  ASSERT_EQ(client.Connect(options), 0);
  ASSERT_TRUE(WaitUntil([&] { return sim.Snapshot().can == sim::CanLink::kJ1939; }));
  EXPECT_FALSE(sim.Snapshot().filters[kSetJ1939].passAll);

  // A slow adapter keeps the check going for a while.
  sim.SetAnswerDelay(300);
  const size_t mark = sim.HostFrames().size();
  server.Line().Flicker(60);
  ASSERT_TRUE(WaitUntil([&] {
    const auto frames = sim.HostFrames();
    for (size_t i = mark; i < frames.size(); ++i) {
      if (frames[i] == Bytes{0x02}) return true;  // the check's adapter query
    }
    return false;
  })) << "the flicker was not checked";
  EXPECT_EQ(client.SetAllFiltersPass(), 0);
  sim.SetAnswerDelay(0);
  EXPECT_TRUE(WaitAdapterPassesAll(sim, kSetJ1939))
      << "the filter command that came during the check never reached the adapter";
  EXPECT_EQ(client.LinkChanges(), 0u);
  EXPECT_EQ(client.Disconnect(), 0);
  EXPECT_EQ(server.WaitExit(), 0);
}

}  // namespace
}  // namespace zel::test
