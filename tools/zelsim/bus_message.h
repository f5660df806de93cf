#pragma once
// Messages on the simulator's virtual bus, in the forms the clients see them, and the
// conversions between CAN frames and J1939 messages.
//   CAN 0CF00400 # F1 9F 7D 00 00 00 F6 7D  (29-bit)
//     <-> J1939 04 F0 00 | 03 | 00 | FF | F1 9F 7D 00 00 00 F6 7D
//         (PGN 00F004 least significant byte first, priority 3, source 00, destination
//          FF for a PDU2 PGN, then the data)

#include <cstddef>
#include <cstdint>

namespace zel::sim {

enum class BusProtocol : uint8_t { kJ1708 = 2, kJ1939 = 3, kKind4 = 4, kCan = 5 };

// J1939 messages reach 1785 data bytes behind their 6 header bytes.
inline constexpr size_t kMaxBusMessageBytes = 1800;

struct BusMessage {
  BusProtocol protocol = BusProtocol::kJ1939;
  // CAN only: identifier form and value; `bytes` then hold the data (up to 8).
  bool extended = true;
  uint32_t id = 0;
  // J1708, Kind4: the message, MID first, without checksum.
  // J1939: PGN (3 bytes, least significant first), priority, source, destination, data.
  uint16_t length = 0;
  uint8_t bytes[kMaxBusMessageBytes] = {};

  static BusMessage Can(bool extended, uint32_t id, const uint8_t* data, size_t length);
  static BusMessage J1939(uint32_t pgn, uint8_t priority, uint8_t source, uint8_t destination,
                          const uint8_t* data, size_t length);
  static BusMessage J1708(const uint8_t* message, size_t length);
  static BusMessage Kind4(const uint8_t* message, size_t length);
};

// A 29-bit CAN frame as a J1939 message (always possible for an extended frame).
bool CanToJ1939(const BusMessage& can, BusMessage& j1939);
// A J1939 message of at most 8 data bytes as a 29-bit CAN frame.
bool J1939ToCan(const BusMessage& j1939, BusMessage& can);

bool operator==(const BusMessage& a, const BusMessage& b);

}  // namespace zel::sim
