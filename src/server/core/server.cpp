#include "server/core/server.h"

#include <cstring>

#include "common/bytes.h"
#include "common/iso15765.h"
#include "common/protocol_kind.h"
#include "common/result_codes.h"
#include "ipc/process_lifetime.h"
#include "ipc/queue_record.h"
#include "ipc/server_request.h"
#include "ipc/shared_field.h"
#include "ipc/shared_queue.h"
#include "ipc/vendor_commands.h"
#include "platform/clock.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/timer.h"
#include "server/link/adapter_link_state.h"
#include "server/link/port.h"

namespace zel {
namespace {

constexpr uint32_t kInstanceSize = 64;
constexpr uint32_t kFirstRequestPollMs = 10;
constexpr uint32_t kRegularTickMs = 100;
constexpr uint32_t kDownloadTickMs = 250;
constexpr uint32_t kIdleTicksBeforeKick = 10;
constexpr uint32_t kFailedConnectTimerMs = 50;
constexpr uint32_t kDetachTimerMs = 1;
constexpr uint32_t kParallelSettleMs = 350;
constexpr uint32_t kShutdownPauseMs = 20;
// How often the server looks for clients whose process has died.
constexpr uint32_t kReclaimIntervalMs = 500;

// Input-queue mappings are 16 times a receive-buffer size of at most 128000 bytes; anything
// outside is not a size a library instance asks for.
constexpr uint32_t kMaxInputQueueSize = 16 * 128000;

// The protocol kind of a client slot, as far as it names one.
int32_t ProtocolOf(const ClientSlot* slot) {
  if (slot == nullptr) return 0;
  const int32_t kind = LoadShared(slot->protocolKind);
  return kind::IsClientProtocol(kind) ? kind : 0;
}

}  // namespace

Server::Server(PortFactory* factory) : factory_(factory) {}

Server::~Server() = default;

void Server::TimerProc(uint32_t timerId, uintptr_t user) {
  reinterpret_cast<Server*>(user)->OnTimer(timerId);
}

bool Server::KickNowProc(uintptr_t user) { return reinterpret_cast<Server*>(user)->KickNow(); }

bool Server::KickNow() {
  // Never waits for the scheduler: its holder may be waiting for this very thread (a reply
  // of the adapter), and a kick that cannot run now simply runs on the timer thread.
  std::unique_lock lock(dispatchLock_, std::try_to_lock);
  if (!lock.owns_lock() || stopRequested_.load() || !connMgr_ || !controller_) return false;
  if (controller_->GetLinkState() != LinkState::kUp) return false;
  if (platform::TickCount() - lastReclaim_ >= kReclaimIntervalMs) return false;
  if (connMgr_->RequestsWaiting()) return false;
  // As a kick that found no request (OnTimer), without the timer thread.
  idleTicks_ = 0;
  platform::Timers::Kill(tickTimerId_.load());
  StatusPoll();
  tickTimerId_.store(ArmTimer(TickMs()));
  return true;
}

uint32_t Server::ArmTimer(uint32_t delayMs) {
  return platform::Timers::SetOneShot(delayMs, &Server::TimerProc,
                                      reinterpret_cast<uintptr_t>(this));
}

bool Server::Start() {
  // One server per prefix: library instances that find no block at the same moment each
  // start one, and two servers would share out the requests between them. The later one
  // leaves at once; the instance object goes with its holder, also when that dies.
  instance_ = platform::SharedMemory::CreateOrOpen(kServerInstanceName, kInstanceSize);
  if (!instance_.IsOpen() || instance_.AlreadyExisted()) return false;

  stopEvent_ = platform::Event::CreateLocal(false, false);
  connMgr_ = std::make_unique<ServerConnectMgr>();
  // Clients of a server that died before us find another token here and know that theirs
  // has gone.
  if (ConnectionBlock* block = connMgr_->Block()) {
    std::atomic_ref<uint32_t>(block->serverToken).store(OwnLifetimeToken());
  }
  return true;
}

int Server::ServerMain() {
  if (!Start()) return 0;

  ServerRequest request;
  uint32_t size = 0;
  uint32_t pollReclaim = platform::TickCount();
  while (size == 0) {
    platform::SleepMs(kFirstRequestPollMs);
    size = connMgr_->PollRequest(request.Buffer(), kPollCommandQueue);
    // Started for clients that died before asking anything: nobody would ever stop us.
    if (size == 0 && platform::TickCount() - pollReclaim >= kReclaimIntervalMs) {
      pollReclaim = platform::TickCount();
      if (connMgr_->Mapping().RemoveDeadAttaches() > 0 && StopIfNobodyAttached()) return 0;
    }
  }
  SetTimerResolution();
  {
    std::lock_guard lock(dispatchLock_);
    Dispatch(request, size);
    // The scheduler must run even when the adapter never answers the first request (no kick
    // would come, and nothing would take the next request): a regular tick, unless the
    // request armed a timer itself or a kick has come meanwhile.
    if (tickTimerId_.load() == 0) tickTimerId_.store(ArmTimer(kRegularTickMs));
  }

  // The decision to stop is taken under the launch lock and held through the teardown: a
  // library that attached since the last client left keeps us serving; one that comes during
  // the teardown finds no instance afterwards and starts the next server.
  platform::NamedMutex launchMutex(kServerLaunchMutexName);
  for (;;) {
    stopEvent_.Wait(platform::kInfinite);
    const bool locked = launchMutex.IsOpen() && launchMutex.Lock() != platform::LockResult::kFailed;
    if (!locked || connMgr_->Mapping().AttachCount() == 0) {
      if (!locked) launchMutex.Close();
      break;
    }
    launchMutex.Unlock();
    std::lock_guard lock(dispatchLock_);
    stopRequested_.store(false);
    platform::SetOwnPriorityClass(platform::PriorityClass::kRealtime);
    tickTimerId_.store(ArmTimer(kRegularTickMs));
  }
  platform::Timers::EndPeriod(timerPeriod_);
  platform::SleepMs(kShutdownPauseMs);
  // Timers still pending find stopRequested set and touch nothing else.
  std::lock_guard lock(dispatchLock_);
  controller_.reset();
  // A library instance that finds the block gone may start the next server at once.
  instance_.Close();
  connMgr_.reset();
  if (launchMutex.IsOpen()) launchMutex.Unlock();
  return 0;
}

bool Server::StopIfNobodyAttached() {
  // Under the launch lock, as the stop after serving: a library that attaches at this moment
  // either keeps us or, once the instance is gone, starts the next server.
  platform::NamedMutex launchMutex(kServerLaunchMutexName);
  platform::ScopedLock lock(launchMutex);
  if (connMgr_->Mapping().AttachCount() != 0) return false;
  instance_.Close();
  connMgr_.reset();
  return true;
}

void Server::SetTimerResolution() {
  const uint32_t minimum = platform::Timers::MinPeriod();
  timerPeriod_ = static_cast<int16_t>(minimum) > 1 ? minimum : 1;
  platform::Timers::BeginPeriod(timerPeriod_);
}

void Server::OnTimer(uint32_t timerId) {
  if (stopRequested_.load()) {
    stopEvent_.Set();
    return;
  }
  std::lock_guard lock(dispatchLock_);
  if (stopRequested_.load() || !connMgr_) {
    stopEvent_.Set();
    return;
  }
  ServerRequest request;
  if (timerId == tickTimerId_.load()) {
    // Regular tick: keeps the server answering while the adapter is silent. Every request
    // taken here is dispatched; none is dropped without an answer.
    ++idleTicks_;
    const uint32_t size = connMgr_->PollRequest(request.Buffer(), kPollCommandQueue);
    if (size != 0) {
      Dispatch(request, size);
    } else if (idleTicks_ > kIdleTicksBeforeKick) {
      if (controller_) {
        const LinkState state = controller_->GetLinkState();
        // A link that is down because it carried only bad frames is still polled, so that
        // its recovery is seen even when the adapter has fallen silent meanwhile.
        const bool polled = state != LinkState::kDown || controller_->LinkFailing();
        if (polled && state != LinkState::kRelinking && state != LinkState::kDownload)
          controller_->Kick();
      }
      idleTicks_ = 0;
    }
  } else {
    // A kick: the adapter answered, or nothing was sent that needs an answer.
    idleTicks_ = 0;
    platform::Timers::Kill(tickTimerId_.load());
    tickTimerId_.store(0);
    if (controller_) controller_->ClearKickTimerId();
    uint32_t size = connMgr_->PollRequest(request.Buffer(), kPollCommandQueue);
    // Sends wait in their queue while the worker reconfigures the adapter: a frame written
    // in the middle of its request-and-reply exchanges would be answered in the middle of
    // them.
    const bool holdSends = controller_ && controller_->GetLinkState() == LinkState::kRelinking;
    if (size == 0 && !holdSends) size = connMgr_->PollRequest(request.Buffer(), kPollOutputQueue);
    if (size != 0) {
      Dispatch(request, size);
    } else {
      StatusPoll();
    }
  }
  if (platform::TickCount() - lastReclaim_ >= kReclaimIntervalMs) {
    lastReclaim_ = platform::TickCount();
    ReclaimDeadClients();
  }
  // Notes of messages whose frame ended unseen (its last record dropped as unknown).
  if (controller_) controller_->FlushQueuedNotifications();
  tickTimerId_.store(ArmTimer(TickMs()));
}

uint32_t Server::TickMs() const {
  const bool download = controller_ && controller_->GetLinkState() == LinkState::kDownload;
  return download ? kDownloadTickMs : portState_.extraTickDelay.load() + kRegularTickMs;
}

void Server::StatusPoll() {
  if (clientCount_ > 0 && controller_ && controller_->GetLinkState() != LinkState::kDownload) {
    controller_->Command(kind::kSip, vendor_command::kStatusQuery, nullptr, 0, 0);
  }
}

void Server::Dispatch(const ServerRequest& request, uint32_t takenBytes) {
  if (!request.IsValid(takenBytes)) return;
  const int16_t code = request.Code();
  const uint8_t i = request.ClientIndex();
  const uint8_t waitFlag = request.WaitFlag();
  const uint32_t parameter = request.Parameter();
  const uint8_t* payload = request.Payload();
  const uint16_t length = request.PayloadLength();

  if (code == request::kDetach) {
    Detach(parameter);
    return;
  }
  // Requests come from shared memory: an index that names no slot is not acted on.
  if (i >= kMaxClients && i != kNoClientIndex) return;
  const int32_t kind = ProtocolOf(connMgr_->Slot(i));

  switch (code) {
    case request::kConnect:
      if (i >= kMaxClients || connMgr_->Slot(i) == nullptr) return;
      Connect(i, kind, waitFlag, parameter, payload, length);
      break;
    case request::kDisconnect:
      Disconnect(i, kind, waitFlag);
      break;
    case request::kSend:
      // Only a message the controller will transmit waits for a confirmation: a record kept
      // for a message never sent would pair every later confirmation with the wrong sender.
      if (controller_ && kind >= kind::kJ1708) {
        // ISO15765 hook: the ISO-TP engine segments the message and sends its frames.
        if (i < kMaxClients && IsIso15765Client(*connMgr_->Slot(i))) {
          controller_->IsoTp().Send(i, request);
          // A leading piece puts nothing on the link, so no confirmation will kick the
          // scheduler for the next one.
          const uint8_t piece = request.Piece();
          if (piece == iso15765::kPieceFirst || piece == iso15765::kPieceMore) controller_->Kick();
          break;
        }
        // J1939: no send from an address another client holds.
        if (kind == kind::kJ1939 && controller_->RefuseJ1939Send(i, payload, length, parameter)) {
          break;
        }
        controller_->TransmitRequest(request, kind, i);
      }
      break;
    case request::kCommand:
      if (controller_) {
        controller_->Command(kind, static_cast<int16_t>(parameter), payload, length, i);
      }
      if (waitFlag != 0) connMgr_->Notify(NotifyKind::kCommandDone, i, 0);
      break;
    default:
      break;  // 105 and unknown codes: nothing
  }
}

void Server::Connect(uint8_t i, int32_t kind, uint8_t waitFlag, uint32_t inputQueueSize,
                     const uint8_t* payload, uint16_t length) {
  if (inputQueueSize <= kQueueHeaderSize || inputQueueSize > kMaxInputQueueSize) return;
  ClientSlot* slot = connMgr_->Slot(i);
  connMgr_->SetupClient(i, inputQueueSize);

  auto refuse = [&](int16_t status) {
    slot->status = status;
    connMgr_->TeardownClient(i, waitFlag != 0);
  };
  if (clientCount_ > 0 && controller_ && controller_->GetLinkState() == LinkState::kDown) {
    refuse(ERR_HARDWARE_NOT_RESPONDING);
    return;
  }
  if (!controller_) {
    controller_ = std::make_unique<AdapterController>(
        *connMgr_, &Server::TimerProc, reinterpret_cast<uintptr_t>(this), portState_, factory_);
    controller_->SetKickNow(&Server::KickNowProc);
  }
  char portName[sizeof(ConnectionBlock::portName)] = {};
  std::memcpy(portName, connMgr_->Block()->portName, sizeof portName - 1);
  if (SelectPortKind(portName) == PortKind::kParallel) platform::SleepMs(kParallelSettleMs);

  if (!controller_->OpenDatalink(kind, i, payload, length)) {
    // The port-open status tells why; a port that opened fine (2) with the adapter link down
    // is "hardware not connected", never a value a client could take for success.
    int16_t status = controller_->LinkStatus();
    if (status == PortStatus::kOpen) status = ERR_HARDWARE_NOT_RESPONDING;
    refuse(status);
    tickTimerId_.store(ArmTimer(kFailedConnectTimerMs));
    return;
  }
  ++clientCount_;
  clientToken_[i] = std::atomic_ref<uint32_t>(slot->ownerToken).load();
  if (waitFlag != 0) connMgr_->Notify(NotifyKind::kCommandDone, i, 0);
}

void Server::Disconnect(uint8_t i, int32_t /*kind*/, uint8_t waitFlag) {
  // Only a client this server connected: a disconnect queued for a server that has died
  // since, or for a slot that was reclaimed, names an index another client may hold now.
  if (i >= kMaxClients || !controller_ || !controller_->HasClient(i)) return;
  if (clientCount_ > 0) --clientCount_;
  controller_->CloseDatalink(controller_->ClientKind(i), i);
  // The input queue is gone before the client is told, and the slot is free.
  connMgr_->TeardownClient(i, waitFlag != 0);
  StopWhenDetached(connMgr_->Mapping().RemoveAttach(clientToken_[i]));
  clientToken_[i] = 0;
}

void Server::Detach(uint32_t token) {
  if (connMgr_->Block() != nullptr) {
    StopWhenDetached(connMgr_->Mapping().RemoveAttach(token));
  } else {
    StopWhenDetached(0);
  }
  tickTimerId_.store(ArmTimer(kDetachTimerMs));
}

void Server::ReclaimDeadClients() {
  ConnectionBlock* block = connMgr_->Block();
  if (block == nullptr) return;
  ConnectionBlockMapping& mapping = connMgr_->Mapping();
  bool reclaimed = false;
  for (uint8_t i = 0; i < kMaxClients; ++i) {
    ClientSlot& slot = block->slots[i];
    const bool claimed = std::atomic_ref<uint32_t>(block->slotClaimed[i]).load() != 0;
    const uint32_t token = std::atomic_ref<uint32_t>(slot.ownerToken).load();
    const bool handled = controller_ && controller_->HasClient(i);
    // A client of ours whose slot went to someone else never said goodbye to us.
    const bool lost = handled && (!claimed || token != clientToken_[i]);
    const bool dead = claimed && token != 0 && !LifetimeTokenAlive(token);
    if (!lost && !dead) continue;
    reclaimed = true;
    if (handled) {
      if (clientCount_ > 0) --clientCount_;
      controller_->CloseDatalink(controller_->ClientKind(i), i);
      // A slot that is free, or went to another client, stays as it is now.
      if (!dead) {
        connMgr_->CloseClientObjects(i);
      } else {
        connMgr_->TeardownClient(i);
      }
      clientToken_[i] = 0;
    }
    if (!dead) continue;
    // What the dead process would have done at its disconnect.
    mapping.ReleaseClientSlot(i, ProtocolOf(&slot));
  }
  if (mapping.RemoveDeadAttaches() > 0 || reclaimed) StopWhenDetached(mapping.AttachCount());
}

void Server::StopWhenDetached(uint8_t attachCount) {
  if (attachCount != 0) return;
  platform::SetOwnPriorityClass(platform::PriorityClass::kNormal);
  stopRequested_.store(true);
}

}  // namespace zel
