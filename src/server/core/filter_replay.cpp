#include "server/core/filter_replay.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/protocol_kind.h"
#include "ipc/shared_field.h"
#include "server/link/record_types.h"
#include "zel/rp1210a.h"

namespace zel {
namespace {

using namespace kind;

struct ListCommand {
  uint16_t code;        // kMsgFilterAdd or kMsgFilterSet
  uint32_t entrySize;   // bytes per filter entry
  int32_t counterKind;  // whose client counter decides "only client"
};

bool DescribeList(int16_t c, ListCommand* list) {
  switch (c) {
    case RP1210_Set_Message_Filtering_For_J1708:
      *list = {kMsgFilterAdd, FilterEntrySize(kJ1708), kJ1708};
      return true;
    case RP1210_Remove_J1708_Filter:
      *list = {kMsgFilterSet, FilterEntrySize(kJ1708), kJ1708};
      return true;
    case RP1210_Set_Kind4_Filter:
      *list = {kMsgFilterAdd, FilterEntrySize(kKind4), kKind4};
      return true;
    case RP1210_Remove_Kind4_Filter:
      *list = {kMsgFilterSet, FilterEntrySize(kKind4), kKind4};
      return true;
    case RP1210_Set_Message_Filtering_For_CAN:
      *list = {kMsgFilterAdd, FilterEntrySize(kCan), kCan};
      return true;
    case RP1210_Remove_CAN_Filter:
      *list = {kMsgFilterSet, FilterEntrySize(kCan), kCan};
      return true;
    case RP1210_Set_Message_Filtering_For_J1939:
      *list = {kMsgFilterAdd, FilterEntrySize(kJ1939), kJ1939};
      return true;
    case RP1210_Remove_J1939_Filter:
      *list = {kMsgFilterSet, FilterEntrySize(kJ1939), kJ1939};
      return true;
    default:
      return false;
  }
}

// The filter-list command that restores a client of `kind`; 0 for a kind without filters.
int16_t ListCommandOf(int32_t kind) {
  switch (kind) {
    case kJ1708:
      return RP1210_Set_Message_Filtering_For_J1708;
    case kJ1939:
      return RP1210_Set_Message_Filtering_For_J1939;
    case kKind4:
      return RP1210_Set_Kind4_Filter;
    case kCan:
      return RP1210_Set_Message_Filtering_For_CAN;
    default:
      return 0;
  }
}

}  // namespace

FilterReplay::FilterReplay(FrameLink& link, ConnectionBlock* block,
                           const std::atomic<LinkState>& linkState,
                           const std::atomic<bool>& stopping, std::function<void()> nothingSent)
    : link_(link),
      block_(block),
      linkState_(linkState),
      stopping_(stopping),
      nothingSent_(std::move(nothingSent)) {}

const uint8_t* FilterReplay::ClientCounter(int32_t kind) const {
  if (block_ == nullptr) return nullptr;
  switch (kind) {
    case kJ1708:
      return &block_->j1708Clients;
    case kJ1939:
      return &block_->j1939Clients;
    case kKind4:
      return &block_->kind4Clients;
    case kCan:
      return &block_->canClients;
    case kSip:
      return &block_->sipClients;
    default:
      return nullptr;
  }
}

bool FilterReplay::TransactCopy(int32_t kind, uint16_t code, const uint8_t* data, int32_t length) {
  // The answer is decoded into the buffer the request came in: never into the caller's data,
  // which may be a client's filter table in shared memory.
  uint8_t buffer[kFrameBufferSize];
  if (length < 0 || length > kFrameBufferSize) return false;
  if (length > 0) std::memcpy(buffer, data, static_cast<size_t>(length));
  return link_.Transact(kind, code, buffer, length, kFrameBufferSize) != 0;
}

bool FilterReplay::EmitMessage(int32_t kind, uint16_t code, const uint8_t* data, int32_t length) {
  if (Relinking()) return TransactCopy(kind, code, data, length);
  return link_.Send(kind, code, data, length);
}

bool FilterReplay::SyncFilters(int32_t kind, int16_t c, const uint8_t* data, int32_t length,
                               uint8_t i) {
  return SyncFiltersFor(kind, c, data, length, i) == SyncResult::kSent;
}

FilterReplay::SyncResult FilterReplay::SyncFiltersFor(int32_t kind, int16_t c, const uint8_t* data,
                                                      int32_t length, uint8_t i) {
  // The clients of the protocol as the library instances count them (those whose connect
  // is still on its way count too: the adapter's set then stays a superset).
  ListCommand list{};
  const uint8_t* counter = ClientCounter(DescribeList(c, &list) ? list.counterKind : kind);
  return SyncAs(kind, c, data, length, i, counter == nullptr ? 0 : LoadShared(*counter));
}

namespace {

// How many clients have filter entry `e` (of `size` bytes): client i itself once, whatever
// its filters, and each other client of `kind` among slots 0..last once per entry equal to e.
// Counting stops above 1.
int HoldersOf(const ConnectionBlock& block, int32_t kind, const uint8_t* e, uint32_t size,
              uint8_t i, int last) {
  int count = 0;
  for (int j = 0; j <= last && count <= 1; ++j) {
    if (j == i) {
      ++count;
      continue;
    }
    const ClientSlot& slot = block.slots[j];
    if (slot.protocolKind != kind) continue;
    uint32_t filters = slot.filterCount;
    if (filters > kMaxFilterEntries) filters = kMaxFilterEntries;
    if (filters * size > sizeof slot.filterTable) filters = sizeof slot.filterTable / size;
    for (uint32_t f = 0; f < filters && count <= 1; ++f) {
      if (std::memcmp(slot.filterTable + f * size, e, size) == 0) ++count;
    }
  }
  return count;
}

}  // namespace

FilterReplay::SyncResult FilterReplay::SyncAs(int32_t kind, int16_t c, const uint8_t* data,
                                              int32_t length, uint8_t i, int clients) {
  bool sent = false;
  bool result = false;
  if (c == RP1210_Set_All_Filters_States_to_Pass) {
    result = EmitMessage(kind, kMsgFilterPassAll, nullptr, 0);
    sent = true;
  } else if (c == RP1210_Set_All_Filters_States_to_Discard) {
    // The adapter may discard only when no other client of the protocol needs its traffic.
    const bool anotherCounts = kind == kSip ? clients >= 1 : clients > 1;
    if (!anotherCounts) {
      result = EmitMessage(kind, kMsgFilterDiscardAll, nullptr, 0);
      sent = true;
    }
  } else {
    ListCommand list{};
    if (DescribeList(c, &list) && block_ != nullptr && data != nullptr && length > 0) {
      const bool relinking = Relinking();
      // While the adapter is restored, only the clients restored before i (in slot order)
      // have given it their entries; the ones after i have not, and do not count.
      const int last = relinking ? std::min<int>(i, kMaxClients - 1) : kMaxClients - 1;
      const int32_t entries = length / static_cast<int32_t>(list.entrySize);
      const auto entrySize = static_cast<int32_t>(list.entrySize);
      for (int32_t n = 0; n < entries; ++n) {
        const uint8_t* e = data + n * list.entrySize;
        if (HoldersOf(*block_, kind, e, list.entrySize, i, last) != 1) continue;
        if (clients == 1) {
          // The only client of the protocol: the adapter's set becomes its whole list.
          if (relinking) {
            result = TransactCopy(kind, kMsgFilterDiscardAll, nullptr, 0) &&
                     TransactCopy(kind, list.code, data, length);
          } else {
            result = link_.Send(kind, list.code, data, length);
          }
        } else {
          result = EmitMessage(kind, list.code, e, entrySize);
        }
        sent = true;
        if (!result) break;
      }
    }
  }
  if (!sent) {
    nothingSent_();
    return SyncResult::kNothingToSend;
  }
  return result ? SyncResult::kSent : SyncResult::kFailed;
}

bool FilterReplay::Reconfigure() {
  bool ok = true;
  uint8_t reply[kFrameBufferSize] = {};
  const int32_t answer = link_.Transact(kSip, kSipAdapterQuery, reply, 0, kFrameBufferSize);
  if (answer == 0) ok = false;
  // Only an adapter that reports no link open has forgotten its configuration; one whose
  // last restore did not complete may hold a link without the filters that go with it.
  if (answer != 0 && (reply[0] == 0 || restorePending_) && block_ != nullptr) {
    static constexpr struct {
      int32_t kind;
      int16_t listCommand;
    } kOrder[] = {{kJ1708, RP1210_Set_Message_Filtering_For_J1708},
                  {kJ1939, RP1210_Set_Message_Filtering_For_J1939},
                  {kCan, RP1210_Set_Message_Filtering_For_CAN},
                  {kKind4, RP1210_Set_Kind4_Filter}};
    for (const auto& protocol : kOrder) {
      if (LoadShared(*ClientCounter(protocol.kind)) == 0) continue;
      if (!ReopenProtocol(protocol.kind, protocol.listCommand)) ok = false;
    }
  }
  restorePending_ = !ok;
  if (ok) link_.Transact(kSip, kSipStatusQuery, reply, 0, kFrameBufferSize);
  return ok;
}

bool FilterReplay::ReopenProtocol(int32_t kind, int16_t listCommand) {
  int32_t result;
  if (kind == kCan) {
    uint8_t timing[2] = {block_->canBitTiming[0], block_->canBitTiming[1]};
    link_.Transact(kCanExtended, kMsgOpen, timing, 2);
    timing[0] = block_->canBitTiming[0];
    timing[1] = block_->canBitTiming[1];
    result = link_.Transact(kCanStandard, kMsgOpen, timing, 2);
  } else {
    uint8_t parameters[10] = {};
    result = link_.Transact(kind, kMsgOpen, parameters, 10);
  }
  if (kind == kJ1939 && block_->j1939Packetizing != 0) {
    uint8_t on[1] = {1};
    result = link_.Transact(kJ1939, kMsgPacketizing, on, 1);
  }
  if (result == 0) return false;

  int done = 0;  // clients of the protocol restored so far
  for (int j = 0; j < kMaxClients; ++j) {
    if (stopping_.load()) return false;
    const ClientSlot& slot = block_->slots[j];
    const uint8_t index = slot.clientIndex;
    if (index == kFreeClientIndex || slot.protocolKind != kind) continue;
    if (!RestoreClient(kind, slot, index, done + 1, listCommand)) return false;
    ++done;
  }
  return true;
}

bool FilterReplay::RestoreClient(int32_t kind, const ClientSlot& slot, uint8_t i, int clients,
                                 int16_t listCommand) {
  // A step with nothing to send (another client already has it) is restored as it is.
  auto restored = [](SyncResult r) { return r != SyncResult::kFailed; };
  const uint32_t entrySize = FilterEntrySize(kind);
  uint32_t filters = slot.filterCount;
  if (filters > kMaxFilterEntries || filters * entrySize > sizeof slot.filterTable) {
    filters = 0;  // a count beyond the table is not a filter list
  }
  if (filters > 0) {
    // A copy: the client may change its table while the adapter is being restored.
    uint8_t table[sizeof slot.filterTable];
    std::memcpy(table, slot.filterTable, filters * entrySize);
    return restored(
        SyncAs(kind, listCommand, table, static_cast<int32_t>(filters * entrySize), i, clients));
  }
  if (slot.receiveEnabled != 0 && slot.passAll != 0 &&
      !restored(SyncAs(kind, RP1210_Set_All_Filters_States_to_Pass, nullptr, 0, i, clients))) {
    return false;
  }
  return slot.discardAll == 0 ||
         restored(SyncAs(kind, RP1210_Set_All_Filters_States_to_Discard, nullptr, 0, i, clients));
}

void FilterReplay::Resync(uint32_t clients) {
  if (block_ == nullptr) return;
  for (uint8_t j = 0; j < kMaxClients; ++j) {
    if ((clients & (1u << j)) == 0) continue;
    const ClientSlot& slot = block_->slots[j];
    const int32_t kind = LoadShared(slot.protocolKind);
    const int16_t listCommand = ListCommandOf(kind);
    if (!SlotInUse(slot) || listCommand == 0) continue;
    const uint8_t* counter = ClientCounter(kind);
    RestoreClient(kind, slot, j, counter == nullptr ? 0 : LoadShared(*counter), listCommand);
  }
}

}  // namespace zel
