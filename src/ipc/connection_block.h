#pragma once
// ConnectionBlock: the state that every library instance and the server share, the named
// mapping "ConnectMgrMem" (40680 bytes), with one ClientSlot per client index 0..15. Plain
// little-endian data: no handle or pointer of any process is stored in it (the slot fields
// reserved for the server's handles stay 0; the server keeps its handles beside the slot in
// its own memory).
//
// Locks: "CMsgAllocatorMutex" guards the protocol counters and flags (40332-40338), the
// notification ids and portName; "ConxnMutex" guards slot fields that change after connect.
// Taken in that order when both are needed. The claim words and the attach count change
// only by atomic operations.
//
// The functions below work on a block in any memory (a test may use a plain buffer); the
// caller holds the lock each one names.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "common/protocol_kind.h"
#include "ipc/shared_field.h"

namespace zel {

static_assert(std::endian::native == std::endian::little);

constexpr int kMaxClients = 16;
constexpr uint8_t kFreeClientIndex = 0xFF;

struct ClientSlot {
  uint8_t clientIndex;  // own index while in use, 0xFF when free
  uint8_t linkClient;   // kLinkClientIso15765: an "ISO15765" client of the CAN link; else 0
  uint8_t reserved1[2];
  uint32_t windowHandle;      // window to notify, 0 = none
  int32_t protocolKind;       // ProtocolKind, 0 when free
  uint32_t serverInputQueue;  // reserved for the server's handles: kept 0 (see above)
  uint32_t serverSendOkEvent;
  uint32_t serverReadOkEvent;
  uint32_t serverCommandOkEvent;
  uint32_t serverConnectEvent1;
  uint32_t serverConnectEvent2;
  uint8_t filterTable[2304];  // filterCount entries: J1708 1, J1939 7, kind 4 2, CAN 9 bytes
  uint16_t filterCount;       // 0..256
  uint8_t echoTransmitted;    // echo own transmissions back (command 16)
  uint8_t receiveEnabled;     // reception on (command 18)
  uint8_t passAll;            // filter state all pass (command 3)
  uint8_t discardAll;         // filter state all discard (command 17)
  uint8_t transmitWaiter;     // client waits until its message is transmitted
  uint8_t receiveWaiter;      // client waits for a received message
  uint8_t replyWaiter;        // client waits for the adapter's reply to its command
  uint8_t reserved2[3];
  int16_t status;          // result for the waiting client
  uint8_t addressClaimed;  // the client asked for a J1939 address
  uint8_t addressLost;     // the claimed J1939 address was lost
  uint8_t j1939Address;    // the client's J1939 address
  uint8_t reserved3[3];
  uint32_t connectTime;  // tick count at connect; time stamps count from it
  uint32_t ownerToken;   // lifetime token of the process that claimed the slot; 0 unknown
};

static_assert(offsetof(ClientSlot, clientIndex) == 0);
static_assert(offsetof(ClientSlot, linkClient) == 1);
static_assert(offsetof(ClientSlot, windowHandle) == 4);
static_assert(offsetof(ClientSlot, protocolKind) == 8);
static_assert(offsetof(ClientSlot, serverInputQueue) == 12);
static_assert(offsetof(ClientSlot, serverSendOkEvent) == 16);
static_assert(offsetof(ClientSlot, serverReadOkEvent) == 20);
static_assert(offsetof(ClientSlot, serverCommandOkEvent) == 24);
static_assert(offsetof(ClientSlot, serverConnectEvent1) == 28);
static_assert(offsetof(ClientSlot, serverConnectEvent2) == 32);
static_assert(offsetof(ClientSlot, filterTable) == 36);
static_assert(offsetof(ClientSlot, filterCount) == 2340);
static_assert(offsetof(ClientSlot, echoTransmitted) == 2342);
static_assert(offsetof(ClientSlot, receiveEnabled) == 2343);
static_assert(offsetof(ClientSlot, passAll) == 2344);
static_assert(offsetof(ClientSlot, discardAll) == 2345);
static_assert(offsetof(ClientSlot, transmitWaiter) == 2346);
static_assert(offsetof(ClientSlot, receiveWaiter) == 2347);
static_assert(offsetof(ClientSlot, replyWaiter) == 2348);
static_assert(offsetof(ClientSlot, status) == 2352);
static_assert(offsetof(ClientSlot, addressClaimed) == 2354);
static_assert(offsetof(ClientSlot, addressLost) == 2355);
static_assert(offsetof(ClientSlot, j1939Address) == 2356);
static_assert(offsetof(ClientSlot, connectTime) == 2360);
static_assert(offsetof(ClientSlot, ownerToken) == 2364);
static_assert(sizeof(ClientSlot) == 2368);

// ClientSlot::linkClient of a client that connected "ISO15765": its protocolKind is CAN (it
// shares the CAN datalink and its rules), and the server's ISO-TP engine serves it in place
// of the raw CAN routing.
constexpr uint8_t kLinkClientIso15765 = 1;
inline bool IsIso15765Client(const ClientSlot& slot) {
  return LoadShared(slot.linkClient) == kLinkClientIso15765;
}

constexpr int kNotifyIds = 128;  // entries 1..127 used

// One process's share of the attach count: the managers it has attached and not yet counted
// out. `token` is the process's lifetime token (process_lifetime.h); 0 marks a free entry.
struct AttachEntry {
  uint32_t token;
  uint32_t count;
};
static_assert(sizeof(AttachEntry) == 8);
constexpr int kMaxAttachEntries = 256;  // more than the attach count (u8) can ever count

struct ConnectionBlock {
  uint32_t messageStringId;  // window-message id of the message notification
  uint32_t errorStringId;    // window-message id of the transmit-status notification
  uint8_t attachCount;       // library managers attached (atomic: AddAttach/RemoveAttach)
  uint8_t reserved1[3];
  uint32_t slotClaimed[kMaxClients];  // 0 free, 1 claimed (atomic: Claim/ReleaseClientIndex)
  ClientSlot slots[kMaxClients];
  // Who holds the attach count, so that the share of a process that died can be taken off
  // (under "CMsgAllocatorMutex").
  AttachEntry attachTable[kMaxAttachEntries];
  uint32_t serverToken;  // lifetime token of the server serving this block; 0 none yet
  uint8_t reserved2[316];
  uint8_t j1708Mode;     // 1: J1708 raw mode
  uint8_t j1708Clients;  // connected clients per protocol kind
  uint8_t j1939Clients;
  uint8_t canClients;
  uint8_t kind4Clients;
  uint8_t sipClients;
  uint8_t j1939Packetizing;           // 1 when the J1939 clients use application packetizing
  uint8_t nextNotifyId;               // next transmit-notification id, 1..127
  uint8_t notifyIdInUse[kNotifyIds];  // nonzero while that id is outstanding
  uint8_t reserved3;
  char portName[20];  // zero-terminated, "COM..." or "LPT..."
  uint8_t hardwareStatus[16];
  uint8_t j1708Info[32];        // adapter reply 53
  uint8_t j1939Info[32];        // adapter reply 37
  uint8_t kind4Info[32];        // adapter reply 69
  uint8_t canInfo[32];          // adapter reply 102
  uint8_t busStatus;            // adapter reply 18
  uint8_t adapterStatus[7];     // adapter reply 3: link flags, boot/app/hardware versions
  uint8_t command512Reply[16];  // adapter reply 20
  uint8_t command250Reply[4];   // adapter reply 25
  uint8_t command251Reply[10];  // adapter reply 27
  uint8_t canBitTiming[2];      // adapter reply 106
  uint8_t downloadStatus[3];    // adapter reply 16
  uint8_t reserved4;            // 0 at creation
  uint8_t reserved5[3];
};

static_assert(offsetof(ConnectionBlock, messageStringId) == 0);
static_assert(offsetof(ConnectionBlock, errorStringId) == 4);
static_assert(offsetof(ConnectionBlock, attachCount) == 8);
static_assert(offsetof(ConnectionBlock, slotClaimed) == 12);
static_assert(offsetof(ConnectionBlock, slots) == 76);
static_assert(offsetof(ConnectionBlock, attachTable) == 37964);
static_assert(offsetof(ConnectionBlock, serverToken) == 40012);
static_assert(offsetof(ConnectionBlock, reserved2) == 40016);
static_assert(offsetof(ConnectionBlock, j1708Mode) == 40332);
static_assert(offsetof(ConnectionBlock, j1708Clients) == 40333);
static_assert(offsetof(ConnectionBlock, j1939Clients) == 40334);
static_assert(offsetof(ConnectionBlock, canClients) == 40335);
static_assert(offsetof(ConnectionBlock, kind4Clients) == 40336);
static_assert(offsetof(ConnectionBlock, sipClients) == 40337);
static_assert(offsetof(ConnectionBlock, j1939Packetizing) == 40338);
static_assert(offsetof(ConnectionBlock, nextNotifyId) == 40339);
static_assert(offsetof(ConnectionBlock, notifyIdInUse) == 40340);
static_assert(offsetof(ConnectionBlock, reserved3) == 40468);
static_assert(offsetof(ConnectionBlock, portName) == 40469);
static_assert(offsetof(ConnectionBlock, hardwareStatus) == 40489);
static_assert(offsetof(ConnectionBlock, j1708Info) == 40505);
static_assert(offsetof(ConnectionBlock, j1939Info) == 40537);
static_assert(offsetof(ConnectionBlock, kind4Info) == 40569);
static_assert(offsetof(ConnectionBlock, canInfo) == 40601);
static_assert(offsetof(ConnectionBlock, busStatus) == 40633);
static_assert(offsetof(ConnectionBlock, adapterStatus) == 40634);
static_assert(offsetof(ConnectionBlock, command512Reply) == 40641);
static_assert(offsetof(ConnectionBlock, command250Reply) == 40657);
static_assert(offsetof(ConnectionBlock, command251Reply) == 40661);
static_assert(offsetof(ConnectionBlock, canBitTiming) == 40671);
static_assert(offsetof(ConnectionBlock, downloadStatus) == 40673);
static_assert(offsetof(ConnectionBlock, reserved4) == 40676);
static_assert(offsetof(ConnectionBlock, reserved5) == 40677);
static_assert(sizeof(ConnectionBlock) == 40680);

// The words several processes change without a lock are reached through std::atomic_ref.
static_assert(std::atomic_ref<uint8_t>::is_always_lock_free);
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);
static_assert(offsetof(ConnectionBlock, slotClaimed) %
                  std::atomic_ref<uint32_t>::required_alignment ==
              0);

