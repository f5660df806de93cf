#pragma once
// The protocol kind of a client, as stored in its ClientSlot (int32), and the link kinds that
// the adapter controller hands to the frame layer and the message catalogue. These constants
// are the only names of those numbers.

#include <cstdint>

namespace zel::kind {

// Values 1..5 are client protocols (0: none). 7 and 8 are link kinds only: CAN with 29-bit
// or 11-bit identifiers; received CAN records of either form arrive as link kind 5. 6 is
// never valid.
inline constexpr int32_t kNone = 0;
inline constexpr int32_t kSip =
    1;  // "SIP": the adapter itself (status, versions, firmware download)
inline constexpr int32_t kJ1708 = 2;  // "J1708"
inline constexpr int32_t kJ1939 = 3;  // "J1939"
inline constexpr int32_t kKind4 =
    4;  // a fourth link with two-byte filters; no protocol name selects it
inline constexpr int32_t kCan = 5;  // "CAN"
inline constexpr int32_t kCanExtended = 7;
inline constexpr int32_t kCanStandard = 8;

// True for the kinds a client can connect with (1..5).
constexpr bool IsClientProtocol(int32_t k) { return k >= kSip && k <= kCan; }
// True for the link kinds (1..5, 7, 8).
constexpr bool IsLinkKind(int32_t k) {
  return IsClientProtocol(k) || k == kCanExtended || k == kCanStandard;
}

}  // namespace zel::kind
