// The filter table holds entries of one size, that of the client's protocol; its count lives in
// memory that other processes write and is never trusted beyond the table.

#include "api/runtime/client_filters.h"

#include <cstring>

#include "common/protocol_kind.h"
#include "common/result_codes.h"

namespace zel {

using platform::ScopedLock;

namespace {

// Number of entries of `entrySize` bytes in the table, never more than the table holds
// (the count lives in memory that other processes write).
uint16_t TableEntries(const ClientSlot& slot, uint16_t entrySize) {
  const uint16_t room = static_cast<uint16_t>(sizeof slot.filterTable / entrySize);
  const uint16_t cap = static_cast<uint16_t>(room < kMaxFilterEntries ? room : kMaxFilterEntries);
  return slot.filterCount < cap ? slot.filterCount : cap;
}

// Index of the table entry equal to `entry`, or -1.
int FindEntry(const ClientSlot& slot, const uint8_t* entry, uint16_t entrySize) {
  const uint16_t count = TableEntries(slot, entrySize);
  for (uint16_t i = 0; i < count; ++i) {
    if (std::memcmp(slot.filterTable + i * entrySize, entry, entrySize) == 0) return i;
  }
  return -1;
}

void EmptyTable(ClientSlot& slot) {
  slot.filterCount = 0;
  std::memset(slot.filterTable, 0, sizeof slot.filterTable);
}

}  // namespace

uint16_t ClientFilters::SetAllFiltersPass() {
  ClientSlot* slot = Slot();
  if (slot == nullptr) return ERR_INVALID_CLIENT_ID;
  ScopedLock lock(mapping_.ConxnMutex());
  if (!lock.Owns()) return ERR_HARDWARE_NOT_RESPONDING;
  slot->passAll = 1;
  slot->discardAll = 0;
  EmptyTable(*slot);
  return kOk;
}

uint16_t ClientFilters::SetAllFiltersDiscard() {
  ClientSlot* slot = Slot();
  if (slot == nullptr) return ERR_INVALID_CLIENT_ID;
  ScopedLock lock(mapping_.ConxnMutex());
  if (!lock.Owns()) return ERR_HARDWARE_NOT_RESPONDING;
  slot->passAll = 0;
  slot->discardAll = 1;
  EmptyTable(*slot);
  return kOk;
}

uint16_t ClientFilters::AddFilters(uint8_t* data, uint16_t* length, uint16_t entrySize) {
  ClientSlot* slot = Slot();
  if (slot == nullptr) return ERR_INVALID_CLIENT_ID;
  if (entrySize == 0 || entrySize * kMaxFilterEntries > sizeof slot->filterTable) {
    return ERR_INVALID_FILTER_LENGTH;
  }
  ScopedLock lock(mapping_.ConxnMutex());
  if (!lock.Owns()) return ERR_HARDWARE_NOT_RESPONDING;
  const uint16_t entries = static_cast<uint16_t>(*length / entrySize);
  uint16_t added = 0;
  uint16_t result = kOk;
  for (uint16_t i = 0; i < entries; ++i) {
    const uint8_t* entry = data + i * entrySize;
    // Already in the table (also a repeat within this data): dropped from the data.
    if (FindEntry(*slot, entry, entrySize) >= 0) continue;
    slot->receiveEnabled = 1;
    slot->passAll = 0;
    slot->discardAll = 0;
    const uint16_t count = TableEntries(*slot, entrySize);
    if (count >= kMaxFilterEntries) {
      result = ERR_MAX_FILTERS_EXCEEDED;
      break;
    }
    std::memcpy(slot->filterTable + count * entrySize, entry, entrySize);
    slot->filterCount = static_cast<uint16_t>(count + 1);
    // The data keeps exactly the added entries, in order.
    std::memmove(data + added * entrySize, entry, entrySize);
    ++added;
  }
  *length = static_cast<uint16_t>(added * entrySize);
  return result;
}

uint16_t ClientFilters::RemoveFilters(uint8_t* data, uint16_t* length, uint16_t entrySize) {
  ClientSlot* slot = Slot();
  if (slot == nullptr) return ERR_INVALID_CLIENT_ID;
  if (entrySize == 0 || entrySize * kMaxFilterEntries > sizeof slot->filterTable) {
    return ERR_INVALID_FILTER_LENGTH;
  }
  ScopedLock lock(mapping_.ConxnMutex());
  if (!lock.Owns()) return ERR_HARDWARE_NOT_RESPONDING;
  const uint16_t entries = static_cast<uint16_t>(*length / entrySize);
  uint16_t removed = 0;
  for (uint16_t i = 0; i < entries; ++i) {
    const uint8_t* entry = data + i * entrySize;
    const int found = FindEntry(*slot, entry, entrySize);
    if (found < 0) continue;  // not in the table: dropped from the data
    const uint16_t count = TableEntries(*slot, entrySize);
    uint8_t* at = slot->filterTable + found * entrySize;
    const size_t behind = static_cast<size_t>(count - found - 1) * entrySize;
    std::memmove(at, at + entrySize, behind);
    std::memset(at + behind, 0, entrySize);
    slot->filterCount = static_cast<uint16_t>(count - 1);
    std::memmove(data + removed * entrySize, entry, entrySize);
    ++removed;
  }
  *length = static_cast<uint16_t>(removed * entrySize);
  return kOk;
}

uint16_t ClientFilters::SetJ1708Mode(uint8_t value) {
  ClientSlot* slot = Slot();
  ConnectionBlock* block = mapping_.Block();
  if (slot == nullptr) return ERR_INVALID_CLIENT_ID;
  if (value == 1 && (block->j1708Clients > 1 || block->kind4Clients > 1)) {
    return ERR_CHANGE_MODE_FAILED;
  }
  if (slot->protocolKind != kind::kJ1708 && slot->protocolKind != kind::kKind4) {
    return ERR_INVALID_COMMAND;
  }
  ScopedLock lock(mapping_.ConxnMutex());
  if (!lock.Owns()) return ERR_HARDWARE_NOT_RESPONDING;
  // The client's queued messages were framed for the other mode. Only its own: another
  // client's sends are not its to drop.
  if (value != block->j1708Mode && outputQueue_) outputQueue_->RemoveOwnRecords();
  block->j1708Mode = value;
  return kOk;
}

uint16_t ClientFilters::SetEcho(uint8_t value) {
  ClientSlot* slot = Slot();
  if (slot == nullptr) return ERR_INVALID_CLIENT_ID;
  ScopedLock lock(mapping_.ConxnMutex());
  if (!lock.Owns()) return ERR_HARDWARE_NOT_RESPONDING;
  // Queued messages carry the echo byte or not: they cannot be mixed with the new form.
  if (value != slot->echoTransmitted && inputQueue_) inputQueue_->Clear();
  slot->echoTransmitted = value;
  return kOk;
}

uint16_t ClientFilters::SetMessageReceive(uint8_t value) {
  ClientSlot* slot = Slot();
  if (slot == nullptr) return ERR_INVALID_CLIENT_ID;
  ScopedLock lock(mapping_.ConxnMutex());
  if (!lock.Owns()) return ERR_HARDWARE_NOT_RESPONDING;
  slot->receiveEnabled = value;
  return kOk;
}

}  // namespace zel
