// The adapter's filters and its reconfiguration after a loss.
//
// The adapter keeps one filter set per protocol for all clients; the server filters each
// client's messages itself. SyncFilters keeps the adapter's set a superset of what the
// clients want: a client's entries reach the adapter only when no other client of the
// protocol has them already. When the adapter comes back after a loss it has forgotten
// everything; the worker thread reopens each protocol in use and replays every client's
// filter state, with request-and-reply exchanges (Transact) in place of one-way sends.

#include <algorithm>
#include <cstring>

#include "common/protocol_kind.h"
#include "platform/clock.h"
#include "server/core/adapter_controller.h"

namespace zel {
namespace {

using namespace kind;

constexpr int16_t kCommandPassAll = 3;
constexpr int16_t kCommandDiscardAll = 17;
constexpr uint16_t kMsgPacketizing = 0x28;
constexpr uint16_t kSipAdapterQuery = 2;
constexpr uint16_t kSipEndReplyMode = 5;
constexpr uint32_t kRelinkPauseMs = 30;
constexpr uint32_t kMaxFilterEntries = 256;

struct ListCommand {
  uint16_t code;        // 0x82 add or 0x83 set
  uint32_t entrySize;   // bytes per filter entry
  int32_t counterKind;  // whose client counter decides "only client"
};

bool DescribeList(int16_t c, ListCommand* list) {
  switch (c) {
    case 7:
      *list = {kMsgFilterAdd, 1, kJ1708};
      return true;
    case 200:
      *list = {kMsgFilterSet, 1, kJ1708};
      return true;
    case 211:
      *list = {kMsgFilterAdd, 2, kKind4};
      return true;
    case 202:
      *list = {kMsgFilterSet, 2, kKind4};
      return true;
    case 5:
      *list = {kMsgFilterAdd, 9, kCan};
      return true;
    case 204:
      *list = {kMsgFilterSet, 9, kCan};
      return true;
    case 4:
      *list = {kMsgFilterAdd, 7, kJ1939};
      return true;
    case 201:
      *list = {kMsgFilterSet, 7, kJ1939};
      return true;
    default:
      return false;
  }
}

uint32_t EntrySizeOf(int32_t kind) {
  switch (kind) {
    case kJ1708:
      return 1;
    case kJ1939:
      return 7;
    case kKind4:
      return 2;
    case kCan:
      return 9;
    default:
      return 0;
  }
}

}  // namespace

uint8_t* AdapterController::ClientCounter(int32_t kind) {
  if (block == nullptr) return nullptr;
  switch (kind) {
    case kJ1708:
      return &block->j1708Clients;
    case kJ1939:
      return &block->j1939Clients;
    case kKind4:
      return &block->kind4Clients;
    case kCan:
      return &block->canClients;
    case kSip:
      return &block->sipClients;
    default:
      return nullptr;
  }
}

bool AdapterController::TransactCopy(int32_t kind, uint16_t code, const uint8_t* data,
                                     int32_t length) {
  // The answer is decoded into the buffer the request came in: never into the caller's data,
  // which may be a client's filter table in shared memory.
  uint8_t buffer[kFrameBufferSize];
  if (length < 0 || length > kFrameBufferSize) return false;
  if (length > 0) std::memcpy(buffer, data, static_cast<size_t>(length));
  return link->Transact(kind, code, buffer, length, kFrameBufferSize) != 0;
}

bool AdapterController::EmitMessage(int32_t kind, uint16_t code, const uint8_t* data,
                                    int32_t length) {
  if (linkState.load() == Relinking) return TransactCopy(kind, code, data, length);
  return link->Send(kind, code, data, length);
}

bool AdapterController::SyncFilters(int32_t kind, int16_t c, const uint8_t* data, int32_t length,
                                    uint8_t i) {
  return SyncFiltersFor(kind, c, data, length, i) == SyncResult::Sent;
}

AdapterController::SyncResult AdapterController::SyncFiltersFor(int32_t kind, int16_t c,
                                                                const uint8_t* data, int32_t length,
                                                                uint8_t i) {
  bool sent = false;
  bool result = false;
  if (c == kCommandPassAll) {
    result = EmitMessage(kind, kMsgFilterPassAll, nullptr, 0);
    sent = true;
  } else if (c == kCommandDiscardAll) {
    // The adapter may discard only when no other client of the protocol needs its traffic.
    const uint8_t* counter = ClientCounter(kind);
    const uint8_t others = counter == nullptr ? 0 : *counter;
    const bool anotherCounts = kind == kSip ? others >= 1 : others > 1;
    if (!anotherCounts) {
      result = EmitMessage(kind, kMsgFilterDiscardAll, nullptr, 0);
      sent = true;
    }
  } else {
    ListCommand list{};
    if (DescribeList(c, &list) && block != nullptr && data != nullptr && length > 0) {
      const uint8_t* counter = ClientCounter(list.counterKind);
      const bool relinking = linkState.load() == Relinking;
      const int32_t entries = length / static_cast<int32_t>(list.entrySize);
      for (int32_t n = 0; n < entries; ++n) {
        const uint8_t* e = data + n * list.entrySize;
        // How many clients have e: client i itself counts once whatever its filters. While
        // the adapter is restored, only the clients restored before i (in slot order) have
        // given it their entries; the ones after i have not, and do not count.
        int count = 0;
        const int last = relinking ? std::min<int>(i, kMaxClients - 1) : kMaxClients - 1;
        for (int j = 0; j <= last && count <= 1; ++j) {
          if (j == i) {
            ++count;
            continue;
          }
          const ClientSlot& slot = block->slots[j];
          if (slot.protocolKind != kind) continue;
          uint32_t filters = slot.filterCount;
          if (filters > kMaxFilterEntries) filters = kMaxFilterEntries;
          if (filters * list.entrySize > sizeof slot.filterTable) {
            filters = sizeof slot.filterTable / list.entrySize;
          }
          for (uint32_t f = 0; f < filters && count <= 1; ++f) {
            if (std::memcmp(slot.filterTable + f * list.entrySize, e, list.entrySize) == 0) {
              ++count;
            }
          }
        }
        if (count != 1) continue;
        if (counter != nullptr && *counter == 1) {
          // The only client of the protocol: the adapter's set becomes its whole list.
          if (relinking) {
            TransactCopy(kind, kMsgFilterDiscardAll, nullptr, 0);
            TransactCopy(kind, list.code, data, length);
            result = true;
          } else {
            result = link->Send(kind, list.code, data, length);
          }
        } else if (relinking) {
          TransactCopy(kind, list.code, e, static_cast<int32_t>(list.entrySize));
          result = true;
        } else {
          result = link->Send(kind, list.code, e, static_cast<int32_t>(list.entrySize));
        }
        sent = true;
        if (!result) break;
      }
    }
  }
  if (!sent) {
    if (kickProc.load() != nullptr) Kick();
    return SyncResult::NothingToSend;
  }
  return result ? SyncResult::Sent : SyncResult::Failed;
}

void AdapterController::WorkerRoutine() {
  for (;;) {
    const int which =
        platform::Event::WaitAny({&workerStopEvent, &relinkEvent}, platform::kInfinite);
    if (which != 1) break;
    platform::SleepMs(kRelinkPauseMs);
    if (stopping.load()) break;
    if (Reconfigure()) {
      uint8_t up[1] = {1};
      OnFrame(kSip, kRecordLinkStatus, up, 1, true);
      continue;
    }
    if (silentRelink.exchange(false)) {
      // The clients still believe the link up: they are told it is lost.
      linkState.store(LinkUp);
      uint8_t lost[1] = {0};
      OnFrame(kSip, kRecordLinkStatus, lost, 1, false);
    }
    linkState.store(LinkDown);
    if (linkFailing.load()) {
      // The link came back from carrying only bad frames and failed again: its next good
      // frames start the next attempt. They must reach OnFrame, so reply mode ends here.
      {
        std::lock_guard lock(healthLock);
        health.SetFailing();
      }
      uint8_t none[1] = {};
      link->Transact(kSip, kSipEndReplyMode, none, 0, sizeof none);
    }
    platform::SleepMs(kRelinkPauseMs);
    // Every second failed attempt asks the port to look for the adapter afresh; its presence
    // report then starts the next attempt.
    if (relinkToggle.load()) {
      relinkToggle.store(false);
    } else {
      ResetPort();
      relinkToggle.store(true);
    }
  }
}

bool AdapterController::Reconfigure() {
  bool ok = true;
  uint8_t reply[kFrameBufferSize] = {};
  const int32_t answer = link->Transact(kSip, kSipAdapterQuery, reply, 0, kFrameBufferSize);
  if (answer == 0) ok = false;
  // Only an adapter that reports no link open has forgotten its configuration.
  if (answer != 0 && reply[0] == 0 && block != nullptr) {
    static constexpr struct {
      int32_t kind;
      int16_t listCommand;
    } kOrder[] = {{kJ1708, 7}, {kJ1939, 4}, {kCan, 5}, {kKind4, 211}};
    for (const auto& protocol : kOrder) {
      uint8_t* counter = ClientCounter(protocol.kind);
      if (*counter == 0) continue;
      if (!ReopenProtocol(protocol.kind, *counter, protocol.listCommand)) ok = false;
    }
  }
  if (ok) link->Transact(kSip, kSipEndReplyMode, reply, 0, kFrameBufferSize);
  return ok;
}

bool AdapterController::ReopenProtocol(int32_t kind, uint8_t& counter, int16_t listCommand) {
  const uint8_t saved = counter;
  int32_t result;
  if (kind == kCan) {
    uint8_t timing[2] = {block->canBitTiming[0], block->canBitTiming[1]};
    link->Transact(kCanExtended, kMsgOpen, timing, 2);
    timing[0] = block->canBitTiming[0];
    timing[1] = block->canBitTiming[1];
    result = link->Transact(kCanStandard, kMsgOpen, timing, 2);
  } else {
    uint8_t parameters[10] = {};
    result = link->Transact(kind, kMsgOpen, parameters, 10);
  }
  if (kind == kJ1939 && block->j1939Packetizing != 0) {
    uint8_t on[1] = {1};
    result = link->Transact(kJ1939, kMsgPacketizing, on, 1);
  }
  if (result == 0) return false;

  const uint32_t entrySize = EntrySizeOf(kind);
  counter = 1;
  for (int j = 0; j < kMaxClients; ++j) {
    if (stopping.load()) return false;
    ClientSlot& slot = block->slots[j];
    const uint8_t index = slot.clientIndex;
    if (index == kFreeClientIndex || slot.protocolKind != kind) continue;
    // A step with nothing to send (another client already has it) is restored as it is.
    auto restored = [](SyncResult r) { return r != SyncResult::Failed; };
    uint32_t filters = slot.filterCount;
    if (filters > kMaxFilterEntries || filters * entrySize > sizeof slot.filterTable) {
      filters = 0;  // a count beyond the table is not a filter list
    }
    if (filters > 0) {
      // A copy: the client may change its table while the adapter is being restored.
      uint8_t table[sizeof slot.filterTable];
      std::memcpy(table, slot.filterTable, filters * entrySize);
      if (!restored(SyncFiltersFor(kind, listCommand, table,
                                   static_cast<int32_t>(filters * entrySize), index))) {
        return false;
      }
    } else {
      if (slot.receiveEnabled != 0 && slot.passAll != 0 &&
          !restored(SyncFiltersFor(kind, kCommandPassAll, nullptr, 0, index))) {
        return false;
      }
      if (slot.discardAll != 0 &&
          !restored(SyncFiltersFor(kind, kCommandDiscardAll, nullptr, 0, index))) {
        return false;
      }
    }
    if (saved > counter) {
      ++counter;
    } else {
      return true;
    }
  }
  return true;
}

}  // namespace zel
