// The receive path: every decoded adapter record reaches OnFrame on the port's thread.
//
// Record types and what they do:
//   03 adapter status      -> adapterStatus, wake reply waiters
//   06 acknowledgement     -> paces the serial firmware download; 06 2A aa reports that the
//                             adapter refused the J1939 address claim (0x2A) of address aa
//   0A, 0E                 -> nothing (acknowledgement, negative answer)
//   0B link state          -> link-state machine
//   10 download status     -> downloadStatus
//   12, 14, 19, 1B, 6A     -> busStatus, command512Reply, command250Reply, command251Reply,
//                             canBitTiming, wake reply waiters
//   15 transmit confirmed  -> pairs with the oldest pending send, routes it as an echo
//   20, 30, 40, 60, 61     -> received vehicle messages, routed to the clients
//   25, 35, 45, 66         -> the four information areas
//   2C address report      -> J1939 address lost, or the reply to a waiting client
// Every record but a link-state report also tells LinkHealth whether the link still carries
// good frames (0E is a bad one: a negative answer, or a frame the port or the frame layer
// could not use); a frame of vehicle traffic alone does not end a run of bad ones. A link
// that carries only bad ones is reported lost to the clients, as a pulled cable is, and found
// again once good frames return.

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/bytes.h"
#include "common/protocol_kind.h"
#include "common/result_codes.h"
#include "ipc/server_request.h"
#include "platform/clock.h"
#include "server/core/adapter_controller.h"
#include "server/core/shared_field.h"
#include "server/link/frame_channel.h"

namespace zel {
namespace {

using namespace kind;

constexpr int16_t kRecordTransmitConfirmation = 0x15;
constexpr uint8_t kClaimRequest = 0x2A;  // the J1939 protect-address message
constexpr uint8_t kPduFormatBroadcast = 240;
constexpr uint8_t kGlobalAddress = 255;
constexpr uint32_t kClientPassPauseMs = 10;
constexpr uint32_t kFilterTableSize = sizeof(ClientSlot::filterTable);
constexpr uint32_t kMaxFilterEntries = 256;
constexpr uint8_t kNoteQueued = 0x01;
constexpr uint8_t kNoteWasEmpty = 0x02;
// While the link is failing the adapter is polled at this pace, not after every answer.
constexpr uint32_t kFailingPollMs = 20;
// Link state 3 from a port: the adapter's presence signal dropped too briefly to count.
constexpr uint8_t kLinkInDoubt = 3;

bool InUse(const ClientSlot& slot) { return LoadShared(slot.clientIndex) != kFreeClientIndex; }

// Entries of `slot`'s filter table that can be there: the count lives in shared memory and
// is never trusted beyond the table.
uint32_t FilterEntries(const ClientSlot& slot, uint32_t entrySize) {
  return std::min<uint32_t>(
      {LoadShared(slot.filterCount), kMaxFilterEntries, kFilterTableSize / entrySize});
}

bool MatchJ1939(const uint8_t* e, const uint8_t* m) {
  const uint8_t flags = e[0];
  if ((flags & 0x01) && std::memcmp(m, e + 1, 3) != 0) return false;
  if ((flags & 0x02) && m[3] != e[4]) return false;
  if ((flags & 0x04) && m[4] != e[5]) return false;
  if ((flags & 0x08) && m[1] < kPduFormatBroadcast && m[5] != e[6]) return false;
  return true;
}

bool MatchKind4(const uint8_t* e, const uint8_t* m) {
  if (e[0] == 0) return e[1] == m[1];
  if (e[1] == 0) return e[0] == m[0];
  return e[0] == m[0] && e[1] == m[1];
}

bool MatchCan(const uint8_t* e, const uint8_t* m, int32_t length) {
  if (e[0] != m[0]) return false;
  const int32_t compared = e[0] == 0 ? 2 : 4;
  if (length < 1 + compared) return false;
  for (int32_t i = 0; i < compared; ++i) {
    if ((m[1 + i] & e[1 + i]) != (e[5 + i] & e[1 + i])) return false;
  }
  return true;
}

}  // namespace

bool AdapterController::MatchFilters(int32_t kind, const ClientSlot& slot, const uint8_t* m,
                                     int32_t length) {
  if (kind == kSip || LoadShared(slot.passAll) != 0) return true;
  if (LoadShared(slot.discardAll) != 0) return false;
  uint32_t entrySize;
  int32_t needed;
  switch (kind) {
    case kJ1708:
      entrySize = 1;
      needed = 1;
      break;
    case kJ1939:
      entrySize = 7;
      needed = 6;
      break;
    case kKind4:
      entrySize = 2;
      needed = 2;
      break;
    case kCan:
      entrySize = 9;
      needed = 1;
      break;
    default:
      return false;
  }
  if (length < needed) return false;
  const uint32_t count = FilterEntries(slot, entrySize);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = slot.filterTable + i * entrySize;
    bool match = false;
    switch (kind) {
      case kJ1708:
        match = e[0] == m[0];
        break;
      case kJ1939:
        match = MatchJ1939(e, m);
        break;
      case kKind4:
        match = MatchKind4(e, m);
        break;
      default:
        match = MatchCan(e, m, length);
        break;
    }
    if (match) return true;
  }
  return false;
}

