/*
 * Routes each received or echoed vehicle message to the clients of its protocol whose slot is in
 * use, has receive enabled and whose filters accept it. Each accepted client gets one InputRecord
 * with a time stamp measured from its connect time. Delivery only sets bits in queuedNotes_;
 * FlushQueuedNotifications later turns them into one MessageQueued per client. The echo of a
 * client's own send also tells that sender TransmitDone, even when its filters or echo setting
 * keep the echo from it.
 */
#include "server/core/message_router.h"

#include <algorithm>
#include <cstring>

#include "common/protocol_kind.h"
#include "ipc/server_request.h"
#include "ipc/shared_field.h"
#include "platform/clock.h"
#include "server/link/record_types.h"

namespace zel {
namespace {

using namespace kind;

constexpr uint8_t kPduFormatBroadcast = 240;
constexpr uint8_t kGlobalAddress = 255;
constexpr uint32_t kFilterTableSize = sizeof(ClientSlot::filterTable);
constexpr uint8_t kNoteQueued = 0x01;
constexpr uint8_t kNoteWasEmpty = 0x02;

// Entries of `slot`'s filter table that can be there: the count lives in shared memory and
// is never trusted beyond the table.
uint32_t FilterEntries(const ClientSlot& slot, uint32_t entrySize) {
  return std::min<uint32_t>(
      {LoadShared(slot.filterCount), kMaxFilterEntries, kFilterTableSize / entrySize});
}

// Each flag bit enables one comparison: bit 0 the three PGN bytes, bit 1 priority, bit 2 source,
// bit 3 destination. The destination is compared only when byte 1 is below 240, since broadcast
// messages carry none.
bool MatchJ1939(const uint8_t* e, const uint8_t* m) {
  const uint8_t flags = e[0];
  if ((flags & 0x01) && std::memcmp(m, e + 1, 3) != 0) return false;
  if ((flags & 0x02) && m[3] != e[4]) return false;
  if ((flags & 0x04) && m[4] != e[5]) return false;
  if ((flags & 0x08) && m[1] < kPduFormatBroadcast && m[5] != e[6]) return false;
  return true;
}

// A zero entry byte leaves only the other byte compared. An entry of 0, 0 thus matches only
// messages whose byte 1 is 0.
bool MatchKind4(const uint8_t* e, const uint8_t* m) {
  if (e[0] == 0) return e[1] == m[1];
  if (e[1] == 0) return e[0] == m[0];
  return e[0] == m[0] && e[1] == m[1];
}

// Byte 0 must match exactly and selects 2 compared bytes when it is 0, or 4 otherwise. Bytes 1 to
// 4 of the entry are a mask and bytes 5 to 8 a pattern. For example, mask FF 00 with pattern 12 34
// accepts any message whose byte 1 is 12.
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

MessageRouter::MessageRouter(ConnectionBlock* block, ServerConnectMgr& connMgr)
    : block_(block), connMgr_(connMgr) {}

// SIP and pass-all accept everything, and discard-all rejects everything. Otherwise the message
// must be long enough for its kind's comparisons, and the first matching entry accepts it. An
// empty table or an unknown kind rejects.
bool MessageRouter::MatchFilters(int32_t kind, const ClientSlot& slot, const uint8_t* m,
                                 int32_t length) {
  if (kind == kSip || LoadShared(slot.passAll) != 0) return true;
  if (LoadShared(slot.discardAll) != 0) return false;
  uint32_t entrySize;
  int32_t needed;
  switch (kind) {
    case kJ1708:
      entrySize = FilterEntrySize(kJ1708);
      needed = 1;
      break;
    case kJ1939:
      entrySize = FilterEntrySize(kJ1939);
      needed = 6;
      break;
    case kKind4:
      entrySize = FilterEntrySize(kKind4);
      needed = 2;
      break;
    case kCan:
      entrySize = FilterEntrySize(kCan);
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

void MessageRouter::FlushQueuedNotifications() {
  for (int j = 0; j < kMaxClients; ++j) {
    // Exchange reads and clears a note in one step, so a note Route sets meanwhile goes out on
    // this call or the next, never lost.
    const uint8_t note = queuedNotes_[j].exchange(0);
    if ((note & kNoteQueued) != 0) {
      connMgr_.Notify(NotifyKind::kMessageQueued, static_cast<uint8_t>(j),
                      (note & kNoteWasEmpty) != 0 ? kQueueWasEmpty : 0);
    }
  }
}

void MessageRouter::Route(int32_t kind, int16_t recordType, uint8_t* m, int32_t n, uint8_t sender,
                          uint32_t transmitId) {
  if (block_ == nullptr) return;
  const bool confirmation = recordType == kRecordTransmitDone;
  // Received J1708 and kind-4 messages lose their last byte unless j1708Mode is set; echoes of
  // sends keep all bytes.
  const bool cutChecksum =
      (kind == kJ1708 || kind == kKind4) && !confirmation && LoadShared(block_->j1708Mode) == 0;
  InputRecord record;
  for (int j = 0; j < kMaxClients; ++j) {
    ClientSlot& slot = block_->slots[j];
    const uint8_t i = static_cast<uint8_t>(j);
    if (LoadShared(slot.protocolKind) != kind || !SlotInUse(slot)) continue;
    // "ISO15765" clients get what the ISO-TP engine makes of the CAN traffic, never raw frames.
    if (IsIso15765Client(slot)) continue;
    const bool isSender = i == sender;
    if (LoadShared(slot.receiveEnabled) == 1 && MatchFilters(kind, slot, m, n)) {
      int echoByte = -1;  // none: the client did not ask for echo
      const uint8_t echo = LoadShared(slot.echoTransmitted);
      // With echo on, the sender's own message is marked 1 and others' 0. With echo off, the
      // sender gets nothing but, for a confirmation, its TransmitDone here; the continue then
      // skips the notice at the loop's end, so it is not sent twice.
      if (echo == 1 && kind != kSip) {
        echoByte = isSender ? 1 : 0;
      } else if (echo == 0 && isSender) {
        if (confirmation) connMgr_.Notify(NotifyKind::kTransmitDone, sender, transmitId);
        continue;
      }
      // PDU2 (broadcast) J1939 messages carry no destination: clients see the global one.
      if (kind == kJ1939 && n > 5 && m[1] >= kPduFormatBroadcast) m[5] = kGlobalAddress;
      const int32_t messageLength = cutChecksum ? n - 1 : n;
      const uint32_t prefix = kTimeStampSize + (echoByte >= 0 ? 1 : 0);
      // Empty messages and ones too long for the echo byte and time stamp prefix are dropped.
      if (n > 0 && prefix + messageLength <= kMaxPayloadLength &&
          record.Build(i, platform::TickCount() - LoadShared(slot.connectTime), echoByte, m,
                       static_cast<uint16_t>(messageLength))) {
        // A full queue loses the message, but the client is still told. Told once per
        // frame: a batch of records wakes a blocked reader once, not once per record.
        bool wasEmpty = false;
        connMgr_.DeliverRecord(i, record.Data(), &wasEmpty);
        queuedNotes_[j].fetch_or(
            static_cast<uint8_t>(kNoteQueued | (wasEmpty ? kNoteWasEmpty : 0)));
      }
    }
    // Reached even when the sender's filters or disabled receive kept the echo from it.
    if (isSender && confirmation) connMgr_.Notify(NotifyKind::kTransmitDone, sender, transmitId);
  }
}

}  // namespace zel
