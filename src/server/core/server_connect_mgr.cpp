/*
 * Keeps the server's own handles for each client (an input queue and five named events) in
 * clients_, each slot guarded by its own process-local mutex, and uses them to deliver records and
 * signal clients. SetupClient, DeleteInputQueue, TeardownClient and CloseClientObjects take
 * "ConxnMutex" first and then the slot's lock, and do nothing when the named mutex is not owned.
 * Delivery, notification, link signalling and the queries take only the slot's lock. Internal
 * commands are built as ServerRequest records for the command queue, and PollRequest drains either
 * the command or the output queue.
 */
#include "server/core/server_connect_mgr.h"

#include <atomic>
#include <cstring>

#include "ipc/client_object_names.h"
#include "ipc/server_request.h"
#include "platform/window_messages.h"

namespace zel {
namespace {

// SignalLinkChange waits this long for connect2 while still holding the slot's lock, so a
// concurrent teardown of that slot can be delayed by up to this much.
constexpr uint32_t kLinkAckTimeoutMs = 1000;

// The event name comes from ClientObjectName for the object kind and slot index, so server and
// client refer to the same event.
platform::Event OpenClientEvent(ClientObject object, uint8_t i) {
  return platform::Event::CreateNamed(ClientObjectName(object, i).c_str());
}

// Flags that a library instance sets under "ConxnMutex" while the server clears them without
// it: test-and-clear in one step, so that a flag set meanwhile is never lost.
bool TakeFlag(uint8_t& flag) { return std::atomic_ref<uint8_t>(flag).exchange(0) != 0; }

}  // namespace

// mapping_ is declared before the queues, so the shared block is mapped before either queue or the
// wake-up event is made; every clients_ slot starts with no handles.
ServerConnectMgr::ServerConnectMgr()
    : commandQueue_(std::make_unique<CommandQueue>()),
      outputQueue_(std::make_unique<OutputQueue>()),
      wakeUpEvent_(platform::Event::CreateNamed("sWakeUpService")) {}

ServerConnectMgr::~ServerConnectMgr() = default;

// The caller must hold objects.lock; resetting the pointer destroys only the server's handle of
// the queue.
void ServerConnectMgr::CloseInputQueueLocked(ClientObjects& objects) { objects.inputQueue.reset(); }

void ServerConnectMgr::SetupClient(uint8_t i, uint32_t inputQueueSize) {
  if (i >= kMaxClients) return;
  platform::ScopedLock conxn(ConnectionMutex());
  // When the named mutex cannot be taken, the slot keeps whatever handles it had.
  if (!conxn.Owns()) return;
  ClientObjects& objects = clients_[i];
  std::lock_guard lock(objects.lock);
  // A slot set up twice (a repeated connect request) replaces its handles.
  objects.inputQueue = std::make_unique<InputQueue>(
      ClientObjectName(ClientObject::kInputQueue, i).c_str(), inputQueueSize);
  objects.sendOk = OpenClientEvent(ClientObject::kSendOkEvent, i);
  objects.readOk = OpenClientEvent(ClientObject::kReadOkEvent, i);
  objects.commandOk = OpenClientEvent(ClientObject::kCommandOkEvent, i);
  objects.connect1 = OpenClientEvent(ClientObject::kConnectEvent1, i);
  objects.connect2 = OpenClientEvent(ClientObject::kConnectEvent2, i);
}

void ServerConnectMgr::DeleteInputQueue(uint8_t i) {
  if (i >= kMaxClients) return;
  platform::ScopedLock conxn(ConnectionMutex());
  if (!conxn.Owns()) return;
  std::lock_guard lock(clients_[i].lock);
  CloseInputQueueLocked(clients_[i]);
}

void ServerConnectMgr::TeardownClient(uint8_t i, bool commandDone) {
  if (i >= kMaxClients) return;
  platform::ScopedLock conxn(ConnectionMutex());
  if (!conxn.Owns()) return;
  ClientObjects& objects = clients_[i];
  {
    std::lock_guard lock(objects.lock);
    CloseInputQueueLocked(objects);
    // The event is set before it is closed below; once closed it could no longer be set.
    if (commandDone && objects.commandOk.IsOpen()) objects.commandOk.Set();
    objects.sendOk.Close();
    objects.readOk.Close();
    objects.commandOk.Close();
    objects.connect1.Close();
    objects.connect2.Close();
  }
  // This runs after the slot lock is released but while conxn is still in scope, so the slot is
  // freed under "ConxnMutex".
  if (ClientSlot* slot = Slot(i)) {
    std::atomic_ref<uint8_t>(slot->clientIndex).store(kFreeClientIndex);
  }
}

void ServerConnectMgr::CloseClientObjects(uint8_t i) {
  if (i >= kMaxClients) return;
  platform::ScopedLock conxn(ConnectionMutex());
  if (!conxn.Owns()) return;
  ClientObjects& objects = clients_[i];
  std::lock_guard lock(objects.lock);
  CloseInputQueueLocked(objects);
  objects.sendOk.Close();
  objects.readOk.Close();
  objects.commandOk.Close();
  objects.connect1.Close();
  objects.connect2.Close();
}

void ServerConnectMgr::QueueCommand(int16_t command, uint8_t i, const void* data, uint32_t length) {
  // The length check comes before the narrowing cast below, so the uint16_t cast cannot truncate a
  // payload; a negative command such as -1 is passed on as 0xFFFFFFFF.
  if (i == kNoClientIndex || length > kMaxPayloadLength || !commandQueue_) return;
  ServerRequest request;
  if (!request.Build(request::kCommand, i, 0, static_cast<uint32_t>(command), data,
                     static_cast<uint16_t>(length))) {
    return;
  }
  commandQueue_->Put(request.Data());
}

// Only the slot lock is taken. On a false result from the index or missing-queue checks, *wasEmpty
// is left untouched.
bool ServerConnectMgr::DeliverRecord(uint8_t i, const void* record, bool* wasEmpty) {
  if (i >= kMaxClients) return false;
  ClientObjects& objects = clients_[i];
  std::lock_guard lock(objects.lock);
  if (!objects.inputQueue) return false;
  *wasEmpty = objects.inputQueue->IsEmpty();
  // A full queue refuses the record and counts the refusal in the queue's statistics.
  return objects.inputQueue->Put(record);
}

// Any `which` other than the two poll constants leaves queue null and answers 0.
uint32_t ServerConnectMgr::PollRequest(void* buffer, int which) {
  SharedQueue* queue = nullptr;
  if (which == kPollCommandQueue) queue = commandQueue_.get();
  if (which == kPollOutputQueue) queue = outputQueue_.get();
  if (queue == nullptr || !queue->IsOpen()) return 0;
  // TakeRecord answers 0 for an empty queue; no separate emptiness test is needed.
  return queue->TakeRecord(buffer);
}

bool ServerConnectMgr::RequestsWaiting() const {
  return (commandQueue_ && commandQueue_->MayHaveRecords()) ||
         (outputQueue_ && outputQueue_->MayHaveRecords());
}

void ServerConnectMgr::Notify(NotifyKind kind, uint8_t i, uint32_t value) {
  if (i >= kMaxClients) return;
  // Slot is null without a block, so the early returns on a null slot also keep block from being
  // dereferenced below.
  ClientSlot* slot = Slot(i);
  ConnectionBlock* block = Block();
  ClientObjects& objects = clients_[i];
  switch (kind) {
    case NotifyKind::kCommandDone: {
      std::lock_guard lock(objects.lock);
      if (objects.commandOk.IsOpen()) objects.commandOk.Set();
      break;
    }
    case NotifyKind::kMessageQueued: {
      if (slot == nullptr) return;
      const uint32_t window = std::atomic_ref<uint32_t>(slot->windowHandle).load();
      // The window message goes only for value 255, that is, when the queue was empty before this
      // record; the reader wake below is tried for every value.
      if (window != 0 && value == kQueueWasEmpty) {
        platform::PostWindowMessage(window, block->messageStringId, kNotifyMessageParam,
                                    kQueueWasEmpty);
      }
      // TakeFlag clears receiveWaiter in the same step, so one set flag yields one wake.
      if (TakeFlag(slot->receiveWaiter)) {
        std::lock_guard lock(objects.lock);
        if (objects.sendOk.IsOpen()) objects.sendOk.Set();
      }
      break;
    }
    case NotifyKind::kTransmitDone: {
      if (slot == nullptr) return;
      const uint32_t window = std::atomic_ref<uint32_t>(slot->windowHandle).load();
      // Value 5 with a window frees id 5 and posts it, and transmitWaiter is left alone. Value 0,
      // a value of kNotifyIds or above, or no window takes the wake-the-sender branch instead.
      if (window != 0 && value >= 1 && value < kNotifyIds) {
        // Free before the message is seen: the client may hand the id out again at once.
        FreeNotifyId(*block, static_cast<uint8_t>(value));
        platform::PostWindowMessage(window, block->errorStringId, kNotifyMessageParam, value);
      } else if (TakeFlag(slot->transmitWaiter)) {
        std::lock_guard lock(objects.lock);
        if (objects.readOk.IsOpen()) objects.readOk.Set();
      }
      break;
    }
  }
}

void ServerConnectMgr::SignalLinkChange(uint8_t i) {
  if (i >= kMaxClients) return;
  ClientObjects& objects = clients_[i];
  // Held across the wait: the events must not be closed by a teardown meanwhile; a teardown
  // waits at most the 1000 ms of the acknowledgement.
  std::lock_guard lock(objects.lock);
  // Without connect1 nothing is set or awaited; connect2 is awaited only when it is open.
  if (!objects.connect1.IsOpen()) return;
  objects.connect1.Set();
  if (objects.connect2.IsOpen()) objects.connect2.Wait(kLinkAckTimeoutMs);
}

void ServerConnectMgr::WakeReader(uint8_t i) {
  if (i >= kMaxClients) return;
  std::lock_guard lock(clients_[i].lock);
  if (clients_[i].sendOk.IsOpen()) clients_[i].sendOk.Set();
}

bool ServerConnectMgr::HasInputQueue(uint8_t i) {
  if (i >= kMaxClients) return false;
  std::lock_guard lock(clients_[i].lock);
  return clients_[i].inputQueue != nullptr;
}

bool ServerConnectMgr::HasEvents(uint8_t i) {
  if (i >= kMaxClients) return false;
  std::lock_guard lock(clients_[i].lock);
  // Only commandOk is tested, as the sign that the slot's events are held.
  return clients_[i].commandOk.IsOpen();
}

}  // namespace zel
