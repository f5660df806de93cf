// ClientConnectMgr's requests: the common frame of every request, connect and disconnect,
// sends, the hardware status, carrying out a command's plan and waiting for its completion.
// Every record is built whole by ServerRequest::Build just before it is queued.

#include <cstring>
#include <mutex>

#include "api/runtime/client_connect_mgr.h"
#include "api/runtime/j1939_address_check.h"
#include "common/iso15765.h"
#include "common/protocol_kind.h"
#include "common/result_codes.h"
#include "ipc/hardware_status.h"
#include "ipc/process_lifetime.h"
#include "platform/clock.h"

namespace zel {

using platform::ScopedLock;

namespace {

// The parameter of an unnotified send from a windowed client: the first number that is no
// notification id.
constexpr uint8_t kNoNotifyId = kNotifyIds;
constexpr uint16_t kJ1939ClaimFreeLength = 15;  // shorter J1939 messages need no address claim
// The server reports a refused address claim within this time of its queuing.
constexpr uint32_t kAddressClaimSettleMs = 300;

// Leaves the manager's use count when the scope ends.
template <typename Leave>
class ScopeExit {
 public:
  explicit ScopeExit(Leave leave) : leave_(leave) {}
  ~ScopeExit() { leave_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Leave leave_;
};

}  // namespace

int16_t ClientConnectMgr::Request(int16_t code, void* data, uint16_t length, uint8_t wait,
                                  uint8_t block) {
  if (code == request::kDetach) {
    // No checks at all: also a manager without a client index counts itself out this way.
    // The token says whose share of the attach count this is.
    ServerRequest record;
    record.Build(request::kDetach, clientIndex_, wait, OwnLifetimeToken());
    commandQueue_.Put(record.Data());
    return kOk;
  }

  if (!EnterUse()) return ERR_HARDWARE_NOT_RESPONDING;
  ScopeExit leave([this] { LeaveUse(); });
  ClientSlot* slot = Slot();
  if (slot == nullptr) return ERR_INVALID_CLIENT_ID;
  if (data == nullptr && length != 0) return ERR_INVALID_BUFFER;

  const bool connectOrDisconnect = code == request::kConnect || code == request::kDisconnect;
  if (linkState_ == kLinkDown && !connectOrDisconnect) {
    ResetStatus();
    return ERR_HARDWARE_NOT_RESPONDING;
  }

  switch (code) {
    case request::kConnect:
    case request::kDisconnect: {
      ServerRequest record;
      if (code == request::kConnect) {
        if (length > kMaxPayloadLength) return ERR_MESSAGE_TOO_LONG;
        record.Build(request::kConnect, clientIndex_, wait, inputQueueSize_, data, length);
        if (slot->protocolKind == kind::kCan) {
          // The second bit-timing byte: its two segment fields must add up to 1..22.
          const uint8_t b = length >= 2 ? static_cast<const uint8_t*>(data)[1] : 0;
          const int segments = (b & 0x0F) + ((b & 0x7F) >> 4);
          if (segments == 0 || segments > 22) {
            ResetStatus();
            return ERR_INVALID_CAN_BIT_TIME;
          }
          std::memset(Block()->canBitTiming, 0, sizeof Block()->canBitTiming);
        }
      } else {
        record.Build(request::kDisconnect, clientIndex_, wait, 0);
      }
      std::unique_lock<std::mutex> waiting(waitMutex_);
      if (closing_) return ERR_HARDWARE_NOT_RESPONDING;
      // Nobody would take a disconnect of a client whose server has died, and one whose slot
      // the server took back would name an index that may be another client's by now.
      if (code == request::kDisconnect && (ServerGone() || SlotLost())) {
        return ERR_HARDWARE_NOT_RESPONDING;
      }
      slot->status = 0;
      slot->replyWaiter = 0;
      commandOkEvent_.Reset();
      if (!commandQueue_.Put(record.Data())) return ERR_COMMAND_QUEUE_FULL;
      const int16_t answer = WaitForCompletion(commandOkEvent_);
      if (answer == kOk && code == request::kConnect) {
        NoteServer();
        linkState_ = kLinkUp;
        StartNotificationThread();
      }
      return answer;
    }
    case request::kSend:
      return Send(data, length, wait, block);
    case request::kHardwareStatus:
      ResetStatus();
      return HardwareStatus(data);
    default:
      return RunCommand(code, static_cast<uint8_t*>(data), length, wait);
  }
}

// Clears the status of an earlier request, unless another thread of this client is waiting
// for its own request: that status is then the other thread's.
void ClientConnectMgr::ResetStatus() {
  ClientSlot* slot = Slot();
  if (slot == nullptr || !waitMutex_.try_lock()) return;
  slot->status = 0;
  slot->replyWaiter = 0;
  waitMutex_.unlock();
}

int16_t ClientConnectMgr::WaitForCompletion(platform::Event& event) {
  ClientSlot* slot = Slot();
  const platform::WaitResult result = WaitWatchingServer(event, requestTimeout_);
  if (closing_) return ERR_HARDWARE_NOT_RESPONDING;
  if (result != platform::WaitResult::kSignalled && (serverGone_ || SlotLost())) {
    slot->replyWaiter = 0;
    return ERR_HARDWARE_NOT_RESPONDING;
  }
  if (result != platform::WaitResult::kSignalled) {
    slot->replyWaiter = 0;
    return ERR_COMMAND_TIMED_OUT;
  }
  const int16_t answer = slot->status;
  slot->status = 0;
  slot->replyWaiter = 0;
  return answer;
}

int16_t ClientConnectMgr::Send(const void* data, uint16_t length, uint8_t wait, uint8_t block) {
  ClientSlot* slot = Slot();
  ConnectionBlock* connection = Block();
  // A record beyond 2000 bytes cannot be queued at all; a longer ISO15765 message goes in
  // pieces (common/iso15765.h): the leading ones first, the last as this send's record.
  const bool pieces = length > kMaxPayloadLength && IsIso15765Client(*slot);
  if (length > kMaxPayloadLength && !pieces) return ERR_MESSAGE_TOO_LONG;
  if (!outputQueue_) return ERR_COMMAND_QUEUE_FULL;
  const uint16_t leading =
      pieces ? static_cast<uint16_t>((length - 1) / kMaxPayloadLength * kMaxPayloadLength) : 0;

  int16_t answer = kOk;
  uint8_t notifyId = 0;
  uint32_t parameter = 0;
  if (windowHandle_ != 0) {
    ScopedLock lock(mapping_.AllocatorMutex());
    if (lock.Owns()) {
      if (wait == 1 && block == 0) {
        if (TakeNotifyId(*connection, &notifyId) != 0) return ERR_MAX_NOTIFY_EXCEEDED;
        parameter = notifyId;
        answer = notifyId;
      } else if (wait == 0) {
        parameter = kNoNotifyId;
      }
    }
  }
  ServerRequest record;
  record.Build(request::kSend, clientIndex_, wait, parameter,
               static_cast<const uint8_t*>(data) + leading, static_cast<uint16_t>(length - leading));
  if (pieces) record.SetPiece(iso15765::kPieceLast);
  // The leading pieces: never notified, never waited for.
  auto putLeading = [&] {
    for (uint16_t at = 0; at < leading; at += kMaxPayloadLength) {
      ServerRequest piece;
      piece.Build(request::kSend, clientIndex_, 0, kNoNotifyId, static_cast<const uint8_t*>(data) + at,
                  kMaxPayloadLength);
      piece.SetPiece(at == 0 ? iso15765::kPieceFirst : iso15765::kPieceMore);
      if (!outputQueue_->Put(piece.Data())) return false;
    }
    return true;
  };
  // A send that queued nothing gives its id back: no notification will ever free it.
  auto giveBackId = [&] {
    if (notifyId == 0) return;
    ScopedLock lock(mapping_.AllocatorMutex());
    if (lock.Owns()) FreeNotifyId(*connection, notifyId);
  };

  std::unique_lock<std::mutex> waiting(waitMutex_, std::defer_lock);
  if (block != 0) {
    waiting.lock();
    if (closing_) {
      giveBackId();
      return ERR_HARDWARE_NOT_RESPONDING;
    }
    slot->status = 0;
    slot->replyWaiter = 0;
    transmitDoneEvent_.Reset();
    slot->transmitWaiter = 1;
  } else {
    ResetStatus();
  }

  int16_t refusal = kOk;
  {
    ScopedLock lock(mapping_.ConxnMutex());
    if (!lock.Owns()) {
      refusal = ERR_COMMAND_QUEUE_FULL;
    } else if (slot->protocolKind == kind::kJ1939 && slot->addressClaimed == 0 &&
               length >= kJ1939ClaimFreeLength) {
      refusal = ERR_ADDRESS_NEVER_CLAIMED;
    } else if (slot->protocolKind == kind::kJ1939 && slot->addressClaimed == 1 &&
               slot->addressLost == 1) {
      slot->addressClaimed = 0;
      refusal = ERR_ADDRESS_LOST;
    } else if (slot->protocolKind == kind::kJ1939 &&
               J1939SourceHeldByAnother(*connection, clientIndex_,
                                        static_cast<const uint8_t*>(data), length)) {
      refusal = ERR_ADDRESS_NEVER_CLAIMED;  // another client of the adapter holds the address
    } else if (!putLeading() || !outputQueue_->Put(record.Data())) {
      refusal = ERR_COMMAND_QUEUE_FULL;
    }
  }
  if (refusal != kOk) {
    if (block != 0) slot->transmitWaiter = 0;
    giveBackId();
    return refusal;
  }
  if (block == 0) return answer;
  const int16_t result = WaitForCompletion(transmitDoneEvent_);
  if (result == ERR_COMMAND_TIMED_OUT) slot->transmitWaiter = 0;
  return result;
}

int16_t ClientConnectMgr::HardwareStatus(void* data) {
  ConnectionBlock* block = Block();
  QueueStats own{};
  const bool received = inputQueue_ && inputQueue_->CopyOwnStats(&own) && own.recordsQueuedPeak > 0;
  const uint8_t bus = block->busStatus;
  const uint8_t flags = block->adapterStatus[0];
  // The bus state's error bits, shown for the CAN-based links.
  auto busErrors = [bus](zel::HardwareStatus::Link& link) {
    link.busOff = bus == 0x50;
    link.errorActive = bus == 0x30;
    link.errorPassive = bus == 0x40;
  };

  uint8_t status[kHardwareStatusSize];
  static_assert(sizeof status == sizeof block->hardwareStatus);
  {
    ScopedLock lock(mapping_.AllocatorMutex());
    zel::HardwareStatus hw;
    hw.present = true;
    hw.externalDevice = true;
    hw.clients = static_cast<uint8_t>(block->j1708Clients + block->j1939Clients +
                                      block->canClients + block->kind4Clients + block->sipClients);
    hw.j1939 = {(flags & 0x40) != 0, block->j1939Clients > 0 && received, false, false, false,
                block->j1939Clients};
    busErrors(hw.j1939);
    hw.j1708 = {(flags & 0x01) != 0, block->j1708Clients > 0 && received && bus == 1, false,
                false, false, block->j1708Clients};
    hw.can = {(flags & 0x20) != 0, block->canClients > 0 && received, false, false, false,
              block->canClients};
    busErrors(hw.can);
    hw.kind4 = {(flags & 0x02) != 0, block->kind4Clients > 0 && received && bus == 1, false,
                false, false, block->kind4Clients};
    EncodeHardwareStatus(hw, status);
    // Kept in the block: commands 0 and 305 read the client count as last assembled.
    std::memcpy(block->hardwareStatus, status, sizeof status);
  }
  if (data != nullptr) std::memcpy(data, status, sizeof status);
  return kOk;
}

int16_t ClientConnectMgr::RunCommand(int16_t code, uint8_t* data, uint16_t length, uint8_t wait) {
  ClientSlot* slot = Slot();
  CommandContext context{code,
                         data,
                         length,
                         wait,
                         *slot,
                         *Block(),
                         mapping_.ConxnMutex(),
                         filters_,
                         requestTimeout_,
                         inputQueue_.get(),
                         outputQueue_.get(),
                         statsBaseTime_};
  const CommandPlan plan = CommandTable::Plan(context);
  if (!plan.queue) {
    ResetStatus();
    return plan.answer;
  }

  std::unique_lock<std::mutex> waiting(waitMutex_, std::defer_lock);
  const bool waits = plan.wait != CommandWait::kNone;
  if (waits) {
    waiting.lock();
    if (closing_) return ERR_HARDWARE_NOT_RESPONDING;
    slot->status = 0;
    slot->replyWaiter = 0;
    // A late signal of an earlier, timed-out request must not complete this one.
    commandOkEvent_.Reset();
    if (plan.wait == CommandWait::kReply) slot->replyWaiter = 1;
  } else {
    ResetStatus();
  }

  const uint32_t queuedAt = platform::TickCount();
  if (plan.length > kMaxPayloadLength) {
    slot->replyWaiter = 0;
    return ERR_MESSAGE_TOO_LONG;  // no request record holds it
  }
  const int16_t queued = plan.queueCode != 0 ? plan.queueCode : code;
  ServerRequest record;
  if (!record.Build(request::kCommand, clientIndex_, plan.waitFlag,
                    static_cast<uint32_t>(int32_t{queued}), data, plan.length) ||
      !commandQueue_.Put(record.Data())) {
    slot->replyWaiter = 0;
    return ERR_COMMAND_QUEUE_FULL;
  }

  int16_t answer = plan.answer;
  if (waits) {
    answer = WaitForCompletion(commandOkEvent_);
  } else if (plan.readStatusNow) {
    answer = slot->status;
    slot->status = 0;
  }
  if (plan.addressCheck) {
    // The server reports a failed claim by clearing the claim; give it the time to.
    const uint32_t elapsed = platform::TickCount() - queuedAt;
    if (elapsed < kAddressClaimSettleMs) platform::SleepMs(kAddressClaimSettleMs - elapsed);
    if (answer == kOk && slot->addressClaimed == 0) answer = ERR_ADDRESS_CLAIM_FAILED;
    // The server's report of the refusal is answered here; left in the slot it would end
    // the client's next blocking read.
    if (answer == ERR_ADDRESS_CLAIM_FAILED && slot->status == ERR_ADDRESS_CLAIM_FAILED) {
      slot->status = 0;
    }
  }
  return CommandTable::Finish(plan, *Block(), data, answer);
}

}  // namespace zel
