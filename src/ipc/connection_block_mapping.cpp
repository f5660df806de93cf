/*
 * Gives one process its view of the shared ConnectionBlock. The constructor maps the named memory,
 * checks its size, and initialises the block if no one has yet. Every other method first checks
 * for a closed mapping (block_ null). Where a block operation needs it, the method takes the
 * allocator mutex and hands the work to the free functions of namespace zel. A lock that cannot be
 * had gives a neutral answer (0, false) or an error code, except for the token attach calls, which
 * fall back to the tokenless count.
 */
#include "ipc/connection_block_mapping.h"

#include "common/result_codes.h"
#include "ipc/process_lifetime.h"

namespace zel {

ConnectionBlockMapping::ConnectionBlockMapping()
    : memory_(platform::SharedMemory::CreateOrOpen(kConnectionBlockName, kConnectionBlockSize)),
      allocatorMutex_(kAllocatorMutexName),
      conxnMutex_(kConxnMutexName) {
  // A mapping that failed or is smaller than the layout is closed, not used: block_ stays null, so
  // IsOpen() is false and every later method takes its closed-mapping branch.
  if (!memory_.IsOpen() || memory_.Size() < kConnectionBlockSize) {
    memory_.Close();
    return;
  }
  created_ = !memory_.AlreadyExisted();
  auto* block = static_cast<ConnectionBlock*>(memory_.Data());
  // Every initialised block holds a nextNotifyId of 1..127, a mapping that was only just
  // created holds 0. Testing that under the allocator mutex lets an opener that comes in
  // between the creator's create and initialise do the initialisation itself, and never
  // lets either side wipe a block that someone has begun to use.
  platform::ScopedLock lock(allocatorMutex_);
  // A process that only opened the block and did not get the lock leaves it as found. The creator
  // initialises even without the lock.
  if ((lock.Owns() || created_) && std::atomic_ref<uint8_t>(block->nextNotifyId).load() == 0) {
    InitialiseBlock(*block);
  }
  block_ = block;
}

ClientSlot* ConnectionBlockMapping::Slot(uint8_t clientIndex) const {
  // An index equal to kMaxClients already answers null, so the slots array is never read past its
  // end.
  if (block_ == nullptr || clientIndex >= kMaxClients) return nullptr;
  return &block_->slots[clientIndex];
}

uint8_t ConnectionBlockMapping::AddAttach() { return block_ ? zel::AddAttach(*block_) : 0; }

uint8_t ConnectionBlockMapping::RemoveAttach() { return block_ ? zel::RemoveAttach(*block_) : 0; }

uint8_t ConnectionBlockMapping::AddAttach(uint32_t token) {
  if (!block_) return 0;
  platform::ScopedLock lock(allocatorMutex_);
  // Without the lock the count still moves through the tokenless variant. The attach is counted,
  // but no share is recorded for `token`.
  return lock.Owns() ? zel::AddAttach(*block_, token) : zel::AddAttach(*block_);
}

uint8_t ConnectionBlockMapping::RemoveAttach(uint32_t token) {
  if (!block_) return 0;
  platform::ScopedLock lock(allocatorMutex_);
  return lock.Owns() ? zel::RemoveAttach(*block_, token) : zel::RemoveAttach(*block_);
}

uint32_t ConnectionBlockMapping::RemoveDeadAttaches() {
  if (!block_) return 0;
  platform::ScopedLock lock(allocatorMutex_);
  // Liveness comes from LifetimeTokenAlive, which treats token 0 as alive, so shares with an
  // unknown owner stay. Without the lock nothing is removed and 0 is reported.
  return lock.Owns() ? zel::RemoveDeadAttaches(*block_, &LifetimeTokenAlive) : 0;
}

uint8_t ConnectionBlockMapping::AttachCount() const {
  return block_ ? std::atomic_ref<uint8_t>(block_->attachCount).load() : 0;
}

uint8_t ConnectionBlockMapping::ClaimClientIndex() {
  return block_ ? zel::ClaimClientIndex(*block_) : kFreeClientIndex;
}

void ConnectionBlockMapping::ReleaseClientIndex(uint8_t clientIndex) {
  if (block_) zel::ReleaseClientIndex(*block_, clientIndex);
}

bool ConnectionBlockMapping::ReleaseClientSlot(uint8_t clientIndex, int32_t kind) {
  ClientSlot* slot = Slot(clientIndex);
  if (slot == nullptr) return false;
  {
    platform::ScopedLock allocator(allocatorMutex_);
    if (!allocator.Owns()) return false;
    zel::ReleaseProtocol(*block_, kind);
    // The mutexes nest in this order, allocator outside and conxn inside, so ClearSlot runs under
    // both.
    platform::ScopedLock conxn(conxnMutex_);
    ClearSlot(*slot);
  }
  // The index is given back only after both locks have gone at the end of the block above, and
  // only when the protocol was uncounted and the slot cleared.
  zel::ReleaseClientIndex(*block_, clientIndex);
  return true;
}

uint16_t ConnectionBlockMapping::CheckAndCountProtocol(uint8_t clientIndex, int32_t kind,
                                                       uint8_t flag) {
  ClientSlot* slot = Slot(clientIndex);
  if (slot == nullptr) return ERR_INVALID_CLIENT_ID;
  platform::ScopedLock lock(allocatorMutex_);
  if (!lock.Owns()) return ERR_HARDWARE_NOT_RESPONDING;
  return zel::CheckAndCountProtocol(*block_, *slot, kind, flag);
}

void ConnectionBlockMapping::ReleaseProtocol(int32_t kind) {
  if (!block_) return;
  platform::ScopedLock lock(allocatorMutex_);
  if (lock.Owns()) zel::ReleaseProtocol(*block_, kind);
}

uint16_t ConnectionBlockMapping::TakeNotifyId(uint8_t* id) {
  // A closed mapping answers the same code as a lock that could not be had.
  if (!block_) return ERR_HARDWARE_NOT_RESPONDING;
  platform::ScopedLock lock(allocatorMutex_);
  if (!lock.Owns()) return ERR_HARDWARE_NOT_RESPONDING;
  return zel::TakeNotifyId(*block_, id);
}

void ConnectionBlockMapping::FreeNotifyId(uint8_t id) {
  if (!block_) return;
  platform::ScopedLock lock(allocatorMutex_);
  if (lock.Owns()) zel::FreeNotifyId(*block_, id);
}

}  // namespace zel
