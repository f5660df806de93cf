#pragma once
// The 16-byte hardware status that a client asks for (RP1210_GetHardwareStatus) and that the
// block keeps as last put together: field by field, with its codec.
//
//   byte 0   bit 0 adapter present, bit 2 external device     byte 1   clients in all
//   byte 2   J1939: bit 0 link active, 1 traffic seen,        byte 3   J1939 clients
//            2 CAN bus off, 5 error active, 6 error passive
//   byte 4   J1708: bit 0 link active, 1 traffic seen          byte 5   J1708 clients
//   byte 6   CAN: as byte 2                                    byte 7   CAN clients
//   bytes 8-9 J1850: never present
//   byte 10  fourth kind: bit 0 link active, 1 traffic seen   byte 11  its clients
//   bytes 12-15 zero
//   present, external, 3 clients, J1939 active with traffic and 2 clients, CAN active and
//   bus off with 1 client -> 05 03 03 02 00 00 05 01 00 00 00 00 00 00 00 00

#include <cstddef>
#include <cstdint>

namespace zel {

inline constexpr size_t kHardwareStatusSize = 16;

struct HardwareStatus {
  struct Link {
    bool active = false;
    bool traffic = false;
    // CAN-based links only (J1939, CAN).
    bool busOff = false;
    bool errorActive = false;
    bool errorPassive = false;
    uint8_t clients = 0;
  };
  bool present = false;
  bool externalDevice = false;
  uint8_t clients = 0;
  Link j1939;
  Link j1708;
  Link can;
  Link kind4;
};

void EncodeHardwareStatus(const HardwareStatus& status, uint8_t out[kHardwareStatusSize]);
HardwareStatus DecodeHardwareStatus(const uint8_t in[kHardwareStatusSize]);

}  // namespace zel
