// An adapter that answers with nothing but bad frames: a storm of negative answers, of frames
// with a wrong checksum, or of frames without their end. A client reading the bus must learn
// that the link is failing (-142, as when the cable is pulled) instead of taking it for a
// quiet bus, and must get its traffic again once the storm is over. The times from storm
// start to -142 and from storm end to the next message are printed.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>

#include "e2e/e2e_harness.h"
#include "support/child_process.h"

namespace zel::test {
namespace {

using Clock = std::chrono::steady_clock;
using sim::SimAdapter;

constexpr int16_t kHardwareNotConnected = 142;
constexpr uint32_t kEndless = 100000000;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

struct StormCase {
  const char* name;
  std::function<void(SimAdapter&, uint32_t)> storm;  // count 0 ends it
};

void PrintTo(const StormCase& c, std::ostream* os) { *os << c.name; }

class StormTest : public ::testing::TestWithParam<StormCase> {};

// Reads without blocking until the answer satisfies `done`; false after the deadline.
template <typename Done>
bool ReadUntil(Rp1210Library& lib, int16_t client, Done done,
               std::chrono::milliseconds deadline = std::chrono::seconds(15)) {
  char buffer[256];
  return WaitUntil([&] { return done(lib.ReadMessage(client, buffer, sizeof buffer, 0)); },
                   deadline);
}

TEST_P(StormTest, ClientsAreToldTheLinkFailsAndGetTrafficAgainAfterwards) {
  const StormCase& c = GetParam();
  SimulatedSystem system;
  ASSERT_TRUE(system.Ready()) << system.Error();
  Rp1210Library& lib = system.Lib();
  SimAdapter& sim = system.Sim();

  const int16_t client = lib.ClientConnect(0, 1, "J1939", 0, 0, 0);
  ASSERT_GE(client, 0);
  ASSERT_LE(client, 15);
  ASSERT_EQ(lib.SendCommand(3, client, nullptr, 0), 0);  // all filters pass
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  sim.AddGenerator(sim::BusMessage::J1939(0xFEF1, 6, 0x00, 0xFF, data, 8), 5, 0,
                   SimAdapter::NowMs());
  sim.Start();
  ASSERT_TRUE(ReadUntil(lib, client, [](int16_t n) { return n > 0; })) << "no traffic at all";

  const auto stormStart = Clock::now();
  c.storm(sim, kEndless);
  ASSERT_TRUE(ReadUntil(lib, client, [](int16_t n) { return n == -kHardwareNotConnected; }))
      << c.name << ": the client never learnt that the link fails";
  const int64_t toldMs = MsSince(stormStart);
  // While the storm lasts the link stays failed: no traffic slips through as if all were well.
  char buffer[256];
  EXPECT_EQ(lib.ReadMessage(client, buffer, sizeof buffer, 0), -kHardwareNotConnected);
  EXPECT_EQ(lib.SendCommand(3, client, nullptr, 0), kHardwareNotConnected);

  const auto stormEnd = Clock::now();
  c.storm(sim, 0);
  ASSERT_TRUE(ReadUntil(lib, client, [](int16_t n) { return n > 0; }))
      << c.name << ": traffic never came back";
  const int64_t backMs = MsSince(stormEnd);
  std::cout << "[ figures  ] " << c.name << " storm: -142 after " << toldMs
            << " ms; traffic again " << backMs << " ms after its end\n";
  // Commands reach the adapter again: its filters were restored (all pass).
  EXPECT_EQ(lib.SendCommand(3, client, nullptr, 0), 0);
  EXPECT_EQ(lib.ClientDisconnect(client), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Storms, StormTest,
    ::testing::Values(
        StormCase{"nak", [](SimAdapter& s, uint32_t n) { s.FailNextRequests(n); }},
        StormCase{"corrupt", [](SimAdapter& s, uint32_t n) { s.CorruptNextFrames(n); }},
        StormCase{"truncate", [](SimAdapter& s, uint32_t n) { s.TruncateNextFrames(n); }}),
    [](const ::testing::TestParamInfo<StormCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel::test
