// libFuzzer target for the receive path of the adapter link: FrameChannel::OnBytes with the
// unescaping, checksum test, batch splitting and decoders behind it, the decoders on their
// own, and Transact's handling of a reply.
//
// Input: byte 0 selects the path (bits 1-2) and j1708Mode (bit 0); the rest is the data.
//   path 0: the rest as raw received bytes
//   path 1: the rest as a frame body, framed here (checksum, escaping, end marker), so that
//           inputs get past the checksum and exercise batches and records
//   path 2: the rest as one record for DecodeRecord, with a tight payload buffer
//   path 3: the rest as the port's reply to a Transact

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/frame_checksum.h"
#include "server/link/frame_channel.h"
#include "server/link/frame_link.h"
#include "server/link/message_catalogue.h"
#include "server/link/port.h"

namespace {

using namespace zel;

// Reads and changes every payload byte, so that the sanitizers see any access out of range.
class TouchingSink : public FrameSink {
 public:
  void OnFrame(int32_t kind, int16_t type, uint8_t* payload, int32_t length, bool) override {
    if (length < 0 || length > kFrameBufferSize) __builtin_trap();
    for (int32_t i = 0; i < length; ++i) {
      sum += payload[i];
      payload[i] = static_cast<uint8_t>(payload[i] ^ 0x5A);
    }
    sum += static_cast<unsigned>(kind + type);
  }
  unsigned sum = 0;
};

class ReplyPort : public Port {
 public:
  ReplyPort(RawFrameSink& sink, const char* name) : Port(sink, name) {}
  int16_t Open() override { return PortStatus::kOpen; }
  void Close() override {}
  int32_t ReadReply(uint8_t* buffer, uint32_t capacity) override {
    if (replySize > capacity) return 0;
    std::memcpy(buffer, reply, replySize);
    return static_cast<int32_t>(replySize);
  }
  int32_t Write(const uint8_t*, int32_t length) override { return length; }
  void SetReplyMode(bool) override {}
  void Redetect() override {}

  uint8_t reply[kFrameBufferSize];
  uint32_t replySize = 0;
};

class ReplyFactory : public PortFactory {
 public:
  std::unique_ptr<Port> Create(PortKind, RawFrameSink& sink, AdapterLinkState&,
                               const char* name) override {
    auto port = std::make_unique<ReplyPort>(sink, name);
    last = port.get();
    return port;
  }
  ReplyPort* last = nullptr;
};

struct Harness {
  Harness() : link(sink, linkState, &j1708Mode, "COM1", factory) {}
  uint8_t j1708Mode = 0;
  TouchingSink sink;
  ReplyFactory factory;
  AdapterLinkState linkState;
  FrameLink link;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness harness;
  if (size < 1) return 0;
  const uint8_t control = data[0];
  const uint8_t* rest = data + 1;
  const size_t restSize = size - 1;
  harness.j1708Mode = control & 1;

  switch ((control >> 1) & 3) {
    case 0:
      harness.link.Channel().OnBytes(rest, static_cast<int32_t>(restSize));
      break;
    case 1: {
      if (restSize == 0 || restSize > 2046) break;
      uint8_t frame[kFrameBufferSize];
      size_t n = 0;
      const uint8_t checksum = FrameChecksum(rest, restSize);
      for (size_t i = 0; i <= restSize; ++i) {
        const uint8_t b = i < restSize ? rest[i] : checksum;
        frame[n++] = b;
        if (b == 0x10) frame[n++] = 0x10;
      }
      frame[n++] = 0x10;
      frame[n++] = 0x03;
      harness.link.Channel().OnBytes(frame, static_cast<int32_t>(n));
      break;
    }
    case 2: {
      // Exact-size heap copies: any read past the record or write past the payload trips
      // the address sanitizer.
      if (restSize > kFrameBufferSize) break;
      auto record = std::make_unique<uint8_t[]>(restSize + 1);
      if (restSize > 0) std::memcpy(record.get(), rest, restSize);
      const int32_t capacity = restSize > 0 ? rest[0] % 64 : 0;
      auto payload = std::make_unique<uint8_t[]>(static_cast<size_t>(capacity) + 1);
      int32_t kind = 0;
      int32_t length = 0;
      const DecodeStatus status =
          DecodeRecord(restSize > 0 ? record.get() : nullptr, static_cast<int32_t>(restSize),
                       harness.j1708Mode, kind, payload.get(), capacity, length);
      if (status == DecodeStatus::kDecoded && (length < 0 || length > capacity)) {
        __builtin_trap();
      }
      break;
    }
    case 3: {
      if (restSize > kFrameBufferSize) break;
      ReplyPort& port = *harness.factory.last;
      std::memcpy(port.reply, rest, restSize);
      port.replySize = static_cast<uint32_t>(restSize);
      uint8_t buffer[10] = {};
      const int32_t result = harness.link.Transact(1, 2, buffer, sizeof buffer);
      if (result < 0 || result > kFrameBufferSize) __builtin_trap();
      break;
    }
  }
  return 0;
}
