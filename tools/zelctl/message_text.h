#pragma once
// Text forms of vehicle messages for zelctl, as can-utils writes and reads CAN frames:
//   candump log line  (1718000000.345000) J1939 18FEF100#FF0000CCFF0000F0
//   cansend argument  18FEF100#FF0000CCFF0000F0   (8 hex digits: 29-bit, 3: 11-bit)
// A candump line is always a real CAN frame (at most 8 data bytes). A J1939 message longer
// than that (reassembled by the adapter from its transport-protocol frames) and a J1708
// message are not frames: they are written in the views below, which log2asc skips (their
// device names are not CAN interfaces of its command line; comment lines start with '#').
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
// sent behind the priority byte `j1708Priority`. As cansend: an identifier of 3 hex digits is
// 11-bit, of 8 digits 29-bit, anything else is refused; J1939 takes 8 digits only. False with
// a reason in `error` for text that does not parse or data of the wrong length (CAN at most
// 8 bytes; J1939 at most 1785). cansend's remote (ID#R) and CAN FD (ID##...) forms are refused
// as frames the adapter does not carry, and blanks in ID#DATA as cansend refuses them.
bool ParseMessage(Protocol protocol, const std::string& text, std::vector<uint8_t>& message,
                  std::string& error, uint8_t j1708Priority = 8);

// A J1939 message named by its fields instead of an identifier.
struct J1939Fields {
  uint32_t pgn = 0;           // up to 3FFFF; a PDU1 PGN (PF below F0) ends in 00
  uint8_t priority = 6;       // 0..7
  uint8_t source = 0;
  int destination = -1;      // PDU1: required; PDU2: none (or FF)
};
// The RP1210A message for `fields` and the hex `data` ("0102..", blanks or '.' allowed, a
// leading '#' too). False with a reason in `error`.
bool BuildJ1939Message(const J1939Fields& fields, const std::string& data,
                       std::vector<uint8_t>& message, std::string& error);

// The 29-bit identifier of a J1939 message (at least 6 bytes).
uint32_t J1939Identifier(const uint8_t* message);

// Turns the adapter's time stamps (milliseconds since the client connected, wrapping at
// 2^32) into the "(seconds.micros)" of a log line: seconds since the epoch by default (the
// connect's wall-clock time plus the stamp), or since the connect.
class StampClock {
 public:
  // `connectEpochUs`: wall-clock time at the return of the connect, microseconds since the
  // epoch; 0 gives times since the connect.
  explicit StampClock(uint64_t connectEpochUs = 0) : baseUs_(connectEpochUs) {}
  // The wall-clock time at which the next message was read. The stamps count from a moment
  // inside the connect; the first message read bounds it better than the connect's return
  // (it cannot have been stamped after it was read); the base is then kept, so that times
  // keep their order.
  void MessageRead(uint64_t readEpochUs) { readEpochUs_ = readEpochUs; }
  // "(1718000000.123000)" for the 4-byte stamp at `stamp` (most significant byte first).
  std::string Format(const uint8_t* stamp);

 private:
  uint64_t baseUs_;
  bool calibrated_ = false;
  uint64_t readEpochUs_ = 0;
  uint32_t last_ = 0;
  uint64_t wraps_ = 0;
};

// A received message (`length` bytes, time stamp first) as a line. `frame` is true when it
// is a candump log line of a real CAN frame; otherwise the line is the view of its protocol
// (J1708; J1939 longer than 8 data bytes, with a leading "# "). Empty for a message too
// short for its protocol.
struct MessageLine {
  std::string text;
  bool frame = false;
};
MessageLine FormatCandump(Protocol protocol, const uint8_t* received, size_t length,
                          StampClock& clock);
// The J1939 view: "(0.123000) J1939 PGN 0FEF1 P6 SA 00 DA FF [8] FF 00 00 CC FF 00 00 F0".
std::string FormatJ1939View(const uint8_t* received, size_t length, StampClock& clock);
// The J1708 view: "(0.123000) J1708 MID 80 [2] 54 01" (the data after the MID).
std::string FormatJ1708View(const uint8_t* received, size_t length, StampClock& clock);

}  // namespace zel::ctl