constexpr uint32_t kConnectionBlockSize = sizeof(ConnectionBlock);
constexpr const char* kConnectionBlockName = "ConnectMgrMem";
constexpr const char* kAllocatorMutexName = "CMsgAllocatorMutex";
constexpr const char* kConxnMutexName = "ConxnMutex";
// Held by the running server for its whole life: a prefix has a server exactly while this
// object exists.
constexpr const char* kServerInstanceName = "zelservInstance";
// Held by a library while it attaches and looks for (or starts) the server, and by a server
// from its decision to stop until its instance object is gone: a library that attaches
// meanwhile either keeps that server serving or finds it gone and starts the next one.
constexpr const char* kServerLaunchMutexName = "ZEL_ServerLaunchMTX";

// A new block: all bytes 0, every slot's clientIndex 0xFF, nextNotifyId 1.
void InitialiseBlock(ConnectionBlock& block);

// Attach count: +1 per library manager that attaches; -1 per disconnect or detach request
// the server handles (never below 0). Both answer the new count. Lock-free.
uint8_t AddAttach(ConnectionBlock& block);
uint8_t RemoveAttach(ConnectionBlock& block);
// The same, keeping the share of the process with lifetime `token` in the attach table
// (under "CMsgAllocatorMutex"). AddAttach counts also when the table is full (that share is
// then unknown). RemoveAttach with token 0 lowers the count alone; with a token that has no
// share left it changes nothing, so a count-out that arrives after the process's share was
// reclaimed never takes off another process's attach.
uint8_t AddAttach(ConnectionBlock& block, uint32_t token);
uint8_t RemoveAttach(ConnectionBlock& block, uint32_t token);
// Takes off the whole share of every process for which `alive(token)` is false and frees its
// entries (under "CMsgAllocatorMutex"). Answers how many attaches were taken off.
uint32_t RemoveDeadAttaches(ConnectionBlock& block, bool (*alive)(uint32_t token));

