#include "server/core/j1939_address_claims.h"

#include <atomic>

#include "common/protocol_kind.h"
#include "ipc/server_request.h"
#include "ipc/shared_field.h"
#include "platform/window_messages.h"
#include "zel/rp1210a.h"

namespace zel {
namespace {

constexpr int32_t kClaimLength = 10;  // address, NAME (8 bytes), mode
constexpr uint8_t kBlockingMode = 0;  // the library waits for the command's completion
constexpr uint8_t kNotifyMode = 1;
constexpr int32_t kSourceByte = 4;  // of a J1939 message: PGN (3), priority, source
constexpr uint32_t kLastNotifyId = 127;

uint64_t NameOf(const uint8_t* bytes) {
  uint64_t name = 0;
  for (int b = 7; b >= 0; --b) name = (name << 8) | bytes[b];
  return name;
}

}  // namespace

uint8_t J1939AddressClaims::HolderLocked(uint8_t address) const {
  for (int j = 0; j < kMaxClients; ++j) {
    if (clients_[j].holds && clients_[j].address == address) return static_cast<uint8_t>(j);
  }
  return kNoClientIndex;
}

uint8_t J1939AddressClaims::Holder(uint8_t address) const {
  std::lock_guard lock(lock_);
  return HolderLocked(address);
}

bool J1939AddressClaims::OnClaim(uint8_t i, const uint8_t* data, int32_t length) {
  if (i >= kMaxClients || data == nullptr || length < kClaimLength) return false;
  const uint8_t address = data[0];
  const uint64_t name = NameOf(data + 1);
  uint8_t loser = kNoClientIndex;
  bool loserNotify = false;
  {
    std::lock_guard lock(lock_);
    clients_[i].holds = false;  // a client holds one address: a new claim replaces the old
    const uint8_t holder = HolderLocked(address);
    if (holder != kNoClientIndex) {
      // Equal NAMEs: the newcomer loses, as an ECU whose claim meets its own NAME does.
      if (name >= clients_[holder].name) {
        loser = i;
      } else {
        loser = holder;
        loserNotify = clients_[holder].notify;
        clients_[holder].holds = false;
      }
    }
    if (loser != i) clients_[i] = Holding{true, address, name, data[9] == kNotifyMode};
  }
  if (loser == i) {
    TellClaimRefused(i, data[9] == kBlockingMode);
    return false;
  }
  if (loser != kNoClientIndex) TellHolderLost(loser, address, loserNotify);
  return true;
}

int J1939AddressClaims::OnRelease(uint8_t i) {
  if (i >= kMaxClients) return -1;
  std::lock_guard lock(lock_);
  if (!clients_[i].holds) return -1;
  clients_[i].holds = false;
  return clients_[i].address;
}

void J1939AddressClaims::OnClientGone(uint8_t i) {
  if (i >= kMaxClients) return;
  std::lock_guard lock(lock_);
  clients_[i].holds = false;
}

uint8_t J1939AddressClaims::OnAdapterLost(uint8_t address) {
  std::lock_guard lock(lock_);
  const uint8_t holder = HolderLocked(address);
  if (holder != kNoClientIndex) clients_[holder].holds = false;
  return holder;
}

void J1939AddressClaims::TellClaimRefused(uint8_t i, bool waiting) {
  ClientSlot* slot = connMgr_.Slot(i);
  if (slot == nullptr) return;
  platform::ScopedLock lock(connMgr_.ConnectionMutex());
  if (!lock.Owns()) return;
  // A client waiting for the command reads its status when told it is done; every client
  // finds the claim cleared 300 ms after queuing it (146), and its sends then refused. A
  // status left for a client that does not wait would end its next blocking read.
  if (waiting) slot->status = ERR_ADDRESS_CLAIM_FAILED;
  std::atomic_ref<uint8_t>(slot->addressClaimed).store(0);
}

void J1939AddressClaims::TellHolderLost(uint8_t loser, uint8_t address, bool notify) {
  ClientSlot* slot = connMgr_.Slot(loser);
  ConnectionBlock* block = connMgr_.Block();
  if (slot == nullptr || block == nullptr) return;
  uint32_t window = 0;
  {
    platform::ScopedLock lock(connMgr_.ConnectionMutex());
    if (!lock.Owns()) return;
    std::atomic_ref<uint8_t>(slot->addressLost).store(1);
    window = std::atomic_ref<uint32_t>(slot->windowHandle).load();
  }
  if (notify && window != 0) {
    platform::PostWindowMessage(window, block->errorStringId, ERR_ADDRESS_LOST, address);
  }
}

bool J1939AddressClaims::RefuseSend(uint8_t i, const uint8_t* message, int32_t length,
                                    uint32_t notifyId) {
  if (i >= kMaxClients || message == nullptr || length <= kSourceByte) return false;
  const uint8_t source = message[kSourceByte];
  {
    std::lock_guard lock(lock_);
    const uint8_t holder = HolderLocked(source);
    if (holder == kNoClientIndex || holder == i) return false;
  }
  ClientSlot* slot = connMgr_.Slot(i);
  ConnectionBlock* block = connMgr_.Block();
  if (slot == nullptr || block == nullptr) return true;
  const bool hadIt = slot->j1939Address == source && slot->addressClaimed != 0;
  const int16_t code = hadIt ? ERR_ADDRESS_LOST : ERR_ADDRESS_NEVER_CLAIMED;
  if (LoadShared(slot->transmitWaiter) != 0) {
    // A blocking send: its sender reads the code when it wakes.
    slot->status = code;
    connMgr_.Notify(NotifyKind::kTransmitDone, i, 0);
  } else if (notifyId >= 1 && notifyId <= kLastNotifyId) {
    // A notified send is told of the refusal, not of a transmission; its id is free again.
    const uint32_t window = std::atomic_ref<uint32_t>(slot->windowHandle).load();
    connMgr_.Mapping().FreeNotifyId(static_cast<uint8_t>(notifyId));
    if (window != 0) {
      platform::PostWindowMessage(window, block->errorStringId, static_cast<uint32_t>(code),
                                  source);
    }
  }
  return true;
}

}  // namespace zel
