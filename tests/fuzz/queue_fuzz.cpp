// libFuzzer target for the shared queues as another process may leave them: the header
// (statistics, offsets, capacity) and the ring of a real named queue are overwritten with
// the input, then the input drives puts, takes and clears through the queue classes, with
// both the server's and a client's handle of an input queue. The ring discipline is also
// driven directly on a process-local ring (RingView) with arbitrary offsets.
//
// Input: 12 bytes of header words (read, write, capacity), 4 bytes for one statistics entry,
// 64 bytes of ring, then operations of 3 bytes each: opcode, length low, length high.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/bytes.h"
#include "fuzz_prefix.h"
#include "ipc/ring_view.h"
#include "ipc/shared_queue.h"
#include "ipc/stats_queues.h"
#include "platform/shared_memory.h"

namespace {

using namespace zel;

constexpr uint32_t kMapping = kQueueHeaderSize + 4096;
constexpr const char* kName = "ZEL_InputQ07";

struct Queues {
  Queues()
      : server(kName, kMapping),
        client(kName, kMapping, kMapping, 7),
        raw(platform::SharedMemory::CreateOrOpen(kName, kMapping)),
        output(),
        outputRaw(platform::SharedMemory::CreateOrOpen(kOutputQueueName, kOutputQueueSize)) {
    if (!server.IsOpen() || !client.IsOpen() || !raw.IsOpen() || !outputRaw.IsOpen()) {
      __builtin_trap();
    }
  }
  InputQueue server;
  InputQueue client;
  platform::SharedMemory raw;
  OutputQueue output;
  platform::SharedMemory outputRaw;
};

void Scribble(uint8_t* base, const uint8_t* data, size_t size, uint32_t ringBytes) {
  // Header words, one statistics entry, the start of the ring.
  std::memcpy(base + 512, data, 12);
  std::memcpy(base + 7 * sizeof(QueueStats) + 4, data + 12, 4);
  std::memcpy(base + kQueueHeaderSize, data + 16, std::min<size_t>(64, ringBytes));
  (void)size;
}

void BuildRecord(uint8_t* record, uint16_t payload, uint8_t index) {
  std::memset(record, 0, kRecordHeaderSize);
  PutU16(record, payload);
  record[kRecordClientIndexOffset] = index;
  for (uint16_t i = 0; i < payload && i + kRecordHeaderSize < kMaxRecordSize; ++i) {
    record[kRecordHeaderSize + i] = static_cast<uint8_t>(i);
  }
}

void DriveRingView(const uint8_t* data, size_t size) {
  // A ring of 1 to 256 bytes with offsets anywhere; the owner resets it when inconsistent.
  uint8_t ring[256];
  const uint32_t capacity = data[0] + 1u;
  uint32_t read = data[1];
  uint32_t write = data[2];
  std::memcpy(ring, data + 16, 64);
  std::memset(ring + 64, 0xA5, sizeof ring - 64);
  RingView view(ring, capacity, read, write);
  for (size_t p = 80; p + 3 <= size; p += 3) {
    if (!view.IsConsistent()) view.Clear();
    uint8_t record[kMaxRecordSize];
    uint16_t length = 0;
    switch (data[p] % 3) {
      case 0:
        BuildRecord(record, static_cast<uint16_t>(GetU16(data + p + 1) % 300), 1);
        view.Put(record);
        break;
      case 1:
        if (view.PeekPayloadLength(&length) == RingView::Head::kRecord) {
          view.Take(record, length + kRecordHeaderSize);
        } else if (view.PeekPayloadLength(&length) == RingView::Head::kCorrupt) {
          view.Clear();
        }
        break;
      default:
        if (view.UsedBytes() >= capacity) __builtin_trap();
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Queues* queues = [] {
    zel::fuzz::FuzzPrefix::Get();
    return new Queues;
  }();
  if (size < 80) return 0;
  DriveRingView(data, size);

  auto* base = static_cast<uint8_t*>(queues->raw.Data());
  auto* outBase = static_cast<uint8_t*>(queues->outputRaw.Data());
  Scribble(base, data, size, 4096);
  Scribble(outBase, data, size, 4096);

  uint8_t record[kMaxRecordSize];
  uint8_t out[kMaxRecordSize];
  for (size_t p = 80; p + 3 <= size; p += 3) {
    const uint16_t value = GetU16(data + p + 1);
    switch (data[p] % 9) {
      case 0:
        BuildRecord(record, value % 2100, static_cast<uint8_t>(value >> 12));
        queues->server.Put(record);
        break;
      case 1: {
        const uint16_t room = value % 2000;
        const int16_t n = queues->client.GetPayload(out, room);
        if (n > 0 && n > room) __builtin_trap();
        break;
      }
      case 2:
        if (queues->server.TakeRecord(out) > kMaxRecordSize) __builtin_trap();
        break;
      case 3:
        queues->client.IsEmpty();
        break;
      case 4:
        queues->client.Clear();
        break;
      case 5: {
        QueueStats stats;
        queues->client.CopyOwnStats(&stats);
        break;
      }
      case 6:
        BuildRecord(record, value % 2100, static_cast<uint8_t>(value >> 12));
        queues->output.Put(record);
        break;
      case 7:
        if (queues->output.TakeRecord(out) > kMaxRecordSize) __builtin_trap();
        break;
      default:
        // Another process changes the header between two operations.
        std::memcpy(base + 512 + (value % 3) * 4, data + p, 3);
        break;
    }
  }
  queues->server.Clear();
  queues->output.Clear();
  return 0;
}