// Claims the first free client index (claim word 0 -> 1 by compare-and-exchange, so two
// processes never take the same one). 0xFF when all sixteen are taken.
uint8_t ClaimClientIndex(ConnectionBlock& block);
// Frees a claimed index (claim word -> 0). Out-of-range indexes are ignored.
void ReleaseClientIndex(ConnectionBlock& block, uint8_t index);

// The protocol-compatibility rules for a connecting client of `kind` in `slot` (under
// "CMsgAllocatorMutex"). `flag` is the J1708 raw flag or the J1939 packetizing flag (0/1),
// ignored otherwise. On 0 the client is counted; otherwise nothing changes:
//   441 the kind clashes with a connected one (SIP excludes every other client, any SIP
//       client included; J1708 and kind 4 exclude each other; J1939 and CAN likewise);
//   149 a raw J1708 client while any J1708 client is connected;
//   232 a J1939 client whose packetizing flag differs from the connected J1939 clients';
//   136 not a client protocol kind.
uint16_t CheckAndCountProtocol(ConnectionBlock& block, ClientSlot& slot, int32_t kind,
                               uint8_t flag);
// Uncounts a released client of `kind` (never below 0): J1708 also clears j1708Mode; the
// last J1939 client clears j1939Packetizing. Under "CMsgAllocatorMutex".
void ReleaseProtocol(ConnectionBlock& block, int32_t kind);