void AdapterController::CopyToBlock(uint8_t* area, size_t areaSize, const uint8_t* data,
                                    int32_t length) {
  if (length <= 0) return;
  std::memcpy(area, data, std::min(areaSize, static_cast<size_t>(length)));
}

void AdapterController::OnFrame(int32_t kind, int16_t recordType, uint8_t* payload, int32_t length,
                                bool last) {
  bool kick = last;
  if (block == nullptr) return;
  WatchLink(recordType, last, kick);
  switch (recordType) {
    case 0x03:
      CopyToBlock(block->adapterStatus, sizeof block->adapterStatus, payload, length);
      NotifyWaiters();
      break;
    case 0x06:
      OnAcknowledgement(payload, length);
      break;
    case 0x0B:
      if (length >= 1) OnLinkState(payload[0], kick);
      break;
    case 0x10:
      CopyToBlock(block->downloadStatus, sizeof block->downloadStatus, payload, length);
      break;
    case 0x12:
      CopyToBlock(&block->busStatus, 1, payload, length);
      NotifyWaiters();
      break;
    case 0x14:
      CopyToBlock(block->command512Reply, sizeof block->command512Reply, payload, length);
      NotifyWaiters();
      break;
    case kRecordTransmitConfirmation:
      OnTransmitConfirmation();
      break;
    case 0x19:
      CopyToBlock(block->command250Reply, sizeof block->command250Reply, payload, length);
      NotifyWaiters();
      break;
    case 0x1B:
      CopyToBlock(block->command251Reply, sizeof block->command251Reply, payload, length);
      NotifyWaiters();
      break;
    case 0x20:
    case 0x30:
    case 0x40:
      Route(kind, recordType, payload, length, kNoClientIndex, 0);
      break;
    case 0x25:
      CopyToBlock(block->j1939Info, sizeof block->j1939Info, payload, length);
      break;
    case 0x35:
      CopyToBlock(block->j1708Info, sizeof block->j1708Info, payload, length);
      break;
    case 0x45:
      CopyToBlock(block->kind4Info, sizeof block->kind4Info, payload, length);
      break;
    case 0x66:
      CopyToBlock(block->canInfo, sizeof block->canInfo, payload, length);
      break;
    case 0x2C:
      if (length >= 1) OnAddressReport(payload[0]);
      break;
    case 0x60:
      // The identifier arrives least significant byte first; clients see it the other way.
      if (length >= 5) std::reverse(payload + 1, payload + 5);
      Route(kind, recordType, payload, length, kNoClientIndex, 0);
      break;
    case 0x61:
      if (length >= 3) std::swap(payload[1], payload[2]);
      Route(kind, recordType, payload, length, kNoClientIndex, 0);
      break;
    case 0x6A:
      CopyToBlock(block->canBitTiming, sizeof block->canBitTiming, payload, length);
      NotifyWaiters();
      break;
    default:
      break;
  }
  if (last) FlushQueuedNotifications();
  if (kick) ArmKick(linkFailing.load() ? kFailingPollMs : kickDelay.load());
}

