/*
 * Builds test records whose header carries the sequence number and whose payload bytes follow from
 * it, and checks records read back against that same rule. MakeStored sizes a record by total
 * bytes and hands it to MakeRecord. RecordMatches checks the size, the sequence and the fixed
 * marker bytes, then passes the payload to PayloadMatches.
 */
#include "ipc/record_builder.h"

#include "common/bytes.h"

namespace zel::test {

TestRecord MakeRecord(uint32_t sequence, uint16_t payloadLength, uint8_t clientIndex) {
  TestRecord r;
  PutU16(r.bytes, payloadLength);
  r.bytes[2] = 0x67;
  r.bytes[3] = 0x00;
  r.bytes[4] = clientIndex;
  r.bytes[5] = 0xA5;
  PutU32(r.bytes + 6, sequence);
  r.bytes[10] = 0x5A;
  r.bytes[11] = 0xC3;
  // The second bound keeps writes inside the fixed buffer when payloadLength exceeds the largest
  // payload.
  for (uint32_t j = 0; j < payloadLength && kRecordHeaderSize + j < kMaxRecordSize; ++j) {
    r.bytes[kRecordHeaderSize + j] = static_cast<uint8_t>(sequence * 7 + j);
  }
  return r;
}

TestRecord MakeStored(uint32_t sequence, uint32_t storedSize, uint8_t clientIndex) {
  return MakeRecord(sequence, static_cast<uint16_t>(storedSize - kRecordHeaderSize), clientIndex);
}

bool PayloadMatches(uint32_t sequence, const uint8_t* payload, uint32_t length) {
  for (uint32_t j = 0; j < length; ++j) {
    if (payload[j] != static_cast<uint8_t>(sequence * 7 + j)) return false;
  }
  return true;
}

bool RecordMatches(uint32_t sequence, const uint8_t* record, uint32_t storedSize) {
  if (storedSize < kRecordHeaderSize || RecordStoredSize(record) != storedSize) return false;
  if (GetU32(record + 6) != sequence || record[5] != 0xA5 || record[10] != 0x5A ||
      record[11] != 0xC3) {
    return false;
  }
  return PayloadMatches(sequence, record + kRecordHeaderSize, storedSize - kRecordHeaderSize);
}

}  // namespace zel::test