// The slot as a free one: the free mark first, no protocol, no waiters, nothing received,
// every filter closed, no owner. Caller holds "ConxnMutex" (and "CMsgAllocatorMutex", under
// which the slot's protocol was uncounted first: ConnectionBlockMapping::ReleaseClientSlot).
void ClearSlot(ClientSlot& slot);

// Hands out the next transmit-notification id (1..127, after 127 comes 1) in `*id` and
// answers 0, or answers 160 when that id is still outstanding (nothing changes). Under
// "CMsgAllocatorMutex".
uint16_t TakeNotifyId(ConnectionBlock& block, uint8_t* id);
// Marks `id` free again (the server, when it posts the notification). Ids outside 1..127
// are ignored.
void FreeNotifyId(ConnectionBlock& block, uint8_t id);

// Copies `name` (at most 19 characters kept) into portName when portName is empty.
// Under "CMsgAllocatorMutex".
void RecordPortName(ConnectionBlock& block, const char* name);

// A slot's filter table holds at most kMaxFilterEntries entries of FilterEntrySize(kind)
// bytes each; 0 for a kind without filters.
constexpr uint32_t kMaxFilterEntries = 256;
constexpr uint32_t FilterEntrySize(int32_t kind) {
  switch (kind) {
    case kind::kJ1708:
      return 1;
    case kind::kJ1939:
      return 7;
    case kind::kKind4:
      return 2;
    case kind::kCan:
      return 9;
    default:
      return 0;
  }
}

// True while a client holds `slot`: its clientIndex, which other processes change at any
// time, is not the free mark.
inline bool SlotInUse(const ClientSlot& slot) {
  return LoadShared(slot.clientIndex) != kFreeClientIndex;
}

}  // namespace zel