void AdapterController::WatchLink(int16_t recordType, bool last, bool& kick) {
  if (recordType == kRecordLinkStatus) return;  // the port's own reports and the worker's
  LinkHealth::Change change = LinkHealth::Change::kNone;
  {
    // Judged per frame: good when any of its records is not a negative one; traffic when
    // those are all vehicle traffic the adapter sent of its own accord.
    std::lock_guard lock(healthLock);
    frameHasGood = frameHasGood || recordType != kRecordNegative;
    frameHasAnswer =
        frameHasAnswer || (recordType != kRecordNegative &&
                           !FrameChannel::IsUnsolicited(static_cast<uint8_t>(recordType)));
    if (!last) return;
    const uint32_t now = platform::TickCount();
    change =
        frameHasGood && !frameHasAnswer ? health.OnTraffic(now) : health.OnFrame(frameHasGood, now);
    frameHasGood = false;
    frameHasAnswer = false;
  }
  if (change == LinkHealth::Change::kFailing && linkState.load() == LinkUp) {
    // Every client is told as for a lost adapter; the frames still flow, so the adapter
    // keeps being polled and its recovery is seen.
    linkFailing.store(true);
    OnLinkState(0, kick);
    kick = true;
  } else if (change == LinkHealth::Change::kRecovered && linkFailing.load() &&
             linkState.load() == LinkDown) {
    // As for an adapter that came back: the worker reconfigures what it may have lost.
    OnLinkState(2, kick);
  }
}

void AdapterController::FlushQueuedNotifications() {
  for (int j = 0; j < kMaxClients; ++j) {
    const uint8_t note = queuedNotes[j].exchange(0);
    if ((note & kNoteQueued) != 0) {
      connMgr.Notify(NotifyKind::MessageQueued, static_cast<uint8_t>(j),
                     (note & kNoteWasEmpty) != 0 ? kQueueWasEmpty : 0);
    }
  }
}

void AdapterController::OnAcknowledgement(const uint8_t* payload, int32_t length) {
  if (linkState.load() == Download && !downloadComplete.load()) pieceAcked.store(true);
  if (length >= 2 && payload[0] == kClaimRequest) OnClaimRefused(payload[1]);
}

void AdapterController::OnClaimRefused(uint8_t address) {
  uint8_t waiter = kNoClientIndex;
  {
    platform::ScopedLock lock(connMgr.ConnectionMutex());
    if (!lock.Owns()) return;
    for (int j = 0; j < kMaxClients; ++j) {
      ClientSlot& slot = block->slots[j];
      if (!InUse(slot) || LoadShared(slot.protocolKind) != kJ1939 || slot.j1939Address != address) {
        continue;
      }
      // The claim is not in force: the library answers 146 for it.
      slot.status = ERR_ADDRESS_CLAIM_FAILED;
      std::atomic_ref<uint8_t>(slot.addressClaimed).store(0);
      if (LoadShared(slot.replyWaiter) != 0) waiter = static_cast<uint8_t>(j);
      break;
    }
  }
  if (waiter != kNoClientIndex) connMgr.Notify(NotifyKind::CommandDone, waiter, 0);
}

void AdapterController::NotifyWaiters() {
  platform::ScopedLock lock(connMgr.ConnectionMutex());
  if (!lock.Owns()) return;
  for (int j = 0; j < kMaxClients; ++j) {
    const ClientSlot& slot = block->slots[j];
    if (InUse(slot) && LoadShared(slot.replyWaiter) != 0) {
      connMgr.Notify(NotifyKind::CommandDone, static_cast<uint8_t>(j), 0);
    }
  }
}

void AdapterController::OnAddressReport(uint8_t address) {
  bool found = false;
  bool waiting = false;
  {
    platform::ScopedLock lock(connMgr.ConnectionMutex());
    if (!lock.Owns()) return;
    for (int j = 0; j < kMaxClients; ++j) {
      ClientSlot& slot = block->slots[j];
      if (!InUse(slot) || LoadShared(slot.protocolKind) != kJ1939 || slot.j1939Address != address) {
        continue;
      }
      found = true;
      waiting = LoadShared(slot.replyWaiter) != 0;
      if (!waiting) {
        std::atomic_ref<uint8_t>(slot.addressLost).store(1);
        uint8_t dropped[kMaxRecordSize];
        connMgr.pendingRing.TakeRecord(dropped);
      }
      break;
    }
  }
  if (found && waiting) NotifyWaiters();
}

