/*
 * Packs a HardwareStatus into the 16-byte wire form and unpacks it again. Each link becomes a flag
 * byte followed by its client count. Only the CAN-based links (J1939, CAN) carry bits 2, 5 and 6.
 * Bytes 8-9 and 12-15 are zeroed by the memset on encode and ignored on decode.
 */
#include "ipc/hardware_status.h"

#include <cstring>

namespace zel {
namespace {

constexpr uint8_t Bit(bool on, int n) { return static_cast<uint8_t>(on ? 1u << n : 0u); }

// J1939 active with traffic and bus off gives 0x01|0x02|0x04 = 0x07. For J1708 a set busOff is
// dropped, because only bits 0 and 1 are written.
uint8_t LinkByte(const HardwareStatus::Link& link, bool canBased) {
  uint8_t b = static_cast<uint8_t>(Bit(link.active, 0) | Bit(link.traffic, 1));
  if (canBased) {
    b = static_cast<uint8_t>(b | Bit(link.busOff, 2) | Bit(link.errorActive, 5) |
                             Bit(link.errorPassive, 6));
  }
  return b;
}

HardwareStatus::Link LinkOf(uint8_t b, uint8_t clients, bool canBased) {
  HardwareStatus::Link link;
  link.active = (b & 0x01) != 0;
  link.traffic = (b & 0x02) != 0;
  // For J1708 and the fourth kind, bits 2, 5 and 6 are ignored and the CAN fields keep their false
  // defaults.
  if (canBased) {
    link.busOff = (b & 0x04) != 0;
    link.errorActive = (b & 0x20) != 0;
    link.errorPassive = (b & 0x40) != 0;
  }
  link.clients = clients;
  return link;
}

}  // namespace

void EncodeHardwareStatus(const HardwareStatus& status, uint8_t out[kHardwareStatusSize]) {
  std::memset(out, 0, kHardwareStatusSize);
  // Present and external give 0x01|0x04 = 0x05. Bit 1 is never set.
  out[0] = static_cast<uint8_t>(Bit(status.present, 0) | Bit(status.externalDevice, 2));
  out[1] = status.clients;
  out[2] = LinkByte(status.j1939, true);
  out[3] = status.j1939.clients;
  out[4] = LinkByte(status.j1708, false);
  out[5] = status.j1708.clients;
  out[6] = LinkByte(status.can, true);
  out[7] = status.can.clients;
  out[10] = LinkByte(status.kind4, false);
  out[11] = status.kind4.clients;
}

HardwareStatus DecodeHardwareStatus(const uint8_t in[kHardwareStatusSize]) {
  HardwareStatus status;
  status.present = (in[0] & 0x01) != 0;
  status.externalDevice = (in[0] & 0x04) != 0;
  status.clients = in[1];
  status.j1939 = LinkOf(in[2], in[3], true);
  status.j1708 = LinkOf(in[4], in[5], false);
  status.can = LinkOf(in[6], in[7], true);
  status.kind4 = LinkOf(in[10], in[11], false);
  return status;
}

}  // namespace zel
