#pragma once
// Protocol strings of RP1210_ClientConnect. A bare name ("J1939") is looked up in the INI file
// as it stands. Clients of the later API revisions add parameters after a colon:
//
//   NAME:key=value[,key=value]      NAME one of J1708, J1939, CAN, ISO15765; keys as shown:
//   Baud=Auto | Baud=<rate>         a rate up to 1000 counts in kbit/s, above in bit/s
//                                   ("CAN:Baud=500" and "CAN:Baud=500000" are the same)
//   Channel=<n>                     the adapter has one channel: 1
//
// Examples: "J1939:Baud=Auto", "J1939:Baud=500,Channel=1", "J1708:Baud=9600",
// "CAN:Baud=500000,Channel=1", "ISO15765:Baud=500,Channel=1" (its rate is a CAN rate). Each key at most once; no blanks; no empty item.

#include <cstdint>

namespace zel {

struct ProtocolRequest {
  char name[12] = {};      // "J1708", "J1939", "CAN" or "ISO15765"
  bool rateGiven = false;  // Baud=<rate>; Baud=Auto and no Baud leave it false
  uint32_t bitsPerSecond = 0;
  uint32_t channel = 1;
};

// True when `text` has the parameterised form and is well formed; `request` then holds its
// parts. False for a bare name and for anything malformed (an unknown name or key, a repeated
// key, a value that is not a number or Auto): the connect then looks the whole text up in the
// INI file as RP1210A does, which refuses it with 136.
bool ParseProtocolString(const char* text, ProtocolRequest& request);

// What a well-formed request asks of a protocol kind: 0; 134 for a channel other than 1; 456,
// 457 or 454 for a J1708, J1939 or CAN rate the adapter cannot run. For a CAN rate it can run,
// `canBitTiming` gets its bit-timing bytes and `timingSet` is true.
int16_t CheckProtocolRequest(int32_t protocolKind, const ProtocolRequest& request,
                             uint8_t canBitTiming[2], bool& timingSet);

}  // namespace zel