void AdapterController::OnLinkState(uint8_t s, bool& kick) {
  const uint8_t state = linkState.load();
  if (state == Download) return;
  if (state == LinkUp && s == 0) {
    connMgr.pendingRing.Clear();
    linkState.store(LinkDown);
    kick = false;
  } else if (state == LinkDown && s == 2) {
    linkState.store(Relinking);
    relinkEvent.Set();
    kick = false;
    return;
  } else if (state == LinkUp && s == kLinkInDoubt) {
    // The adapter may have been reset without the port seeing it go: the worker asks it and
    // restores what it lost. The clients were never told of a loss and are told nothing.
    silentRelink.store(true);
    linkState.store(Relinking);
    relinkEvent.Set();
    kick = false;
    return;
  } else if (state == Relinking && s == 1) {
    linkState.store(LinkUp);
    linkFailing.store(false);
    if (silentRelink.exchange(false)) return;
  } else {
    return;
  }
  // Client pass: every client learns of the change; while the link is down no client may
  // stay blocked in a send or a read.
  for (int j = 0; j < kMaxClients; ++j) {
    ClientSlot& slot = block->slots[j];
    if (!InUse(slot)) continue;
    const uint8_t i = static_cast<uint8_t>(j);
    connMgr.SignalLinkChange(i);
    if (linkState.load() != LinkDown) continue;
    if (LoadShared(slot.transmitWaiter) != 0) {
      connMgr.Notify(NotifyKind::TransmitDone, i, 0);
      platform::SleepMs(kClientPassPauseMs);
    }
    if (std::atomic_ref<uint8_t>(slot.receiveWaiter).exchange(0) != 0) {
      slot.status = ERR_HARDWARE_NOT_RESPONDING;
      connMgr.WakeReader(i);
      platform::SleepMs(kClientPassPauseMs);
    }
  }
}

void AdapterController::OnTransmitConfirmation() {
  uint8_t record[kMaxRecordSize];
  if (connMgr.pendingRing.TakeRecord(record) == 0) return;
  const uint8_t sender = record[kRecordClientIndexOffset];
  const uint32_t transmitId = GetU32(record + 8);
  const ClientSlot* slot = connMgr.Slot(sender);
  if (slot == nullptr) return;
  const int32_t kind = LoadShared(slot->protocolKind);
  uint8_t* message = record + kRecordHeaderSize;
  int32_t length = RecordPayloadLength(record);
  if (kind == kJ1708 && length > 0) {
    // The first byte of a J1708 send is its priority, not part of the message.
    ++message;
    --length;
  }
  Route(kind, kRecordTransmitConfirmation, message, length, sender, transmitId);
}

void AdapterController::Route(int32_t kind, int16_t recordType, uint8_t* m, int32_t n,
                              uint8_t sender, uint32_t transmitId) {
  const bool confirmation = recordType == kRecordTransmitConfirmation;
  const bool cutChecksum =
      (kind == kJ1708 || kind == kKind4) && !confirmation && LoadShared(block->j1708Mode) == 0;
  for (int j = 0; j < kMaxClients; ++j) {
    ClientSlot& slot = block->slots[j];
    const uint8_t i = static_cast<uint8_t>(j);
    if (LoadShared(slot.protocolKind) != kind || !InUse(slot)) continue;
    const bool isSender = i == sender;
    if (LoadShared(slot.receiveEnabled) == 1 && MatchFilters(kind, slot, m, n)) {
      uint8_t record[kMaxRecordSize];
      uint32_t h = kTimeStampSize;
      const uint8_t echo = LoadShared(slot.echoTransmitted);
      if (echo == 1 && kind != kSip) {
        record[kRecordHeaderSize + h] = isSender ? 1 : 0;
        ++h;
      } else if (echo == 0 && isSender) {
        if (confirmation) connMgr.Notify(NotifyKind::TransmitDone, sender, transmitId);
        continue;
      }
      // PDU2 (broadcast) J1939 messages carry no destination: clients see the global one.
      if (kind == kJ1939 && n > 5 && m[1] >= kPduFormatBroadcast) m[5] = kGlobalAddress;
      const int32_t messageLength = cutChecksum ? n - 1 : n;
      if (n > 0 && h + messageLength <= kMaxPayloadLength) {
        std::memset(record, 0, kRecordHeaderSize);
        PutU16(record, static_cast<uint16_t>(h + messageLength));
        record[kRecordClientIndexOffset] = i;
        PutU32Be(record + kRecordHeaderSize, platform::TickCount() - LoadShared(slot.connectTime));
        std::memcpy(record + kRecordHeaderSize + h, m, static_cast<size_t>(messageLength));
        // A full queue loses the message, but the client is still told. Told once per
        // frame: a batch of records wakes a blocked reader once, not once per record.
        bool wasEmpty = false;
        connMgr.DeliverRecord(i, record, &wasEmpty);
        queuedNotes[j].fetch_or(static_cast<uint8_t>(kNoteQueued | (wasEmpty ? kNoteWasEmpty : 0)));
      }
    }
    if (isSender && confirmation) connMgr.Notify(NotifyKind::TransmitDone, sender, transmitId);
  }
}

}  // namespace zel
