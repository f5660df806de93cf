#pragma once
// The N_PDUs of ISO-TP on classic CAN (8 data bytes), as pure coders: Single Frame, First
// Frame, Consecutive Frame and Flow Control, with or without an address byte in front
// (extended and mixed addressing). Worked bytes (hex), normal addressing:
//   SF "22 F1 90"             -> 03 22 F1 90 00 00 00 00     (padded with 00 to 8 bytes)
//   FF of 20 bytes "62 F1 90 57 44 42"... -> 10 14 62 F1 90 57 44 42
//   CF 1 "31 32 33 34 35 36 37"           -> 21 31 32 33 34 35 36 37
//   FC continue, BS 2, STmin 5 ms         -> 30 02 05 00 00 00 00 00
// With an address byte F1 in front every frame carries one byte less: SF -> F1 03 22 F1 90 ...
// Frames are always sent padded to 8 bytes; received frames may be shorter as long as they
// hold what their PCI announces.

#include <cstdint>

namespace zel::isotp {

inline constexpr uint8_t kPadding = 0x00;
inline constexpr uint8_t kCanDataSize = 8;

struct CanFrame {
  bool extended = false;  // 29-bit identifier
  uint32_t id = 0;
  uint8_t length = 0;
  uint8_t data[kCanDataSize] = {};
};

enum class PduType : uint8_t { kSingle, kFirst, kConsecutive, kFlowControl, kInvalid };

// Flow status of a Flow Control.
inline constexpr uint8_t kContinueToSend = 0;
inline constexpr uint8_t kWait = 1;
inline constexpr uint8_t kOverflow = 2;

struct Pdu {
  PduType type = PduType::kInvalid;
  uint32_t length = 0;      // SF_DL or FF_DL (0 for an FF that announces more than 4095)
  bool escapedLength = false;  // an FF with FF_DL 0: a length beyond 4095 follows
  uint8_t sequence = 0;     // CF
  uint8_t flowStatus = 0;   // FC
  uint8_t blockSize = 0;    // FC
  uint8_t stmin = 0;        // FC, raw code
  const uint8_t* data = nullptr;  // payload bytes of SF, FF, CF
  uint8_t dataLength = 0;         // how many of them the frame carries
};

// Largest SF payload: 7, or 6 with an address byte.
constexpr uint32_t SingleFrameMax(bool addressByte) { return addressByte ? 6 : 7; }
// Payload bytes in an FF (6 / 5) and a CF (7 / 6).
constexpr uint32_t FirstFrameData(bool addressByte) { return addressByte ? 5 : 6; }
constexpr uint32_t ConsecutiveFrameData(bool addressByte) { return addressByte ? 6 : 7; }

// Decodes `frame`; `addressByte` says whether its first byte is an address. kInvalid for a
// frame that is too short for its PCI, an SF_DL of 0 or beyond the frame, an FF whose
// FF_DL would fit a Single Frame, or a reserved PCI type.
Pdu Decode(const CanFrame& frame, bool addressByte);

// Encoders: fill `frame` (identifier set by the caller) with the PDU, padded to 8 bytes.
void EncodeSingle(CanFrame& frame, int address, const uint8_t* data, uint32_t length);
void EncodeFirst(CanFrame& frame, int address, uint32_t totalLength, const uint8_t* data);
void EncodeConsecutive(CanFrame& frame, int address, uint8_t sequence, const uint8_t* data,
                       uint32_t length);
void EncodeFlowControl(CanFrame& frame, int address, uint8_t flowStatus, uint8_t blockSize,
                       uint8_t stmin);
// `address` above: the address byte (0..255), or kNoAddress.
inline constexpr int kNoAddress = -1;

// STmin code to microseconds: 00-7F milliseconds, F1-F9 100-900 us; a reserved code counts
// as 7F (127 ms), as the receiver of a reserved value is told to do.
uint32_t StminMicroseconds(uint8_t code);

}  // namespace zel::isotp
