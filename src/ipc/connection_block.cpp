/*
 * Operations on the shared ConnectionBlock: its initialisation, the lock-free attach count and
 * claim words, each process's share of attaches, the protocol counters, slot clearing,
 * notification ids and the port name. The token overloads record each attach in attachTable beside
 * the count, so RemoveDeadAttaches can take off the share of a process that died.
 * CheckAndCountProtocol counts a connecting client, and on release ReleaseProtocol uncounts it
 * before ClearSlot frees its slot.
 */
#include "ipc/connection_block.h"

#include <cstring>

#include "common/protocol_kind.h"
#include "common/result_codes.h"

namespace zel {

void InitialiseBlock(ConnectionBlock& block) {
  std::memset(&block, 0, sizeof block);
  // Zeroing alone would leave each clientIndex at 0, which SlotInUse reads as in use; the free
  // mark is set after the memset.
  for (ClientSlot& slot : block.slots) slot.clientIndex = kFreeClientIndex;
  block.nextNotifyId = 1;
  block.reserved4 = 0;
}

uint8_t AddAttach(ConnectionBlock& block) {
  std::atomic_ref<uint8_t> count(block.attachCount);
  // fetch_add answers the old value, so adding 1 gives the new count.
  return static_cast<uint8_t>(count.fetch_add(1) + 1);
}

uint8_t RemoveAttach(ConnectionBlock& block) {
  std::atomic_ref<uint8_t> count(block.attachCount);
  // compare_exchange_weak reloads `value` on failure; the loop ends at 0 or on success, and
  // `value` then holds the count before the decrement (3 stores 2 and answers 2; 0 answers 0
  // unchanged).
  uint8_t value = count.load();
  // Stop at 0: a stray detach must not wrap the count round to 255 and keep the server up.
  while (value != 0 && !count.compare_exchange_weak(value, static_cast<uint8_t>(value - 1))) {
  }
  return value == 0 ? 0 : static_cast<uint8_t>(value - 1);
}

namespace {
// A token of 0 finds the first free entry.
AttachEntry* FindAttachEntry(ConnectionBlock& block, uint32_t token) {
  for (AttachEntry& entry : block.attachTable) {
    if (entry.token == token) return &entry;
  }
  return nullptr;
}
}  // namespace

uint8_t AddAttach(ConnectionBlock& block, uint32_t token) {
  if (token != 0) {
    AttachEntry* entry = FindAttachEntry(block, token);
    // With no entry for this token the first free one is taken; when the table is full only the
    // count rises.
    if (entry == nullptr) entry = FindAttachEntry(block, 0);
    if (entry != nullptr) {
      entry->token = token;
      entry->count += 1;
    }
  }
  return AddAttach(block);
}

uint8_t RemoveAttach(ConnectionBlock& block, uint32_t token) {
  if (token == 0) return RemoveAttach(block);
  AttachEntry* entry = FindAttachEntry(block, token);
  // No share left: the count is answered unchanged.
  if (entry == nullptr || entry->count == 0) {
    return std::atomic_ref<uint8_t>(block.attachCount).load();
  }
  // The process's last attach frees its entry for another token.
  if (--entry->count == 0) entry->token = 0;
  return RemoveAttach(block);
}

uint32_t RemoveDeadAttaches(ConnectionBlock& block, bool (*alive)(uint32_t token)) {
  uint32_t removed = 0;
  for (AttachEntry& entry : block.attachTable) {
    if (entry.token == 0 || alive(entry.token)) continue;
    // Each recorded attach is taken off one at a time through the lock-free overload, and
    // `removed` counts every one.
    for (; entry.count > 0; --entry.count) {
      RemoveAttach(block);
      ++removed;
    }
    entry.token = 0;
  }
  return removed;
}

uint8_t ClaimClientIndex(ConnectionBlock& block) {
  for (int i = 0; i < kMaxClients; ++i) {
    uint32_t expected = 0;
    // The strong form is used because a spurious failure of a weak one would skip a free index;
    // only the process that sees 0 gets the index.
    if (std::atomic_ref<uint32_t>(block.slotClaimed[i]).compare_exchange_strong(expected, 1)) {
      return static_cast<uint8_t>(i);
    }
  }
  return kFreeClientIndex;
}

void ReleaseClientIndex(ConnectionBlock& block, uint8_t index) {
  if (index >= kMaxClients) return;
  std::atomic_ref<uint32_t>(block.slotClaimed[index]).exchange(0);
}

uint16_t CheckAndCountProtocol(ConnectionBlock& block, ClientSlot& slot, int32_t kind,
                               uint8_t flag) {
  switch (kind) {
    case kind::kSip:
      if (block.j1708Clients || block.j1939Clients || block.canClients || block.kind4Clients ||
          block.sipClients) {
        return ERR_PROTOCOL_INCOMPATIBLE;
      }
      block.sipClients += 1;
      return kOk;
    case kind::kJ1708:
      if (block.kind4Clients || block.sipClients) return ERR_PROTOCOL_INCOMPATIBLE;
      if (flag != 0) {
        if (block.j1708Clients) return ERR_CONNECT_NOT_ALLOWED;
        // Raw mode can be set only by the first J1708 client, since a raw client is refused while
        // any J1708 client is connected.
        block.j1708Mode = 1;
      }
      block.j1708Clients += 1;
      return kOk;
    case kind::kJ1939:
      if (block.canClients || block.sipClients) return ERR_PROTOCOL_INCOMPATIBLE;
      // The flag is normalised to 0/1 before comparing: after a first client with flag 1, a second
      // with flag 0 gets 232.
      if (block.j1939Clients && (flag != 0 ? 1 : 0) != block.j1939Packetizing) {
        return ERR_PACKETIZING_MISMATCH;
      }
      block.j1939Clients += 1;
      // A newly counted J1939 client starts with no address claimed or lost.
      slot.addressClaimed = 0;
      slot.addressLost = 0;
      if (flag != 0) block.j1939Packetizing = 1;
      return kOk;
    case kind::kKind4:
      if (block.j1708Clients || block.sipClients) return ERR_PROTOCOL_INCOMPATIBLE;
      block.kind4Clients += 1;
      return kOk;
    case kind::kCan:
      if (block.j1939Clients || block.sipClients) return ERR_PROTOCOL_INCOMPATIBLE;
      block.canClients += 1;
      return kOk;
    default:
      return ERR_INVALID_PROTOCOL;
  }
}

namespace {
void Lower(uint8_t& counter) {
  if (counter > 0) counter -= 1;
}
}  // namespace

void ClearSlot(ClientSlot& slot) {
  // The free mark is stored first so other processes stop treating the slot as in use before its
  // fields are cleared.
  std::atomic_ref<uint8_t>(slot.clientIndex).store(kFreeClientIndex);
  slot.protocolKind = 0;
  slot.linkClient = 0;
  slot.transmitWaiter = 0;
  slot.receiveWaiter = 0;
  slot.receiveEnabled = 0;
  slot.passAll = 0;
  // discardAll is 1, so the filters of a freed slot stay closed.
  slot.discardAll = 1;
  slot.filterCount = 0;
  std::memset(slot.filterTable, 0, sizeof slot.filterTable);
  std::atomic_ref<uint32_t>(slot.ownerToken).store(0);
}

void ReleaseProtocol(ConnectionBlock& block, int32_t kind) {
  switch (kind) {
    case kind::kSip:
      Lower(block.sipClients);
      break;
    case kind::kJ1708:
      Lower(block.j1708Clients);
      block.j1708Mode = 0;
      break;
    case kind::kJ1939:
      Lower(block.j1939Clients);
      // Packetizing clears only with the last J1939 client, so the next first client may choose
      // either mode.
      if (block.j1939Clients == 0) block.j1939Packetizing = 0;
      break;
    case kind::kKind4:
      Lower(block.kind4Clients);
      break;
    case kind::kCan:
      Lower(block.canClients);
      break;
    default:
      break;
  }
}

uint16_t TakeNotifyId(ConnectionBlock& block, uint8_t* id) {
  uint8_t next = block.nextNotifyId;
  // The id indexes notifyIdInUse: a value outside 1..127 starts again at 1.
  if (next == 0 || next >= kNotifyIds) next = 1;
  // An outstanding id refuses the call without advancing nextNotifyId, so the next call tries the
  // same id again.
  if (block.notifyIdInUse[next] != 0) return ERR_MAX_NOTIFY_EXCEEDED;
  block.notifyIdInUse[next] = 1;
  // Example: next 127 hands out 127 and the following call starts at 1.
  block.nextNotifyId = next == kNotifyIds - 1 ? 1 : static_cast<uint8_t>(next + 1);
  *id = next;
  return kOk;
}

void FreeNotifyId(ConnectionBlock& block, uint8_t id) {
  if (id == 0 || id >= kNotifyIds) return;
  block.notifyIdInUse[id] = 0;
}

void RecordPortName(ConnectionBlock& block, const char* name) {
  // The first recorded name stays; later names are ignored.
  if (block.portName[0] != '\0' || name == nullptr) return;
  std::strncpy(block.portName, name, sizeof block.portName - 1);
  // strncpy writes no terminator when the name has 19 or more characters, so one is set here.
  block.portName[sizeof block.portName - 1] = '\0';
}

}  // namespace zel
