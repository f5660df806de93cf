#pragma once
// ConnectionBlockMapping: one process's handle on the shared ConnectionBlock. Creates or
// opens "ConnectMgrMem" and the mutexes "CMsgAllocatorMutex" and "ConxnMutex"; whichever
// side comes first (library or server) initialises the block. The operations that need a
// lock take it here; an abandoned mutex (its holder died) counts as acquired.

#include <cstdint>

#include "ipc/connection_block.h"
#include "platform/named_mutex.h"
#include "platform/shared_memory.h"

namespace zel {

class ConnectionBlockMapping {
 public:
  // Maps the block, initialising it when this process is the first to map it. Closed
  // (IsOpen() false) when the mapping fails, or exists but is smaller than the layout.
  ConnectionBlockMapping();
  ConnectionBlockMapping(const ConnectionBlockMapping&) = delete;
  ConnectionBlockMapping& operator=(const ConnectionBlockMapping&) = delete;

  bool IsOpen() const { return block_ != nullptr; }
  // True when this process created the mapping (the block did not exist before).
  bool Created() const { return created_; }
  ConnectionBlock* Block() const { return block_; }
  // Slot of `clientIndex`; null for an index outside 0..15 or a closed mapping.
  ClientSlot* Slot(uint8_t clientIndex) const;

  platform::NamedMutex& AllocatorMutex() { return allocatorMutex_; }
  platform::NamedMutex& ConxnMutex() { return conxnMutex_; }

  // See connection_block.h; 0 / 0xFF / false answers on a closed mapping.
  uint8_t AddAttach();
  uint8_t RemoveAttach();
  // Under "CMsgAllocatorMutex": the attach count together with the share of the process
  // with lifetime `token` (see connection_block.h).
  uint8_t AddAttach(uint32_t token);
  uint8_t RemoveAttach(uint32_t token);
  // Under "CMsgAllocatorMutex": takes off the share of every process that has died; answers
  // how many attaches went.
  uint32_t RemoveDeadAttaches();
  // The attach count as it stands.
  uint8_t AttachCount() const;
  uint8_t ClaimClientIndex();
  void ReleaseClientIndex(uint8_t clientIndex);
  // A client leaves (its own disconnect, or the server for a dead one): under
  // "CMsgAllocatorMutex" its protocol `kind` is uncounted and its slot cleared (ClearSlot,
  // under "ConxnMutex" too), then the index is given back. False, and nothing done, when the
  // allocator mutex cannot be had.
  bool ReleaseClientSlot(uint8_t clientIndex, int32_t kind);

  // Under "CMsgAllocatorMutex": the compatibility rules for `kind` and `flag`, counting the
  // client of `clientIndex` on success (0), else 441, 149, 232 or 136 and nothing changes.
  // 129 for a bad index or a closed mapping, 142 when the lock cannot be had.
  uint16_t CheckAndCountProtocol(uint8_t clientIndex, int32_t kind, uint8_t flag);
  // Under "CMsgAllocatorMutex": uncounts a released client of `kind`.
  void ReleaseProtocol(int32_t kind);
  // Under "CMsgAllocatorMutex": a new transmit-notification id in `*id` (0) or 160.
  uint16_t TakeNotifyId(uint8_t* id);
  // Under "CMsgAllocatorMutex": frees a transmit-notification id.
  void FreeNotifyId(uint8_t id);

 private:
  platform::SharedMemory memory_;
  platform::NamedMutex allocatorMutex_;
  platform::NamedMutex conxnMutex_;
  ConnectionBlock* block_ = nullptr;
  bool created_ = false;
};

}  // namespace zel
