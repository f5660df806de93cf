/*
 * Refuses a J1939 send whose source byte another client slot holds as a claimed, unlost address,
 * unless the sending slot holds that address too.
 */
#include "api/runtime/j1939_address_check.h"

#include "common/protocol_kind.h"

namespace zel {
namespace {

constexpr uint16_t kSourceByte = 4;

bool Holds(const ClientSlot& slot, uint8_t address) {
  return slot.clientIndex != kFreeClientIndex && slot.protocolKind == kind::kJ1939 &&
         slot.addressClaimed == 1 && slot.addressLost == 0 && slot.j1939Address == address;
}

}  // namespace

bool J1939SourceHeldByAnother(const ConnectionBlock& block, uint8_t self, const uint8_t* message,
                              uint16_t length) {
  // A message too short to reach byte 4, or an out-of-range slot, is never refused.
  if (message == nullptr || length <= kSourceByte || self >= kMaxClients) return false;
  const uint8_t source = message[kSourceByte];
  if (Holds(block.slots[self], source)) return false;
  for (int j = 0; j < kMaxClients; ++j) {
    if (j != self && Holds(block.slots[j], source)) return true;
  }
  return false;
}

}  // namespace zel
