#include "server/core/server.h"

#include <cstring>

#include "common/bytes.h"
#include "common/protocol_kind.h"
#include "ipc/queue_record.h"
#include "ipc/server_request.h"
#include "ipc/shared_queue.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/timer.h"
#include "server/core/shared_field.h"
#include "server/link/extra_tick_delay.h"

namespace zel {
namespace {

constexpr const char* kInstanceName = "zelservInstance";
constexpr uint32_t kInstanceSize = 64;
constexpr uint32_t kFirstRequestPollMs = 10;
constexpr uint32_t kRegularTickMs = 100;
constexpr uint32_t kDownloadTickMs = 250;
constexpr uint32_t kIdleTicksBeforeKick = 10;
constexpr uint32_t kFailedConnectTimerMs = 50;
constexpr uint32_t kDetachTimerMs = 1;
constexpr uint32_t kParallelSettleMs = 350;
constexpr uint32_t kShutdownPauseMs = 20;
constexpr int16_t kCommandStatusQuery = 307;

// Input-queue mappings are 16 times a receive-buffer size of at most 128000 bytes; anything
// outside is not a size a library instance asks for.
constexpr uint32_t kMaxInputQueueSize = 16 * 128000;

// The protocol kind of a client slot, as far as it names one.
int32_t ProtocolOf(const ClientSlot* slot) {
  if (slot == nullptr) return 0;
  const int32_t kind = LoadShared(slot->protocolKind);
  return IsClientProtocol(kind) ? kind : 0;
}

}  // namespace

Server::Server(PortFactory* factory) : factory(factory) {}

Server::~Server() = default;

void Server::TimerProc(uint32_t timerId, uintptr_t user) {
  reinterpret_cast<Server*>(user)->OnTimer(timerId);
}

uint32_t Server::ArmTimer(uint32_t delayMs) {
  return platform::Timers::SetOneShot(delayMs, &Server::TimerProc,
                                      reinterpret_cast<uintptr_t>(this));
}

bool Server::Start() {
  // One server per prefix: library instances that find no block at the same moment each
  // start one, and two servers would share out the requests between them. The later one
  // leaves at once; the instance object goes with its holder, also when that dies.
  instance = platform::SharedMemory::CreateOrOpen(kInstanceName, kInstanceSize);
  if (!instance.IsOpen() || instance.AlreadyExisted()) return false;
  stopEvent = platform::Event::CreateLocal(false, false);
  connMgr = std::make_unique<ServerConnectMgr>();
  return true;
}

int Server::ServerMain() {
  if (!Start()) return 0;

  uint8_t record[kMaxRecordSize];
  uint32_t size = 0;
  while (size == 0) {
    platform::SleepMs(kFirstRequestPollMs);
    size = connMgr->PollRequest(record, kPollCommandQueue);
  }
  SetTimerResolution();
  {
    std::lock_guard lock(dispatchLock);
    Dispatch(record, size);
    // The scheduler must run even when the adapter never answers the first request (no kick
    // would come, and nothing would take the next request): a regular tick, unless the
    // request armed a timer itself or a kick has come meanwhile.
    if (tickTimerId.load() == 0) tickTimerId.store(ArmTimer(kRegularTickMs));
  }

  stopEvent.Wait(platform::kInfinite);
  platform::Timers::EndPeriod(timerPeriod);
  platform::SleepMs(kShutdownPauseMs);
  // Timers still pending find stopRequested set and touch nothing else.
  std::lock_guard lock(dispatchLock);
  controller.reset();
  // A library instance that finds the block gone may start the next server at once.
  instance.Close();
  connMgr.reset();
  return 0;
}

void Server::SetTimerResolution() {
  const uint32_t minimum = platform::Timers::MinPeriod();
  timerPeriod = static_cast<int16_t>(minimum) > 1 ? minimum : 1;
  platform::Timers::BeginPeriod(timerPeriod);
}

void Server::OnTimer(uint32_t timerId) {
  if (stopRequested.load()) {
    stopEvent.Set();
    return;
  }
  std::lock_guard lock(dispatchLock);
  if (stopRequested.load() || !connMgr) {
    stopEvent.Set();
    return;
  }
  uint8_t record[kMaxRecordSize];
  if (timerId == tickTimerId.load()) {
    // Regular tick: keeps the server answering while the adapter is silent. Every request
    // taken here is dispatched; none is dropped without an answer.
    ++idleTicks;
    const uint32_t size = connMgr->PollRequest(record, kPollCommandQueue);
    if (size != 0) {
      Dispatch(record, size);
    } else if (idleTicks > kIdleTicksBeforeKick) {
      if (controller) {
        const uint8_t state = controller->GetLinkState();
        // A link that is down because it carried only bad frames is still polled, so that
        // its recovery is seen even when the adapter has fallen silent meanwhile.
        const bool polled = state != LinkDown || controller->LinkFailing();
        if (polled && state != Relinking && state != Download) controller->Kick();
      }
      idleTicks = 0;
    }
  } else {
    // A kick: the adapter answered, or nothing was sent that needs an answer.
    idleTicks = 0;
    platform::Timers::Kill(tickTimerId.load());
    tickTimerId.store(0);
    if (controller) controller->ClearKickTimerId();
    uint32_t size = connMgr->PollRequest(record, kPollCommandQueue);
    // Sends wait in their queue while the worker reconfigures the adapter: a frame written
    // in the middle of its request-and-reply exchanges would be answered in the middle of
    // them.
    const bool holdSends = controller && controller->GetLinkState() == Relinking;
    if (size == 0 && !holdSends) size = connMgr->PollRequest(record, kPollOutputQueue);
    if (size != 0) {
      Dispatch(record, size);
    } else {
      StatusPoll();
    }
  }
  // Notes of messages whose frame ended unseen (its last record dropped as unknown).
  if (controller) controller->FlushQueuedNotifications();
  const bool download = controller && controller->GetLinkState() == Download;
  tickTimerId.store(ArmTimer(download ? kDownloadTickMs : extraTickDelay.load() + kRegularTickMs));
}

void Server::StatusPoll() {
  if (clientCount > 0 && controller && controller->GetLinkState() != Download) {
    controller->Command(static_cast<int32_t>(ProtocolKind::Sip), kCommandStatusQuery, nullptr, 0,
                        0);
  }
}

void Server::Dispatch(const uint8_t* record, uint32_t size) {
  if (size < kRecordHeaderSize || size > kMaxRecordSize || size != RecordStoredSize(record)) {
    return;
  }
  const int16_t code = GetI16(record + 2);
  const uint8_t i = record[kRecordClientIndexOffset];
  const uint8_t waitFlag = record[5];
  const uint32_t parameter = GetU32(record + 8);
  const uint8_t* payload = record + kRecordHeaderSize;
  const uint16_t length = RecordPayloadLength(record);

  if (code == static_cast<int16_t>(RequestCode::Detach)) {
    Detach();
    return;
  }
  // Requests come from shared memory: an index that names no slot is not acted on.
  if (i >= kMaxClients && i != kNoClientIndex) return;
  const int32_t kind = ProtocolOf(connMgr->Slot(i));

  switch (code) {
    case static_cast<int16_t>(RequestCode::Connect):
      if (i >= kMaxClients || connMgr->Slot(i) == nullptr) return;
      Connect(i, kind, waitFlag, parameter, payload, length);
      break;
    case static_cast<int16_t>(RequestCode::Disconnect):
      Disconnect(i, kind, waitFlag);
      break;
    case static_cast<int16_t>(RequestCode::Send):
      // Only a message the controller will transmit waits for a confirmation: a record kept
      // for a message never sent would pair every later confirmation with the wrong sender.
      if (controller && kind >= static_cast<int32_t>(ProtocolKind::J1708)) {
        connMgr->pendingRing.Put(record);
        controller->Transmit(kind, i, payload, length);
      }
      break;
    case static_cast<int16_t>(RequestCode::Command):
      if (controller) {
        controller->Command(kind, static_cast<int16_t>(parameter), payload, length, i);
      }
      if (waitFlag != 0) connMgr->Notify(NotifyKind::CommandDone, i, 0);
      break;
    default:
      break;  // 105 and unknown codes: nothing
  }
}

void Server::Connect(uint8_t i, int32_t kind, uint8_t waitFlag, uint32_t inputQueueSize,
                     const uint8_t* payload, uint16_t length) {
  if (inputQueueSize <= kQueueHeaderSize || inputQueueSize > kMaxInputQueueSize) return;
  ClientSlot* slot = connMgr->Slot(i);
  connMgr->SetupClient(i, inputQueueSize);

  auto refuse = [&](int16_t status) {
    slot->status = status;
    if (waitFlag != 0) connMgr->Notify(NotifyKind::CommandDone, i, 0);
    connMgr->TeardownClient(i);
  };
  if (clientCount > 0 && controller && controller->GetLinkState() == LinkDown) {
    refuse(kStatusHardwareNotConnected);
    return;
  }
  if (!controller) {
    controller = std::make_unique<AdapterController>(*connMgr, &Server::TimerProc,
                                                     reinterpret_cast<uintptr_t>(this), factory);
  }
  char portName[sizeof(ConnectionBlock::portName)] = {};
  std::memcpy(portName, connMgr->Block()->portName, sizeof portName - 1);
  if (std::strstr(portName, "LPT") != nullptr) platform::SleepMs(kParallelSettleMs);

  if (!controller->OpenDatalink(kind, i, payload, length)) {
    // The port-open status tells why; a port that opened fine (2) with the adapter link down
    // is "hardware not connected", never a value a client could take for success.
    int16_t status = controller->LinkStatus();
    if (status == PortStatus::kOpen) status = kStatusHardwareNotConnected;
    refuse(status);
    tickTimerId.store(ArmTimer(kFailedConnectTimerMs));
    return;
  }
  ++clientCount;
  if (waitFlag != 0) connMgr->Notify(NotifyKind::CommandDone, i, 0);
}

void Server::Disconnect(uint8_t i, int32_t kind, uint8_t waitFlag) {
  if (clientCount > 0) --clientCount;
  if (controller) controller->CloseDatalink(kind, i);
  if (waitFlag != 0) {
    // The input queue is gone before the client is told.
    connMgr->DeleteInputQueue(i);
    connMgr->Notify(NotifyKind::CommandDone, i, 0);
  }
  connMgr->TeardownClient(i);
  if (ConnectionBlock* block = connMgr->Block()) StopWhenDetached(RemoveAttach(*block));
}

void Server::Detach() {
  if (ConnectionBlock* block = connMgr->Block()) {
    StopWhenDetached(RemoveAttach(*block));
  } else {
    StopWhenDetached(0);
  }
  tickTimerId.store(ArmTimer(kDetachTimerMs));
}

void Server::StopWhenDetached(uint8_t attachCount) {
  if (attachCount != 0) return;
  platform::SetOwnPriorityClass(platform::PriorityClass::Normal);
  stopRequested.store(true);
}

}  // namespace zel
