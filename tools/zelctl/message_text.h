#pragma once
// Text forms of vehicle messages for zelctl, as can-utils writes and reads CAN frames:
//   candump log line  (12.345000) J1939 18FEF100#FF0000CCFF0000F0
//   cansend argument  18FEF100#FF0000CCFF0000F0   (8 hex digits: 29-bit, 3: 11-bit)
// and the RP1210A message layouts they map to (after the 4-byte time stamp on receive):
//   J1939  PGN (3 bytes, least significant first), priority, source, destination, data
//          18FEF100#FF.. <-> F1 FE 00 | 06 | 00 | FF | FF ..  (PDU2: destination FF)
//          18EA0003#00EE00 <-> 00 EA 00 | 06 | 03 | 00 | 00 EE 00  (PDU1: PS is the destination)
//   CAN    type (0: 11-bit, 1: 29-bit), identifier most significant byte first, data
//          123#DEAD <-> 00 | 01 23 | DE AD
//   J1708  MID, data (no checksum)          80#0102 <-> 80 | 01 02
//          sent with a priority byte (1..8) before the MID

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zel::ctl {

enum class Protocol { kJ1708, kJ1939, kCan, kSip };

// "J1708", "J1939", "CAN" or "SIP" in any case; false for anything else.
bool ParseProtocol(const std::string& text, Protocol& protocol);
const char* ProtocolName(Protocol protocol);

// The RP1210A message to send for a cansend-style "ID#DATA" (J1939, CAN) or, for J1708, the
// hex bytes of the message with the MID first ("800102", "80 01 02" or "80#0102"), which is
// sent behind the priority byte `j1708Priority`. False with a reason in
// `error` for text that does not parse or data of the wrong length (CAN at most 8 bytes;
// J1939 at most 1785).
bool ParseMessage(Protocol protocol, const std::string& text, std::vector<uint8_t>& message,
                  std::string& error, uint8_t j1708Priority = 8);

// The 29-bit identifier of a J1939 message (at least 6 bytes).
uint32_t J1939Identifier(const uint8_t* message);

// One candump log line for a received message of `length` bytes (time stamp first). Empty
// for a message too short for its protocol.
std::string FormatCandump(Protocol protocol, const uint8_t* received, size_t length);
// The J1939 view: "(0.123000) J1939 PGN 0FEF1 P6 SA 00 DA FF [8] FF 00 00 CC FF 00 00 F0".
std::string FormatJ1939View(const uint8_t* received, size_t length);

}  // namespace zel::ctl
