// ClientConnectMgr's receive path: reading received messages (blocking or not) and the
// notification thread that keeps linkState in step with the adapter link.

#include <mutex>

#include "api/runtime/client_connect_mgr.h"
#include "common/result_codes.h"
#include "platform/clock.h"

namespace zel {

using platform::ScopedLock;

void ClientConnectMgr::SetReceiveWaiter(uint8_t value) {
  ScopedLock lock(mapping_.ConxnMutex());
  if (lock.Owns()) Slot()->receiveWaiter = value;
}

int16_t ClientConnectMgr::ReadMessage(void* buffer, uint16_t size, uint8_t block) {
  if (linkState_ == kLinkDown) return -ERR_HARDWARE_NOT_RESPONDING;
  if (!EnterUse()) return -ERR_HARDWARE_NOT_RESPONDING;
  struct Leave {
    ClientConnectMgr* mgr;
    ~Leave() { mgr->LeaveUse(); }
  } leave{this};
  ClientSlot* slot = Slot();
  if (slot == nullptr || !inputQueue_) return -ERR_HARDWARE_NOT_RESPONDING;
  if (MessagesLostSinceLastRead()) return -ERR_RX_QUEUE_FULL;

  if (!inputQueue_->IsEmpty() || pieceReader_.HasMessage()) return TakeMessage(buffer, size);
  if (block == 0) return 0;

  // One blocking reader at a time: the server wakes one reader per message and clears the
  // flag, so a second reader would sleep through the next message.
  std::unique_lock<std::mutex> reading(readMutex_);
  const uint32_t timeout = requestTimeout_;
  const uint32_t start = platform::TickCount();
  for (;;) {
    if (closing_) return -ERR_HARDWARE_NOT_RESPONDING;
    SetReceiveWaiter(1);
    // Tested again with the flag set: a message queued before the server could see the flag
    // woke nobody, so it is taken now instead of waiting for the next one.
    if (inputQueue_->IsEmpty() && linkState_ != kLinkDown && !closing_) {
      uint32_t remaining = platform::kInfinite;
      if (timeout != platform::kInfinite) {
        const uint32_t elapsed = platform::TickCount() - start;
        remaining = elapsed < timeout ? timeout - elapsed : 0;
      }
      if (WaitWatchingServer(messageArrivedEvent_, remaining) != platform::WaitResult::kSignalled) {
        SetReceiveWaiter(0);
        return serverGone_ || SlotLost() ? -ERR_HARDWARE_NOT_RESPONDING : -ERR_COMMAND_TIMED_OUT;
      }
      if (slot->status != 0) {
        const int16_t status = slot->status;
        slot->status = 0;
        return static_cast<int16_t>(-status);
      }
    } else {
      SetReceiveWaiter(0);
    }
    if (linkState_ == kLinkDown || closing_) return -ERR_HARDWARE_NOT_RESPONDING;
    const int16_t n = TakeMessage(buffer, size);
    if (n != 0) return n;
    // Woken by a signal that belonged to a message already read: wait on.
  }
}

bool ClientConnectMgr::MessagesLostSinceLastRead() {
  // The server counts every message it could not put into our full queue in our entry of the
  // queue's statistics (command 205 shows the count; 206 zeroes it).
  const uint32_t refused = inputQueue_->OwnPutsRefused();
  uint32_t seen = refusedSeen_.load();
  while (refused != seen) {
    if (refusedSeen_.compare_exchange_weak(seen, refused)) return refused > seen;
  }
  return false;
}

int16_t ClientConnectMgr::TakeMessage(void* buffer, uint16_t size) {
  ClientSlot* slot = Slot();
  // ISO15765 hook: its messages come in pieces.
  if (slot != nullptr && IsIso15765Client(*slot)) {
    std::lock_guard<std::mutex> lock(pieceMutex_);
    return pieceReader_.Take(*inputQueue_, buffer, size);
  }
  return inputQueue_->GetPayload(buffer, size);
}

void ClientConnectMgr::StartNotificationThread() {
  if (notifyThread_.Started()) return;
  notifyThread_.Start([this] { NotificationThread(); });
}

void ClientConnectMgr::StopNotificationThread() {
  if (!notifyThread_.Started()) return;
  stopEvent_.Set();
  notifyThread_.Join(platform::kInfinite);
}

void ClientConnectMgr::NotificationThread() {
  threadRunning_ = true;
  for (;;) {
    const int which = platform::Event::WaitAny({&linkChangedEvent_, &stopEvent_}, kServerWatchMs);
    if (which == 1) break;
    if (which == -1 && !ServerGone() && !SlotLost()) continue;
    if (which == -1) {
      // Down for good: the server that linked this client has gone, or has taken its slot
      // back. Nothing more to follow.
      linkState_ = kLinkDown;
      stopEvent_.Wait(platform::kInfinite);
      break;
    }
    if (which == 0) {
      // The adapter link went down or came back. A client that is being detached stays
      // down whatever the server says.
      int16_t state = linkState_.load();
      while (!closing_ &&
             !linkState_.compare_exchange_weak(state, state == kLinkDown ? kLinkUp : kLinkDown)) {
      }
      linkChangeSeenEvent_.Set();
      platform::SleepMs(0);
      continue;
    }
    platform::SleepMs(1);  // a failed wait: do not spin
  }
  threadRunning_ = false;
  threadExitedEvent_.Set();
}

}  // namespace zel
