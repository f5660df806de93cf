// The connection client: attaching, claiming a client index, connecting with the protocol
// rules, registering notifications, and the teardown (Detach and the destructor).

#include "api/runtime/client_connect_mgr.h"

#include <chrono>
#include <cstring>
#include <new>

#include "common/protocol_kind.h"
#include "common/result_codes.h"
#include "ipc/client_object_names.h"
#include "ipc/process_lifetime.h"
#include "platform/clock.h"

namespace zel {

using platform::Event;
using platform::ScopedLock;

ClientConnectMgr::ClientConnectMgr() {
  mapping_.AddAttach(OwnLifetimeToken());
  statsBaseTime_ = platform::TickCount();
  // The server is watched from the first request on (a connect waits for it too): the one
  // serving the block now, or else the next one to take the block over.
  if (ConnectionBlock* block = Block()) {
    const uint32_t token = std::atomic_ref<uint32_t>(block->serverToken).load();
    if (token != 0 && LifetimeTokenAlive(token)) {
      serverToken_ = token;
    } else {
      earlierServerToken_ = token;
    }
  }
}

ClientConnectMgr::~ClientConnectMgr() {
  // The thread first: it waits on events that are closed below.
  StopNotificationThread();
  messageArrivedEvent_.Close();
  transmitDoneEvent_.Close();
  commandOkEvent_.Close();
  linkChangedEvent_.Close();
  linkChangeSeenEvent_.Close();
  stopEvent_.Close();
  threadExitedEvent_.Close();
  ScopedLock lock(mapping_.ConxnMutex());
  outputQueue_.reset();
  inputQueue_.reset();
}

uint8_t ClientConnectMgr::ClaimSlot() {
  const uint8_t index = mapping_.ClaimClientIndex();
  clientIndex_ = index;
  // The server frees the slot of a process that dies while it holds the claim.
  if (ClientSlot* slot = Slot())
    std::atomic_ref<uint32_t>(slot->ownerToken).store(OwnLifetimeToken());
  return clientIndex_;
}

bool ClientConnectMgr::ServerGone() {
  if (serverGone_.load()) return true;
  uint32_t token = serverToken_.load();
  ConnectionBlock* block = Block();
  if (block == nullptr) return false;
  if (token == 0) {
    // No server served the block when we attached: the first one to take it over since is
    // ours, also when it died before we looked.
    const uint32_t current = std::atomic_ref<uint32_t>(block->serverToken).load();
    if (current == 0 || current == earlierServerToken_) return false;
    serverToken_ = current;
    token = current;
  }
  // Another server has taken the block over, or ours has ended: its lifetime object goes
  // with its process. A server that is only slow still holds the object and is waited for.
  if (std::atomic_ref<uint32_t>(block->serverToken).load() != token || !LifetimeTokenAlive(token)) {
    serverGone_ = true;
    linkState_ = kLinkDown;
  }
  return serverGone_.load();
}

bool ClientConnectMgr::SlotLost() const {
  ClientSlot* slot = Slot();
  return slot != nullptr && ownToken_ != 0 &&
         std::atomic_ref<uint32_t>(slot->ownerToken).load() != ownToken_;
}

void ClientConnectMgr::NoteServer() {
  ConnectionBlock* block = Block();
  if (block != nullptr) serverToken_ = std::atomic_ref<uint32_t>(block->serverToken).load();
}

platform::WaitResult ClientConnectMgr::WaitWatchingServer(platform::Event& event,
                                                          uint32_t timeoutMs) {
  const uint32_t start = platform::TickCount();
  for (;;) {
    uint32_t slice = kServerWatchMs;
    if (timeoutMs != platform::kInfinite) {
      const uint32_t elapsed = platform::TickCount() - start;
      if (elapsed >= timeoutMs) return platform::WaitResult::kTimedOut;
      if (timeoutMs - elapsed < slice) slice = timeoutMs - elapsed;
    }
    const platform::WaitResult result = event.Wait(slice);
    if (result != platform::WaitResult::kTimedOut) return result;
    if (ServerGone() || SlotLost()) return platform::WaitResult::kFailed;
  }
}

void ClientConnectMgr::ReleaseSlot(uint8_t index) {
  // The token goes first: the next claimer's slot must never show ours.
  if (ClientSlot* slot = mapping_.Slot(index)) std::atomic_ref<uint32_t>(slot->ownerToken).store(0);
  mapping_.ReleaseClientIndex(index);
}

uint16_t ClientConnectMgr::Connect(int32_t kind, uint8_t flag, uint32_t outputLimit,
                                   uint32_t inputSize, const char* portName, uint8_t linkClient) {
  ClientSlot* slot = Slot();
  if (slot == nullptr) return ERR_INVALID_CLIENT_ID;

  const ObjectName queueName = ClientObjectName(ClientObject::kInputQueue, clientIndex_);
  inputQueue_.reset(new (std::nothrow)
                        InputQueue(queueName.c_str(), inputSize, inputSize, clientIndex_));
  if (!inputQueue_ || !inputQueue_->IsOpen()) {
    inputQueue_.reset();
    return ERR_NOT_ENOUGH_MEMORY;
  }
  outputQueue_.reset(new (std::nothrow) OutputQueue(outputLimit, clientIndex_));
  if (!outputQueue_ || !outputQueue_->IsOpen()) {
    outputQueue_.reset();
    inputQueue_.reset();
    return ERR_NOT_ENOUGH_MEMORY;
  }

  ConnectionBlock* block = Block();
  uint16_t result = ERR_HARDWARE_NOT_RESPONDING;
  {
    ScopedLock lock(mapping_.AllocatorMutex());
    if (lock.Owns()) {
      result = CheckAndCountProtocol(*block, *slot, kind, flag);
      // Recorded also when the kind is refused: the first port name any client gave.
      RecordPortName(*block, portName);
    }
  }
  if (result != kOk) {
    outputQueue_.reset();
    inputQueue_.reset();
    return result;
  }

  inputQueueSize_ = inputSize;
  refusedSeen_ = inputQueue_->OwnPutsRefused();  // what an earlier client of the index lost
  auto named = [&](ClientObject object) {
    return Event::CreateNamed(ClientObjectName(object, clientIndex_).c_str());
  };
  messageArrivedEvent_ = named(ClientObject::kSendOkEvent);
  transmitDoneEvent_ = named(ClientObject::kReadOkEvent);
  commandOkEvent_ = named(ClientObject::kCommandOkEvent);
  linkChangedEvent_ = named(ClientObject::kConnectEvent1);
  stopEvent_ = Event::CreateLocal();
  linkChangeSeenEvent_ = named(ClientObject::kConnectEvent2);
  threadExitedEvent_ = Event::CreateLocal();
  if (!messageArrivedEvent_.IsOpen() || !transmitDoneEvent_.IsOpen() || !commandOkEvent_.IsOpen() ||
      !linkChangedEvent_.IsOpen() || !stopEvent_.IsOpen() || !linkChangeSeenEvent_.IsOpen() ||
      !threadExitedEvent_.IsOpen()) {
    // Without its events the client could never be answered: undo the connect.
    CloseClientObjects();
    ScopedLock lock(mapping_.AllocatorMutex());
    if (lock.Owns()) ReleaseProtocol(*block, kind);
    return ERR_NOT_ENOUGH_MEMORY;
  }

  {
    ScopedLock lock(mapping_.ConxnMutex());
    std::memset(slot, 0, sizeof *slot);
    slot->connectTime = platform::TickCount();
    slot->protocolKind = kind;
    slot->receiveEnabled = 1;
    slot->discardAll = 1;
    if (linkClient == kLinkClientIso15765) {
      slot->linkClient = linkClient;
      slot->discardAll = 0;
      slot->passAll = 1;
    }
    ownToken_ = OwnLifetimeToken();
    slot->ownerToken = ownToken_;
    slot->clientIndex = clientIndex_;
  }
  {
    std::lock_guard<std::mutex> use(useMutex_);
    closing_ = false;
  }
  return kOk;
}

void ClientConnectMgr::RegisterNotifications(const char* messageName, const char* errorName,
                                             platform::WindowHandle window) {
  ConnectionBlock* block = Block();
  ClientSlot* slot = Slot();
  if (block == nullptr) return;
  ScopedLock lock(mapping_.ConxnMutex());
  if (!lock.Owns()) return;
  if (messageName != nullptr && messageName[0] != '\0') {
    block->messageStringId = platform::RegisterMessage(messageName);
  }
  if (errorName != nullptr && errorName[0] != '\0') {
    block->errorStringId = platform::RegisterMessage(errorName);
  }
  if (slot != nullptr) slot->windowHandle = window;
  windowHandle_ = window;
}

bool ClientConnectMgr::EnterUse() {
  std::lock_guard<std::mutex> lock(useMutex_);
  if (closing_) return false;
  ++inUse_;
  return true;
}

void ClientConnectMgr::LeaveUse() {
  std::lock_guard<std::mutex> lock(useMutex_);
  --inUse_;
  useDone_.notify_all();
}

void ClientConnectMgr::Detach() {
  linkState_ = kLinkDown;
  ClientSlot* slot = Slot();
  std::unique_lock<std::mutex> use(useMutex_);
  closing_ = true;
  // Wake this client's other threads that wait for a message, a transmission or a command
  // (they answer 142), and wait until every one of them has left: the queues and events
  // they use are destroyed below. The wake is repeated, since a thread may begin its wait
  // just after a wake.
  for (bool first = true; slot != nullptr && (first || inUse_ > 0); first = false) {
    const bool othersInside = inUse_ > 0;
    use.unlock();
    if (slot->receiveWaiter || othersInside) {
      {
        ScopedLock lock(mapping_.ConxnMutex());
        slot->receiveWaiter = 0;
      }
      slot->status = ERR_HARDWARE_NOT_RESPONDING;
      messageArrivedEvent_.Set();
    }
    if (slot->transmitWaiter || othersInside) {
      slot->transmitWaiter = 0;
      slot->status = ERR_HARDWARE_NOT_RESPONDING;
      transmitDoneEvent_.Set();
    }
    if (othersInside) commandOkEvent_.Set();
    use.lock();
    if (inUse_ > 0) useDone_.wait_for(use, std::chrono::milliseconds(10));
  }
  use.unlock();

  if (slot == nullptr) return;
  // A slot the server took back is no longer ours to clear (nor its index and protocol count
  // to give back: the server did that); our objects are all that is left.
  const bool lost = SlotLost();
  CloseClientObjects();
  if (lost) {
    clientIndex_ = kNoClientIndex;
    return;
  }

  // Without the allocator mutex the slot stays as it is; the index is given back all the same.
  if (!mapping_.ReleaseClientSlot(clientIndex_, slot->protocolKind)) ReleaseSlot(clientIndex_);
  clientIndex_ = kNoClientIndex;
}

void ClientConnectMgr::CloseClientObjects() {
  {
    ScopedLock lock(mapping_.ConxnMutex());
    inputQueue_.reset();
    outputQueue_.reset();
  }
  messageArrivedEvent_.Close();
  transmitDoneEvent_.Close();
  commandOkEvent_.Close();
  StopNotificationThread();
  linkChangedEvent_.Close();
  linkChangeSeenEvent_.Close();
  stopEvent_.Close();
  threadExitedEvent_.Close();
}

}  // namespace zel
