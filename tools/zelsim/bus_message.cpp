/*
 * Builds BusMessage values with their lengths clipped to the buffer, and converts between 29-bit
 * CAN identifiers and J1939 header bytes. Plain copies raw bytes; Can also masks the identifier;
 * J1939 writes the 6-byte header in front of the data.
 */
#include "zelsim/bus_message.h"

#include <algorithm>
#include <cstring>

namespace zel::sim {

namespace {
BusMessage Plain(BusProtocol protocol, const uint8_t* data, size_t length) {
  BusMessage m;
  m.protocol = protocol;
  m.length = static_cast<uint16_t>(std::min(length, kMaxBusMessageBytes));
  // The copy is skipped for an empty message, so a null data pointer with length 0 never reaches
  // memcpy.
  if (m.length > 0) std::memcpy(m.bytes, data, m.length);
  return m;
}
}  // namespace

BusMessage BusMessage::Can(bool extended, uint32_t id, const uint8_t* data, size_t length) {
  BusMessage m = Plain(BusProtocol::kCan, data, std::min<size_t>(length, 8));
  m.extended = extended;
  // Bits above 29 (extended) or 11 (standard) are dropped.
  m.id = extended ? (id & 0x1FFFFFFF) : (id & 0x7FF);
  return m;
}

BusMessage BusMessage::J1939(uint32_t pgn, uint8_t priority, uint8_t source, uint8_t destination,
                             const uint8_t* data, size_t length) {
  BusMessage m;
  m.protocol = BusProtocol::kJ1939;
  // Data is clipped to 1794 bytes so that the header and data fit the buffer.
  length = std::min(length, kMaxBusMessageBytes - 6);
  m.bytes[0] = static_cast<uint8_t>(pgn);
  m.bytes[1] = static_cast<uint8_t>(pgn >> 8);
  m.bytes[2] = static_cast<uint8_t>(pgn >> 16);
  m.bytes[3] = priority;
  m.bytes[4] = source;
  m.bytes[5] = destination;
  if (length > 0) std::memcpy(m.bytes + 6, data, length);
  m.length = static_cast<uint16_t>(6 + length);
  return m;
}

BusMessage BusMessage::J1708(const uint8_t* message, size_t length) {
  return Plain(BusProtocol::kJ1708, message, length);
}

BusMessage BusMessage::Kind4(const uint8_t* message, size_t length) {
  return Plain(BusProtocol::kKind4, message, length);
}

bool CanToJ1939(const BusMessage& can, BusMessage& j1939) {
  if (can.protocol != BusProtocol::kCan || !can.extended) return false;
  // Example: id 0CF00400 gives priority 3, page 0, PF F0, PS 04 and source 00. Because PF is at
  // least 240 this is PDU2, so the PGN is 00F004 and the destination is FF.
  const uint8_t priority = (can.id >> 26) & 0x07;
  const uint8_t page = (can.id >> 24) & 0x03;  // extended data page and data page
  const uint8_t pf = (can.id >> 16) & 0xFF;
  const uint8_t ps = (can.id >> 8) & 0xFF;
  const uint8_t source = can.id & 0xFF;
  // PDU1 (PF below 240): PS is the destination and not part of the PGN.
  const bool pdu1 = pf < 240;
  const uint32_t pgn =
      (static_cast<uint32_t>(page) << 16) | (static_cast<uint32_t>(pf) << 8) | (pdu1 ? 0 : ps);
  j1939 = BusMessage::J1939(pgn, priority, source, pdu1 ? ps : 0xFF, can.bytes, can.length);
  return true;
}

bool J1939ToCan(const BusMessage& j1939, BusMessage& can) {
  // Lengths 6 to 14 mean 0 to 8 data bytes, which is all one CAN frame carries.
  if (j1939.protocol != BusProtocol::kJ1939 || j1939.length < 6 || j1939.length > 14) {
    return false;
  }
  const uint8_t* b = j1939.bytes;
  const uint8_t pf = b[1];
  // For PDU1, PS comes from the destination byte; for PDU2, it comes from the PGN's low byte.
  const uint8_t ps = pf < 240 ? b[5] : b[0];
  const uint32_t id = (static_cast<uint32_t>(b[3] & 0x07) << 26) |
                      (static_cast<uint32_t>(b[2] & 0x03) << 24) |
                      (static_cast<uint32_t>(pf) << 16) | (static_cast<uint32_t>(ps) << 8) | b[4];
  can = BusMessage::Can(true, id, b + 6, j1939.length - 6u);
  return true;
}

bool operator==(const BusMessage& a, const BusMessage& b) {
  if (a.protocol != b.protocol || a.length != b.length) return false;
  // Identifier and form are compared only for CAN, because other protocols carry no identifier.
  if (a.protocol == BusProtocol::kCan && (a.extended != b.extended || a.id != b.id)) return false;
  // Only the first `length` bytes are compared; bytes past the end are ignored.
  return std::memcmp(a.bytes, b.bytes, a.length) == 0;
}

}  // namespace zel::sim
