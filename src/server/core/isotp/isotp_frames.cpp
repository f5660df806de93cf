/*
 * Turns ISO-TP PCI bytes into Pdu views and back, for 8-byte classic CAN frames. Decode reads a
 * received frame in place, so a Pdu's data pointer aims into that frame and is only good while the
 * frame lives. Each encoder starts from Begin, which pads the frame and places the optional
 * address byte, then writes the PCI and payload behind it.
 */
#include "server/core/isotp/isotp_frames.h"

#include <cstring>

namespace zel::isotp {
namespace {

constexpr uint8_t kPciSingle = 0x0;
constexpr uint8_t kPciFirst = 0x1;
constexpr uint8_t kPciConsecutive = 0x2;
constexpr uint8_t kPciFlowControl = 0x3;
constexpr uint8_t kStminMaxMs = 0x7F;
constexpr uint8_t kStminFirstUs = 0xF1;
constexpr uint8_t kStminLastUs = 0xF9;

// Starts a frame: padding everywhere, the address byte in front; answers the PCI offset.
uint8_t Begin(CanFrame& frame, int address) {
  std::memset(frame.data, kPadding, sizeof frame.data);
  frame.length = kCanDataSize;
  if (address == kNoAddress) return 0;
  frame.data[0] = static_cast<uint8_t>(address);
  return 1;
}

}  // namespace

Pdu Decode(const CanFrame& frame, bool addressByte) {
  Pdu pdu;
  const uint8_t at = addressByte ? 1 : 0;
  // A frame with no byte past the address byte, or claiming more than 8, stays kInvalid; past this
  // check available is at least 1, so available - 1 cannot wrap.
  if (frame.length <= at || frame.length > kCanDataSize) return pdu;
  const uint8_t* p = frame.data + at;
  const uint8_t available = static_cast<uint8_t>(frame.length - at);  // PCI included
  switch (p[0] >> 4) {
    case kPciSingle: {
      const uint8_t length = p[0] & 0x0F;
      // Example: 03 22 F1 90 00 00 00 00 without an address byte gives available 8 and length 3,
      // which passes both limits of 7, so three payload bytes start right after the PCI.
      if (length == 0 || length > SingleFrameMax(addressByte) || length > available - 1) break;
      pdu.type = PduType::kSingle;
      pdu.length = length;
      pdu.data = p + 1;
      pdu.dataLength = length;
      break;
    }
    case kPciFirst: {
      if (available < 2) break;
      // FF_DL takes 12 bits, the low nibble of p[0] and all of p[1]: 10 14 gives 0x014 = 20.
      const uint32_t length = static_cast<uint32_t>((p[0] & 0x0F) << 8 | p[1]);
      if (length == 0) {
        // ISO 15765-2:2016: a 32-bit length follows (messages beyond 4095 bytes).
        pdu.type = PduType::kFirst;
        pdu.escapedLength = true;
        break;
      }
      // An FF must fill its frame, and announce more than a Single Frame holds.
      if (frame.length != kCanDataSize || length <= SingleFrameMax(addressByte)) break;
      pdu.type = PduType::kFirst;
      pdu.length = length;
      pdu.data = p + 2;
      pdu.dataLength = static_cast<uint8_t>(available - 2);
      break;
    }
    case kPciConsecutive:
      pdu.type = PduType::kConsecutive;
      pdu.sequence = p[0] & 0x0F;
      pdu.data = p + 1;
      // Everything behind the PCI counts as payload, padding included; how much of it is real is
      // left to the caller.
      pdu.dataLength = static_cast<uint8_t>(available - 1);
      break;
    case kPciFlowControl:
      if (available < 3) break;
      pdu.type = PduType::kFlowControl;
      pdu.flowStatus = p[0] & 0x0F;
      pdu.blockSize = p[1];
      pdu.stmin = p[2];
      break;
    default:
      break;
  }
  return pdu;
}

void EncodeSingle(CanFrame& frame, int address, const uint8_t* data, uint32_t length) {
  const uint8_t at = Begin(frame, address);
  // Precondition: length at most SingleFrameMax for the address mode, as nothing here bounds the
  // copy.
  frame.data[at] = static_cast<uint8_t>(kPciSingle << 4 | (length & 0x0F));
  if (length != 0) std::memcpy(frame.data + at + 1, data, length);
}

void EncodeFirst(CanFrame& frame, int address, uint32_t totalLength, const uint8_t* data) {
  const uint8_t at = Begin(frame, address);
  frame.data[at] = static_cast<uint8_t>(kPciFirst << 4 | ((totalLength >> 8) & 0x0F));
  frame.data[at + 1] = static_cast<uint8_t>(totalLength & 0xFF);
  // Always copies the full FF payload of 6 or 5 bytes, so data must hold at least that many.
  std::memcpy(frame.data + at + 2, data, FirstFrameData(address != kNoAddress));
}

void EncodeConsecutive(CanFrame& frame, int address, uint8_t sequence, const uint8_t* data,
                       uint32_t length) {
  const uint8_t at = Begin(frame, address);
  // Only the low 4 bits of sequence are written, so 16 encodes as 0.
  frame.data[at] = static_cast<uint8_t>(kPciConsecutive << 4 | (sequence & 0x0F));
  if (length != 0) std::memcpy(frame.data + at + 1, data, length);
}

void EncodeFlowControl(CanFrame& frame, int address, uint8_t flowStatus, uint8_t blockSize,
                       uint8_t stmin) {
  const uint8_t at = Begin(frame, address);
  frame.data[at] = static_cast<uint8_t>(kPciFlowControl << 4 | (flowStatus & 0x0F));
  frame.data[at + 1] = blockSize;
  frame.data[at + 2] = stmin;
}

uint32_t StminMicroseconds(uint8_t code) {
  // Examples: 0x05 gives 5000 us, 0xF3 gives 300 us, and 0x80 or 0xF0 gives 127000 us.
  if (code <= kStminMaxMs) return code * 1000u;
  if (code >= kStminFirstUs && code <= kStminLastUs) return (code - 0xF0u) * 100u;
  return kStminMaxMs * 1000u;
}

}  // namespace zel::isotp
