/*
 * TestClient acts as the client library does in the shared-memory protocol. It claims a slot in
 * the shared mapping, creates its own input and output queues and named events, and talks to the
 * server in two ways: requests go through a command queue and messages through the output queue.
 * Requests and blocking sends wait on named events, then read the result from the slot's status
 * field. Read waits on another event after raising the slot's receiveWaiter flag. A notification
 * thread flips the link state on each connect event. Release undoes Connect and also runs from the
 * destructor.
 */
#include "server/core/test_client.h"

#include <chrono>
#include <cstring>

#include "common/bytes.h"
#include "ipc/client_object_names.h"
#include "ipc/server_request.h"
#include "platform/clock.h"
#include "platform/named_mutex.h"
#include "platform/window_messages.h"

namespace zel::test {
namespace {

// Both server and client derive the event name from the object kind and the slot index, so each
// side opens the same event.
platform::Event Named(ClientObject object, uint8_t i) {
  return platform::Event::CreateNamed(ClientObjectName(object, i).c_str());
}

// The shared slot fields are also read by the server process, so they are written atomically.
template <typename T>
void Store(T& field, T value) {
  std::atomic_ref<T>(field).store(value);
}

constexpr uint16_t kStatusTimedOut = 213;
constexpr uint16_t kStatusQueueFull = 222;
constexpr uint16_t kStatusNotConnected = 142;

}  // namespace

TestClient::TestClient() {
  // A library instance that finds the mapping already open counts itself as attached, even before
  // it connects.
  if (mapping_.IsOpen()) mapping_.AddAttach();
}

TestClient::~TestClient() { Release(); }

ClientSlot& TestClient::Slot() { return mapping_.Block()->slots[clientIndex_]; }

uint16_t TestClient::Connect(const ConnectOptions& options) {
  // When no slot is free the claim returns kFreeClientIndex, and the call fails with 131. Every
  // failure path in Connect first undoes what it set up, then sends a detach.
  clientIndex_ = mapping_.ClaimClientIndex();
  if (clientIndex_ == kFreeClientIndex) {
    SendDetach();
    return 131;
  }
  const uint8_t i = clientIndex_;
  inputQueueSize_ = options.inputQueueSize;
  inputQueue_ = std::make_unique<InputQueue>(ClientObjectName(ClientObject::kInputQueue, i).c_str(),
                                             options.inputQueueSize, options.inputQueueSize, i);
  outputQueue_ = std::make_unique<OutputQueue>(options.outputLimit, i);
  uint16_t status = 0;
  {
    // The protocol check and the port name are recorded under the allocator mutex, which Send also
    // holds while it takes notify ids.
    platform::ScopedLock lock(mapping_.AllocatorMutex());
    status = CheckAndCountProtocol(Block(), Slot(), options.kind, options.flag);
    RecordPortName(Block(), options.portName.c_str());
  }
  // A refused protocol gives back the queues and the index, so the object is left unconnected.
  if (status != 0) {
    inputQueue_.reset();
    outputQueue_.reset();
    mapping_.ReleaseClientIndex(i);
    clientIndex_ = kFreeClientIndex;
    SendDetach();
    return status;
  }
  kind_ = options.kind;
  sendOk_ = Named(ClientObject::kSendOkEvent, i);
  readOk_ = Named(ClientObject::kReadOkEvent, i);
  commandOk_ = Named(ClientObject::kCommandOkEvent, i);
  connect1_ = Named(ClientObject::kConnectEvent1, i);
  stop_ = platform::Event::CreateLocal();
  connect2_ = Named(ClientObject::kConnectEvent2, i);
  ClientSlot& slot = Slot();
  // The slot is zeroed before it is filled. A new client therefore starts with reception on and
  // discard-all set, and receives nothing until its filters are set.
  std::memset(&slot, 0, sizeof slot);
  slot.connectTime = platform::TickCount();
  slot.protocolKind = options.kind;
  slot.receiveEnabled = 1;
  slot.discardAll = 1;
  Store<uint8_t>(slot.clientIndex, i);
  // For kind 5 the shared CAN bit timing is cleared before the connect request is sent.
  if (options.kind == 5) std::memset(Block().canBitTiming, 0, 2);

  // The connect request waits until it is done; if it fails, Release takes down everything set up
  // above.
  status = Request(request::kConnect, options.parameters.data(),
                   static_cast<uint16_t>(options.parameters.size()), WaitMode::kDone);
  if (status != 0) {
    Release();
    SendDetach();
    return status;
  }
  // Link state 0 means up. The notification thread is started only after a successful connect.
  linkState_.store(0);
  StartNotificationThread();
  return 0;
}

// Release runs whatever status the server returns.
uint16_t TestClient::Disconnect() {
  const uint16_t status = Request(request::kDisconnect, nullptr, 0, WaitMode::kDone);
  Release();
  return status;
}

void TestClient::SendDetach() {
  ServerRequest request;
  request.Build(request::kDetach, clientIndex_, 0, 0);
  commandQueue_.Put(request.Data());
}

// Returns the server's status for the request, 0 for kNone once it is queued, or a local status
// code.
uint16_t TestClient::Request(int16_t code, const void* data, uint16_t length, WaitMode mode,
                             uint32_t timeoutMs) {
  if (clientIndex_ == kFreeClientIndex) return 129;
  ClientSlot& slot = Slot();
  // Status and replyWaiter are cleared first, so a result left by an earlier request is not read
  // back as this one's.
  Store<int16_t>(slot.status, 0);
  Store<uint8_t>(slot.replyWaiter, 0);
  // While the link is down, only connect and disconnect requests are let through.
  if (linkState_.load() == kLinkDownState && code != request::kConnect &&
      code != request::kDisconnect) {
    return kStatusNotConnected;
  }
  // Codes outside the request codes are command numbers, carried by a command request.
  const bool isCommand = !request::IsRequestCode(code);
  // A command number is sent as a kCommand request with the number as its parameter,
  // sign-extended, so -5 goes as 0xFFFFFFFB. A connect carries the input queue size instead.
  uint32_t parameter = 0;
  if (code == request::kConnect) parameter = inputQueueSize_;
  if (isCommand) parameter = static_cast<uint32_t>(static_cast<int32_t>(code));
  ServerRequest request;
  request.Build(isCommand ? request::kCommand : code, clientIndex_, mode == WaitMode::kDone ? 1 : 0,
                parameter, data, length);
  const uint8_t* record = request.Data();
  // replyWaiter is set before the record is queued, so it is already set when the server takes the
  // request.
  if (mode == WaitMode::kReply) Store<uint8_t>(slot.replyWaiter, 1);
  if (!commandQueue_.Put(record)) return kStatusQueueFull;
  if (mode == WaitMode::kNone) return 0;
  // On a timeout the flag is dropped, so a late reply finds no waiter; the call returns 213.
  if (commandOk_.Wait(timeoutMs) != platform::WaitResult::kSignalled) {
    Store<uint8_t>(slot.replyWaiter, 0);
    return kStatusTimedOut;
  }
  // The server's status is read, then cleared together with the flag, and returned as its unsigned
  // bits.
  const int16_t status = std::atomic_ref<int16_t>(slot.status).load();
  Store<int16_t>(slot.status, 0);
  Store<uint8_t>(slot.replyWaiter, 0);
  return static_cast<uint16_t>(status);
}

uint16_t TestClient::Command(int16_t number, const void* data, uint16_t length, WaitMode mode,
                             uint32_t timeoutMs) {
  return Request(number, data, length, mode, timeoutMs);
}

// Only kBlocking waits, on readOk_, for the transmission result in the slot's status. The other
// modes return as soon as the record is queued.
int32_t TestClient::Send(const void* message, uint16_t length, SendMode mode, uint32_t timeoutMs) {
  if (clientIndex_ == kFreeClientIndex) return -129;
  ClientSlot& slot = Slot();
  Store<int16_t>(slot.status, 0);
  Store<uint8_t>(slot.replyWaiter, 0);
  if (linkState_.load() == kLinkDownState) return kStatusNotConnected;
  uint32_t parameter = 0;
  int32_t answer = 0;
  // Sends from a window client are marked. A notified send takes a free notify id under the
  // allocator mutex, and that id is both the parameter and the answer; it is 1 in the first test,
  // and the call returns 160 when no id is free. A plain send carries 128. Without a window both
  // the parameter and the answer stay 0.
  if (windowHandle_ != 0) {
    platform::ScopedLock lock(mapping_.AllocatorMutex());
    if (mode == SendMode::kNotified) {
      uint8_t id = 0;
      if (TakeNotifyId(Block(), &id) != 0) return 160;
      parameter = id;
      answer = id;
    } else if (mode == SendMode::kPlain) {
      parameter = 128;
    }
  }
  ServerRequest request;
  request.Build(request::kSend, clientIndex_, mode == SendMode::kPlain ? 0 : 1, parameter, message,
                length);
  // transmitWaiter is set before queuing. Release also checks it, to wake a send that is still
  // waiting.
  if (mode == SendMode::kBlocking) Store<uint8_t>(slot.transmitWaiter, 1);
  bool queued;
  {
    platform::ScopedLock lock(mapping_.ConxnMutex());
    queued = outputQueue_->Put(request.Data());
  }
  if (!queued) return kStatusQueueFull;
  if (mode != SendMode::kBlocking) return answer;
  if (readOk_.Wait(timeoutMs) != platform::WaitResult::kSignalled) return kStatusTimedOut;
  const int16_t status = std::atomic_ref<int16_t>(slot.status).load();
  Store<int16_t>(slot.status, 0);
  return status;
}

// Returns the payload length, 0 for an empty non-blocking read, or a negated status.
int32_t TestClient::Read(uint8_t* buffer, uint16_t size, bool block, uint32_t timeoutMs) {
  if (linkState_.load() == kLinkDownState || !inputQueue_) return -kStatusNotConnected;
  if (!inputQueue_->IsEmpty()) return inputQueue_->GetPayload(buffer, size);
  if (!block) return 0;
  {
    // The flag is raised under the same mutex that Send and the filter setters hold.
    platform::ScopedLock lock(mapping_.ConxnMutex());
    Store<uint8_t>(Slot().receiveWaiter, 1);
  }
  // A message queued just before the flag was set would not wake us: look again.
  if (!inputQueue_->IsEmpty()) {
    Store<uint8_t>(Slot().receiveWaiter, 0);
    // The event may already have been signalled for this message, so it is reset; otherwise the
    // next blocking read would wake early.
    sendOk_.Reset();
    return inputQueue_->GetPayload(buffer, size);
  }
  if (sendOk_.Wait(timeoutMs) != platform::WaitResult::kSignalled) return -kStatusTimedOut;
  // A nonzero status here was left by Release (142) to wake the reader. It is cleared and returned
  // negated.
  const int16_t status = std::atomic_ref<int16_t>(Slot().status).load();
  if (status != 0) {
    Store<int16_t>(Slot().status, 0);
    return -status;
  }
  // The link may have gone down during the wait.
  if (linkState_.load() == kLinkDownState) return -kStatusNotConnected;
  return inputQueue_->GetPayload(buffer, size);
}

// The slot's filters are changed locally before command 3 tells the server. The table is emptied,
// so later AddFilters calls start from nothing.
uint16_t TestClient::SetAllFiltersPass() {
  {
    platform::ScopedLock lock(mapping_.ConxnMutex());
    ClientSlot& slot = Slot();
    slot.passAll = 1;
    slot.discardAll = 0;
    slot.filterCount = 0;
    std::memset(slot.filterTable, 0, sizeof slot.filterTable);
  }
  return Command(3);
}

uint16_t TestClient::SetAllFiltersDiscard() {
  {
    platform::ScopedLock lock(mapping_.ConxnMutex());
    ClientSlot& slot = Slot();
    slot.passAll = 0;
    slot.discardAll = 1;
    slot.filterCount = 0;
    std::memset(slot.filterTable, 0, sizeof slot.filterTable);
  }
  return Command(17);
}

// Walks the entries in steps of entrySize, skipping a trailing partial entry and any entry already
// in the table, including one added earlier in the same call. For example, {0x80, 0x80, 0x81} with
// size 1 adds two filters. New entries switch the slot to filtering. A table already holding 256
// entries ends the call with 161.
uint16_t TestClient::AddFilters(const std::vector<uint8_t>& entries, uint32_t entrySize) {
  std::vector<uint8_t> added;
  {
    platform::ScopedLock lock(mapping_.ConxnMutex());
    ClientSlot& slot = Slot();
    for (size_t at = 0; at + entrySize <= entries.size(); at += entrySize) {
      const uint8_t* e = entries.data() + at;
      bool known = false;
      for (uint32_t f = 0; f < slot.filterCount && !known; ++f) {
        known = std::memcmp(slot.filterTable + f * entrySize, e, entrySize) == 0;
      }
      if (known) continue;
      slot.receiveEnabled = 1;
      slot.passAll = 0;
      slot.discardAll = 0;
      if (slot.filterCount >= 256) return 161;
      std::memcpy(slot.filterTable + slot.filterCount * entrySize, e, entrySize);
      ++slot.filterCount;
      added.insert(added.end(), e, e + entrySize);
    }
  }
  // When nothing is new, no command is sent and the call returns 0.
  if (added.empty()) return 0;
  // The command follows the entry size: 1 gives 7, 7 gives 4, 2 gives 211, and any other size
  // gives 5.
  const int16_t command = entrySize == 1 ? 7 : entrySize == 7 ? 4 : entrySize == 2 ? 211 : 5;
  return Command(command, added.data(), static_cast<uint16_t>(added.size()));
}

void TestClient::SetEcho(uint8_t on) {
  platform::ScopedLock lock(mapping_.ConxnMutex());
  // Changing echo clears the input queue, so queued messages never mix forms with and without the
  // echo byte.
  if (Slot().echoTransmitted != on) inputQueue_->Clear();
  Slot().echoTransmitted = on;
}

uint16_t TestClient::SetMessageReceive(uint8_t on) {
  {
    platform::ScopedLock lock(mapping_.ConxnMutex());
    Slot().receiveEnabled = on;
  }
  // The flag is set locally first, then sent as command 18 with its one-byte value.
  return Command(18, &on, 1);
}

void TestClient::RegisterNotifications(const char* messageName, const char* errorName,
                                       uint32_t window) {
  platform::ScopedLock lock(mapping_.ConxnMutex());
  // A null or empty name leaves the registered id as it was.
  if (messageName != nullptr && *messageName != '\0') {
    Block().messageStringId = platform::RegisterMessage(messageName);
  }
  if (errorName != nullptr && *errorName != '\0') {
    Block().errorStringId = platform::RegisterMessage(errorName);
  }
  Store<uint32_t>(Slot().windowHandle, window);
  // The handle is kept locally as well, so that Send marks the requests of a window client.
  windowHandle_ = window;
}

void TestClient::StartNotificationThread() {
  notifyThread_ = std::thread([this] {
    for (;;) {
      // Index 1 is stop_ and ends the thread, as does a wait result below -1; any result other
      // than 0 loops.
      const int which = platform::Event::WaitAny({&connect1_, &stop_}, platform::kInfinite);
      if (which == 1 || which < -1) return;
      if (which != 0) continue;
      // Each connect1_ signal flips the state between up and down and counts the change. connect2_
      // answers only while acknowledge_ is set.
      linkState_.store(linkState_.load() == kLinkDownState ? 0 : kLinkDownState);
      linkChanges_.fetch_add(1);
      if (acknowledge_.load()) connect2_.Set();
    }
  });
}

void TestClient::StopNotificationThread() {
  // Does nothing when no thread is running, so Release can call it whether or not Connect got that
  // far.
  if (!notifyThread_.joinable()) return;
  stop_.Set();
  notifyThread_.join();
}

void TestClient::Release() {
  // The link is marked down first, so calls made from now on fail. With no slot held, nothing else
  // happens.
  linkState_.store(kLinkDownState);
  if (clientIndex_ == kFreeClientIndex) return;
  ClientSlot& slot = Slot();
  // exchange clears the flag and tells, in one step, whether a reader or sender was blocked. Such
  // a waiter is woken with status 142.
  if (std::atomic_ref<uint8_t>(slot.receiveWaiter).exchange(0) != 0) {
    Store<int16_t>(slot.status, kStatusNotConnected);
    sendOk_.Set();
  }
  if (std::atomic_ref<uint8_t>(slot.transmitWaiter).exchange(0) != 0) {
    Store<int16_t>(slot.status, kStatusNotConnected);
    readOk_.Set();
  }
  {
    platform::ScopedLock lock(mapping_.ConxnMutex());
    // The queues are destroyed under ConxnMutex, which Send and Read also hold while they use the
    // slot.
    inputQueue_.reset();
    outputQueue_.reset();
  }
  StopNotificationThread();
  sendOk_.Close();
  readOk_.Close();
  commandOk_.Close();
  connect1_.Close();
  connect2_.Close();
  stop_.Close();
  // The slot goes back with kind_, and then both the index and kind_ are reset.
  mapping_.ReleaseClientSlot(clientIndex_, kind_);
  clientIndex_ = kFreeClientIndex;
  kind_ = 0;
}

}  // namespace zel::test
