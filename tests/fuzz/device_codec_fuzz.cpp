// libFuzzer target for zelsim's device side of the frame protocol: host bytes in any pieces
// through the simulated adapter (frame collection, checksum, every request handler and the
// transmit parser), its answers and batch frames taken back out, and one-frame exchanges as
// the parallel transport makes them.
//
// Input: byte 0 selects the answer style (bit 0) and whether the link gets a J1939 and a
// J1708 datalink and bus traffic first (bit 1); the rest is host bytes, cut into pieces at
// every 0xFE byte.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zelsim/bus_message.h"
#include "zelsim/device_framing.h"
#include "zelsim/device_records.h"
#include "zelsim/sim_adapter.h"

namespace {

using namespace zel::sim;

void Frame(SimAdapter& sim, std::initializer_list<uint8_t> body) {
  uint8_t frame[64];
  const size_t n = BuildFrame(body.begin(), body.size(), frame, sizeof frame);
  sim.FromHost(frame, n);
}

size_t Drain(SimAdapter& sim) {
  uint8_t out[kFrameCapacity];
  size_t frames = 0;
  while (size_t n = sim.TakeToHost(out, sizeof out)) {
    if (n > sizeof out) __builtin_trap();
    ++frames;
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  SimOptions options;
  options.style = (data[0] & 1) ? AnswerStyle::kRequestDriven : AnswerStyle::kStreaming;
  options.maxPendingRecords = 64;
  options.transmitLogSize = 16;
  SimAdapter sim(options);
  if (data[0] & 2) {
    Frame(sim, {0x08, 0x43, 0x01, 0x2F});  // J1939 open
    Frame(sim, {0x08, 0x71, 0x00, 0x00});  // J1708 open
    Frame(sim, {0x2E, 0x00, 0x01});        // J1939 pass all
    const uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    sim.Receive(BusMessage::J1939(0xFEF1, 6, 0x00, 0xFF, payload, 8));
  }
  const uint8_t* rest = data + 1;
  const size_t restSize = size - 1;
  if (options.style == AnswerStyle::kStreaming) {
    size_t start = 0;
    for (size_t i = 0; i <= restSize; ++i) {
      if (i == restSize || rest[i] == 0xFE) {
        sim.FromHost(rest + start, i - start);
        start = i + 1;
      }
    }
    Drain(sim);
  } else {
    uint8_t answer[kFrameCapacity];
    size_t start = 0;
    for (size_t i = 0; i <= restSize; ++i) {
      if (i == restSize || rest[i] == 0xFE) {
        const size_t n = sim.Exchange(rest + start, i - start, answer, sizeof answer);
        if (n > sizeof answer) __builtin_trap();
        start = i + 1;
      }
    }
  }
  // The transmit parser on its own, with the rest as a transmit body.
  TransmitInfo info;
  ParseTransmit(rest, restSize, info);
  sim.Snapshot();
  sim.Transmitted();
  return 0;
}
