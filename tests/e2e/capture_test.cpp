// The shared J1939 capture replayed by the simulated adapter reaches a J1939 client that
// passes everything: every frame, in order, byte for byte, except that the adapter hands up
// the transport-protocol broadcast (BAM of PGN FEE3: an announcement and six packets) as the
// one 39-byte message it carries, where its last packet was.

#include <gtest/gtest.h>

#include <algorithm>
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

// The capture as a J1939 client of the adapter receives it: each broadcast announcement
// (TP.CM BAM, PF EC) and its packets (TP.DT, PF EB) become one message of the announced size
// and PGN, from the same source, at the place of the last packet. Written out here on its own,
// from the J1939-21 layout, so that the simulator's reassembly is checked against it.
std::vector<Frame> WithBroadcastsWhole(const std::vector<Frame>& frames, size_t* broadcasts) {
  std::vector<Frame> out;
  struct Open {
    uint32_t id = 0;
    size_t size = 0;
    size_t packets = 0;
    std::vector<uint8_t> data;
  };
  std::vector<std::pair<uint8_t, Open>> open;  // by source
  *broadcasts = 0;
  for (const Frame& f : frames) {
    const uint8_t pf = (f.id >> 16) & 0xFF;
    const uint8_t source = f.id & 0xFF;
    if (pf != 0xEC && pf != 0xEB) {
      out.push_back(f);
      continue;
    }
    auto it = std::find_if(open.begin(), open.end(), [&](auto& o) { return o.first == source; });
    if (pf == 0xEC && f.data.at(0) == 0x20) {
      Open o;
      const uint32_t pgn = f.data[5] | f.data[6] << 8 | (f.data[7] & 3) << 16;
      o.id = (f.id & 0x1C000000) | pgn << 8 | source;
      o.size = f.data[1] | f.data[2] << 8;
      o.packets = f.data[3];
      if (it != open.end()) open.erase(it);
      open.emplace_back(source, o);
    } else if (pf == 0xEB && it != open.end()) {
      it->second.data.insert(it->second.data.end(), f.data.begin() + 1, f.data.end());
      if (--it->second.packets == 0) {
        it->second.data.resize(it->second.size);
        out.push_back(Frame{it->second.id, it->second.data});
        ++*broadcasts;
        open.erase(it);
      }
    }
  }
  return out;
}

// The 29-bit identifier of a received J1939 message: PGN (3 bytes, least significant first),
// priority, source, destination. For a PDU1 PGN (PF below 240) the destination is the PS byte.
uint32_t IdentifierOf(const uint8_t* m) {
  const uint32_t pf = m[1];
  const uint32_t ps = pf < 240 ? m[5] : m[0];
  return (uint32_t{m[3] & 7u} << 26) | (uint32_t{m[2] & 3u} << 24) | pf << 16 | ps << 8 | m[4];
}

TEST(Receive, WholeCaptureToAJ1939ClientInOrderByteForByte) {
  const std::vector<Frame> capture = ReadCapture();
  ASSERT_EQ(capture.size(), 2645u);
  size_t broadcasts = 0;
  const std::vector<Frame> expected = WithBroadcastsWhole(capture, &broadcasts);
  ASSERT_EQ(broadcasts, 1u);
  ASSERT_EQ(expected.size(), 2645u - 7 + 1);
  const auto whole = std::find_if(expected.begin(), expected.end(),
                                  [](const Frame& f) { return ((f.id >> 8) & 0x3FFFF) == 0xFEE3; });
  ASSERT_NE(whole, expected.end());
  ASSERT_EQ(whole->data.size(), 39u);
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
    ASSERT_GT(n, 0) << "after " << received << " messages; the adapter dropped "
                    << system.Sim().Stats().trafficDropped << ", sent "
                    << system.Sim().Stats().trafficRecords;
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
