/*
 * Encodes bus messages into the adapter's received-message records and decodes the host's transmit
 * bodies back into BusMessage values. BuildMessageRecord chooses a record type, identifier byte
 * order, count bias and filler for each protocol, then hands the carried bytes to WriteRecord.
 * WriteRecord folds trailing equal bytes into the word's repeat bits and rejects any record a
 * batch cannot describe. ParseTransmit works the other way: it reads the count byte only as a
 * check against the frame length, and for J1939 it restores the repeats that were dropped.
 */
#include "zelsim/device_records.h"

#include <cstring>

#include "zelsim/device_framing.h"

namespace zel::sim {
namespace {

constexpr uint16_t kChecksumFlag = 0x1000;
// The record size is (counted + 4) masked with this value, so a record longer than 0x7FF bytes
// wraps around and fails the size check.
constexpr size_t kMaxRecordSize = 0x7FF;  // what the batch size field can describe

// Writes type, word, `skip` filler bytes, the carried bytes (compressed) and the pad byte.
size_t WriteRecord(uint8_t type, const uint8_t* bytes, size_t count, uint16_t countMask,
                   int countBias, uint16_t flags, size_t skip, bool compress, uint8_t* out,
                   size_t capacity) {
  size_t carried = count;
  unsigned repeats = 0;
  // Trailing equal bytes are counted off while at least one byte stays carried and the count still
  // fits the three repeat bits. For example, a message ending AA FF FF FF keeps one FF and gets
  // repeats 2.
  while (compress && carried > 1 && repeats < 7 && bytes[carried - 1] == bytes[carried - 2]) {
    --carried;
    ++repeats;
  }
  const size_t counted = carried + static_cast<size_t>(countBias);
  const size_t size = 3 + skip + carried + 1;
  // Every bias and skip used here gives counted + 4 == size, so the last test fails only past the
  // batch limit. For example, J1939 with counted 0x7FC gives size 0x800, and 0x800 & 0x7FF = 0.
  if (counted > countMask || size > capacity || ((counted + 4) & kMaxRecordSize) != size) {
    return 0;
  }
  // In the header's J1939 example, carried 8 and repeats 2 give word 0x4008, which is written low
  // byte first as 08 40.
  const uint16_t word = static_cast<uint16_t>(counted | flags | (repeats << 13));
  out[0] = type;
  out[1] = static_cast<uint8_t>(word);
  out[2] = static_cast<uint8_t>(word >> 8);
  std::memset(out + 3, 0, skip);
  std::memcpy(out + 3 + skip, bytes, carried);
  out[size - 1] = 0;  // pad: nothing reads it
  return size;
}

}  // namespace

// The first byte is 1 for an extended identifier and 0 otherwise. The identifier is written most
// significant byte first, the reverse of the 0x60/0x61 records.
size_t ClientFormCan(const BusMessage& can, uint8_t* out) {
  size_t n = 0;
  out[n++] = can.extended ? 1 : 0;
  const int idBytes = can.extended ? 4 : 2;
  for (int i = idBytes - 1; i >= 0; --i) out[n++] = static_cast<uint8_t>(can.id >> (8 * i));
  std::memcpy(out + n, can.bytes, can.length);
  return n + can.length;
}

size_t BuildMessageRecord(const BusMessage& m, const RecordOptions& options, uint8_t* out,
                          size_t capacity) {
  switch (m.protocol) {
    case BusProtocol::kJ1939:
      return WriteRecord(0x20, m.bytes, m.length, 0x07FF, 0, 0, 0, options.compressRepeats, out,
                         capacity);
    case BusProtocol::kJ1708:
    case BusProtocol::kKind4: {
      const bool j1708 = m.protocol == BusProtocol::kJ1708;
      // The spare byte lets the computed checksum follow a full-length message.
      uint8_t message[kMaxBusMessageBytes + 1];
      std::memcpy(message, m.bytes, m.length);
      size_t count = m.length;
      // With the flag off, the checksum is appended here and counted like a message byte.
      if (!options.checksumFlag) message[count++] = Checksum(m.bytes, m.length);
      // J1708 counts one more byte than it carries and writes one zero filler byte after the word;
      // Kind4 does neither.
      return WriteRecord(j1708 ? 0x30 : 0x40, message, count, 0x0FFF, j1708 ? 1 : 0,
                         options.checksumFlag ? kChecksumFlag : 0, j1708 ? 1 : 0,
                         options.compressRepeats, out, capacity);
    }
    case BusProtocol::kCan: {
      // Room for a 4-byte identifier followed by 8 data bytes.
      uint8_t carried[12];
      const int idBytes = m.extended ? 4 : 2;
      for (int i = 0; i < idBytes; ++i) carried[i] = static_cast<uint8_t>(m.id >> (8 * i));
      std::memcpy(carried + idBytes, m.bytes, m.length);
      return WriteRecord(m.extended ? 0x60 : 0x61, carried, idBytes + m.length, 0x0FFF, 0, 0, 0,
                         options.compressRepeats, out, capacity);
    }
  }
  // Reached only for a protocol value outside the cases above.
  return 0;
}

bool ParseTransmit(const uint8_t* body, size_t length, TransmitInfo& info) {
  if (length < 3) return false;
  // Reset so that sequence and wellFormed from an earlier call never carry over.
  info = TransmitInfo{};
  // Count bytes hold only the low 8 bits; the frame gives the length.
  const bool countAgrees = ((length - 3) & 0xFF) == body[1];
  switch (body[0]) {
    case 0x30: {  // 30, count, sequence, priority, message, checksum
      if (length < 4) return false;
      info.sequence = body[2];
      // The priority byte at offset 3 is skipped. The count byte covers sequence, priority,
      // message and checksum, which is length - 3.
      const uint8_t* message = body + 4;
      const size_t messageLength = length - 4;
      const bool checksumOk =
          messageLength >= 1 && Checksum(message, messageLength - 1) == message[messageLength - 1];
      // An empty message leaves checksumOk false and gives a zero-length message instead of
      // failing the parse.
      info.message = BusMessage::J1708(message, messageLength >= 1 ? messageLength - 1 : 0);
      info.wellFormed = countAgrees && checksumOk;
      return true;
    }
    case 0x40: {  // 40, count, 00, message, checksum
      const uint8_t* message = body + 3;
      const size_t messageLength = length - 3;
      const bool checksumOk =
          messageLength >= 1 && Checksum(message, messageLength - 1) == message[messageLength - 1];
      info.message = BusMessage::Kind4(message, messageLength >= 1 ? messageLength - 1 : 0);
      info.wellFormed = countAgrees && checksumOk;
      return true;
    }
    case 0x20: {  // 20, count, k << 5 | code bits, message with trailing repeats dropped
      const size_t kept = length - 3;
      const unsigned repeats = body[2] >> 5;
      BusMessage m;
      m.protocol = BusProtocol::kJ1939;
      // Repeats are restored only when at least one byte was carried. For example, 20 08 40
      // followed by 8 bytes ending in FF gives kept 8, repeats 2, total 10.
      const size_t total = kept + (kept > 0 ? repeats : 0);
      if (total > kMaxBusMessageBytes) return false;
      std::memcpy(m.bytes, body + 3, kept);
      if (kept > 0) std::memset(m.bytes + kept, body[3 + kept - 1], repeats);
      m.length = static_cast<uint16_t>(total);
      info.message = m;
      info.wellFormed = countAgrees && total >= 6 && (kept > 0 || repeats == 0);
      return true;
    }
    case 0x60:
    case 0x61: {  // type, n - 1, 00, identifier LSB first, data
      const bool extended = body[0] == 0x60;
      const size_t idBytes = extended ? 4 : 2;
      const size_t carried = length - 3;
      // A body too short for the identifier is not treated as a transmit; too much data only
      // clears wellFormed.
      if (carried < idBytes) return false;
      uint32_t id = 0;
      for (size_t i = 0; i < idBytes; ++i) id |= static_cast<uint32_t>(body[3 + i]) << (8 * i);
      info.message = BusMessage::Can(extended, id, body + 3 + idBytes, carried - idBytes);
      info.wellFormed = countAgrees && carried - idBytes <= 8;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace zel::sim
