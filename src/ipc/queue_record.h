#pragma once
// QueueRecord: the unit a SharedQueue carries. As stored in the ring:
//   bytes 0-1   payloadLength (u16, little-endian)
//   bytes 2-11  further header bytes, copied but not interpreted by the queue, except
//               byte 4 = clientIndex (picks the QueueStats entry of the derived queues)
//   bytes 12..  payloadLength payload bytes
// Stored size = payloadLength + 12, at most 2000 bytes in all.
// Example: 05 00 67 00 03 01 00 00 00 00 00 00 | 11 22 33 44 55 is a 17-byte record with a
// 5-byte payload from client index 3.

#include <cstdint>

#include "common/bytes.h"

namespace zel {

constexpr uint32_t kRecordHeaderSize = 12;
constexpr uint32_t kMaxRecordSize = 2000;
constexpr uint16_t kMaxPayloadLength = kMaxRecordSize - kRecordHeaderSize;  // 1988
constexpr uint32_t kRecordClientIndexOffset = 4;

// Payload length of the record that starts at `record`.
inline uint16_t RecordPayloadLength(const void* record) { return GetU16(record); }
// Stored size of the record that starts at `record` (payload length + 12).
inline uint32_t RecordStoredSize(const void* record) {
  return RecordPayloadLength(record) + kRecordHeaderSize;
}
// The clientIndex byte of the record that starts at `record`.
inline uint8_t RecordClientIndex(const void* record) {
  return static_cast<const uint8_t*>(record)[kRecordClientIndexOffset];
}

}  // namespace zel
