#pragma once
// The protocol of a client, as stored in its ClientSlot, and the link kinds that the adapter
// controller hands to the frame layer and the message catalogue.

#include <cstdint>

namespace zel {

// Values 0..5 are client protocols (0: none). 7 and 8 are link kinds only: CAN with 29-bit
// or 11-bit identifiers; received CAN records of either form arrive as link kind 5. 6 is
// never valid.
enum class ProtocolKind : int32_t {
  None = 0,
  Sip = 1,    // "SIP": talks to the adapter itself (status, versions, firmware download)
  J1708 = 2,  // "J1708"
  J1939 = 3,  // "J1939"
  Kind4 = 4,  // a fourth link with two-byte filters; no protocol name selects it
  Can = 5,    // "CAN"
  CanExtended = 7,
  CanStandard = 8,
};

// The kinds as the plain integers stored in a ClientSlot and handed to the frame layer.
namespace kind {
constexpr int32_t kSip = static_cast<int32_t>(ProtocolKind::Sip);
constexpr int32_t kJ1708 = static_cast<int32_t>(ProtocolKind::J1708);
constexpr int32_t kJ1939 = static_cast<int32_t>(ProtocolKind::J1939);
constexpr int32_t kKind4 = static_cast<int32_t>(ProtocolKind::Kind4);
constexpr int32_t kCan = static_cast<int32_t>(ProtocolKind::Can);
constexpr int32_t kCanExtended = static_cast<int32_t>(ProtocolKind::CanExtended);
constexpr int32_t kCanStandard = static_cast<int32_t>(ProtocolKind::CanStandard);
}  // namespace kind

// True when the stored kind is `k`.
constexpr bool IsKind(int32_t kind, ProtocolKind k) { return kind == static_cast<int32_t>(k); }
// True for the kinds a client can connect with (1..5).
constexpr bool IsClientProtocol(int32_t kind) { return kind >= 1 && kind <= 5; }
// True for the link kinds (1..5, 7, 8).
constexpr bool IsLinkKind(int32_t kind) { return IsClientProtocol(kind) || kind == 7 || kind == 8; }

}  // namespace zel
