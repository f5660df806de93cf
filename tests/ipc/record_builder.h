#pragma once
// Test records with a payload that tells where it came from, so that a reader can check
// order and content: payload byte j of record `sequence` is (sequence * 7 + j) & 0xFF, and
// header bytes 6-11 carry the sequence number.

#include <cstdint>

#include "ipc/queue_record.h"

namespace zel::test {

struct TestRecord {
  uint8_t bytes[kMaxRecordSize] = {};
  uint32_t Size() const { return RecordStoredSize(bytes); }
  const uint8_t* Payload() const { return bytes + kRecordHeaderSize; }
};

// A record of `payloadLength` bytes from `clientIndex`, numbered `sequence`.
TestRecord MakeRecord(uint32_t sequence, uint16_t payloadLength, uint8_t clientIndex = 0);
// A record of `storedSize` bytes in all (at least 12).
TestRecord MakeStored(uint32_t sequence, uint32_t storedSize, uint8_t clientIndex = 0);
// True when `payload` of `length` bytes is the payload of record `sequence`.
bool PayloadMatches(uint32_t sequence, const uint8_t* payload, uint32_t length);
// True when `record` (whole, as TakeRecord gives it) is MakeRecord(sequence, length, ...).
bool RecordMatches(uint32_t sequence, const uint8_t* record, uint32_t storedSize);

}  // namespace zel::test
