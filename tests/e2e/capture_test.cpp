// The shared J1939 capture replayed by the simulated adapter reaches a J1939 client that
// passes everything: every frame, in order, byte for byte.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/e2e_harness.h"
#include "support/child_process.h"
#include "zelsim/candump.h"

namespace zel::test {
namespace {

const std::string kCapture = ZEL_SOURCE_DIR "/tests/data/j1939/j1939_840.candump.log";

struct Frame {
  uint32_t id = 0;
  std::vector<uint8_t> data;
};

// Read here on its own, so that a frame the simulator's reader skipped shows as a mismatch.
std::vector<Frame> ReadCapture() {
  std::vector<Frame> frames;
  std::ifstream file(kCapture);
  std::string line;
  while (std::getline(file, line)) {
    const size_t space = line.rfind(' ');
    const size_t hash = line.find('#');
    if (space == std::string::npos || hash == std::string::npos) continue;
    Frame frame;
    frame.id =
        static_cast<uint32_t>(std::stoul(line.substr(space + 1, hash - space - 1), nullptr, 16));
    for (size_t i = hash + 1; i + 1 < line.size(); i += 2) {
      frame.data.push_back(static_cast<uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
    }
    frames.push_back(frame);
  }
  return frames;
}

// The 29-bit identifier of a received J1939 message: PGN (3 bytes, least significant first),
// priority, source, destination. For a PDU1 PGN (PF below 240) the destination is the PS byte.
uint32_t IdentifierOf(const uint8_t* m) {
  const uint32_t pf = m[1];
  const uint32_t ps = pf < 240 ? m[5] : m[0];
  return (uint32_t{m[3] & 7u} << 26) | (uint32_t{m[2] & 3u} << 24) | pf << 16 | ps << 8 | m[4];
}

TEST(Receive, WholeCaptureToAJ1939ClientInOrderByteForByte) {
  const std::vector<Frame> expected = ReadCapture();
  ASSERT_EQ(expected.size(), 2645u);
  sim::CandumpLog log;
  ASSERT_TRUE(sim::LoadCandump(kCapture, log));

  SimulatedSystem system;
  ASSERT_TRUE(system.Ready()) << system.Error();
  Rp1210Library& lib = system.Lib();
  const int16_t id = lib.ClientConnect(0, 1, "J1939", 0, 128000, 0);
  ASSERT_TRUE(id >= 0 && id <= 15) << id;
  ASSERT_EQ(lib.SendCommand(3, id, nullptr, 0), 0);  // all filters pass
  // The command's answer means the server took it; the adapter gets it in a frame of its own
  // a moment later. The replay below puts every message on the bus at one instant, so an
  // adapter whose J1939 filter is still closed then would refuse them all.
  ASSERT_TRUE(WaitUntil([&] { return system.Sim().Snapshot().filters[1].passAll; }))  // [1]: J1939
      << "the adapter's J1939 filter never came to pass all";

  // All at once: the adapter queues them and the line carries them as fast as it can.
  system.Sim().Replay(log.frames, 0, sim::SimAdapter::NowMs());

  char buffer[2048];
  uint32_t lastStamp = 0;
  size_t received = 0;
  size_t mismatches = 0;
  while (received < expected.size()) {
    const int16_t n = lib.ReadMessage(id, buffer, sizeof buffer, 1);
    ASSERT_GT(n, 0) << "after " << received << " messages";
    const auto* b = reinterpret_cast<const uint8_t*>(buffer);
    const uint32_t stamp = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    EXPECT_GE(stamp, lastStamp) << "message " << received;
    lastStamp = stamp;
    ASSERT_GE(n, 10);
    const Frame& want = expected[received];
    const std::vector<uint8_t> data(b + 10, b + n);
    if (IdentifierOf(b + 4) != want.id || data != want.data) {
      if (++mismatches <= 5) {
        ADD_FAILURE() << "message " << received << ": id " << std::hex << IdentifierOf(b + 4)
                      << ", expected " << want.id;
      }
    }
    ++received;
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(lib.ReadMessage(id, buffer, sizeof buffer, 0), 0);  // nothing beyond them
  EXPECT_EQ(system.Sim().Stats().trafficDropped, 0u);
  EXPECT_EQ(lib.ClientDisconnect(id), 0);
}

}  // namespace
}  // namespace zel::test
