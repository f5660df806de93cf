// AdapterController. On the receive side every decoded adapter record reaches OnFrame on the
// port's thread.
//
// Record types and what they do:
//   03 adapter status      -> adapterStatus, wake reply waiters
//   06 acknowledgement     -> paces the serial firmware download; 06 2A aa reports that the
//                             adapter refused the J1939 address claim (0x2A) of address aa
//   0A, 0E                 -> nothing (acknowledgement, negative answer)
//   0B link state          -> link-state machine
//   10 download status     -> downloadStatus
//   12, 14, 19, 1B, 6A     -> busStatus, command512Reply, command250Reply, command251Reply,
//                             canBitTiming, wake reply waiters
//   15 transmit confirmed  -> pairs with the oldest pending send, routes it as an echo
//   20, 30, 40, 60, 61     -> received vehicle messages, routed to the clients
//   25, 35, 45, 66         -> the four information areas
//   2C address report      -> J1939 address lost, or the reply to a waiting client
// Every record but a link-state report also tells LinkHealth whether the link still carries
// good frames (0E is a bad one: a negative answer, or a frame the port or the frame layer
// could not use); a frame of vehicle traffic alone does not end a run of bad ones. A link
// that carries only bad ones is reported lost to the clients, as a pulled cable is, and found
// again once good frames return.

#include "server/core/adapter_controller.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/protocol_kind.h"
#include "common/result_codes.h"
#include "ipc/server_request.h"
#include "ipc/shared_field.h"
#include "ipc/vendor_commands.h"
#include "platform/clock.h"
#include "platform/os_version.h"
#include "server/link/message_catalogue.h"
#include "server/link/record_types.h"
#include "zel/rp1210a.h"

namespace zel {
namespace {

using namespace kind;

constexpr uint32_t kKickMs = 10;
// Kicks of at most this delay (the timer's own granularity) may run at once on the receiving
// thread; longer ones pace the adapter and stay timed.
constexpr uint32_t kKickNowMaxMs = 1;
constexpr uint32_t kWorkerJoinMs = 10000;
constexpr uint32_t kAfterCloseMs = 100;

constexpr uint8_t kDownloadEnded = 0x56;  // 'V'
constexpr uint32_t kRelinkPauseMs = 30;
constexpr uint32_t kClientPassPauseMs = 10;
// While the link is failing the adapter is polled at this pace, not after every answer.
constexpr uint32_t kFailingPollMs = 20;
// Link state 3 from a port: the adapter's presence signal dropped too briefly to count.
constexpr uint8_t kLinkInDoubt = 3;

bool IsFilterCommand(int16_t c) {
  switch (c) {
    case RP1210_Set_All_Filters_States_to_Pass:
    case RP1210_Set_Message_Filtering_For_J1939:
    case RP1210_Set_Message_Filtering_For_CAN:
    case RP1210_Set_Message_Filtering_For_J1708:
    case RP1210_Set_All_Filters_States_to_Discard:
    case RP1210_Remove_J1708_Filter:
    case RP1210_Remove_J1939_Filter:
    case RP1210_Remove_Kind4_Filter:
    case RP1210_Remove_CAN_Filter:
    case RP1210_Set_Kind4_Filter:
      return true;
    default:
      return false;
  }
}

// A command that is one adapter message: on the SIP link, or on the client's own protocol.
struct AdapterCommand {
  int16_t command;
  bool onSip;
  uint8_t code;
};

constexpr AdapterCommand kAdapterCommands[] = {
    {RP1210_Protect_J1939_Address, false, kMsgClaimAddress},
    {request::kConnect, false, kMsgOpen},  // a datalink open, as a connect sends it
    {vendor_command::kSecondCanOpen, false, kMsgOpen},
    {RP1210_Get_Adapter_Status, true, kSipAdapterQuery},
    {RP1210_Get_Version_Text, true, kSipAdapterQuery},
    {RP1210_Get_Bus_Status, true, kSipBusStatusQuery},
    {RP1210_Set_J1939_Packetizing, false, kMsgPacketizing},
    {RP1210_Get_Serial_Number, true, kSipSerialNumberQuery},
    {RP1210_Get_Date_Serial_Number, true, kSipDateSerialQuery},
    {RP1210_Release_J1939_Address, false, kMsgReleaseAddress},
    {RP1210_Set_J1939_Address, false, kMsgSetAddress},
    {RP1210_Set_J1708_Baud, false, kMsgJ1708Baud},
    {vendor_command::kStatusQuery, true, kSipStatusQuery},
    {vendor_command::kAdapterMessage7, true, kSipMessage7},
    {vendor_command::kAdapterMessage1, true, kSipMessage1},
    {vendor_command::kEnterDownloadMode, false, kSipDownloadMode},
    {vendor_command::kLineSpeed, true, kSipLineSpeed},
    {RP1210_Get_Command_512, true, kSipCommand512Query},
    {vendor_command::kBootCodePiece, false, kSipBootCodeRecord},
    {RP1210_Get_CAN_Bit_Timing, false, kMsgCanBitTimingQuery},
};

const AdapterCommand* FindAdapterCommand(int16_t c) {
  for (const AdapterCommand& entry : kAdapterCommands) {
    if (entry.command == c) return &entry;
  }
  return nullptr;
}

// Message code of the information commands by protocol kind; 0 for a kind without one.
uint16_t InformationCode(int16_t c, int32_t kind) {
  static constexpr uint8_t kRead[6] = {
      0, 0, kMsgJ1708InfoRead, kMsgJ1939InfoRead, kMsgKind4InfoRead, kMsgCanInfoRead};
  static constexpr uint8_t kClear[6] = {
      0, 0, kMsgJ1708InfoClear, kMsgJ1939InfoClear, kMsgKind4InfoClear, kMsgCanInfoClear};
  if (kind < 0 || kind > kCan) return 0;
  return c == RP1210_Get_Protocol_Information ? kRead[kind] : kClear[kind];
}

}  // namespace

AdapterController::AdapterController(ServerConnectMgr& connMgr, platform::TimerProc kickProc,
                                     uintptr_t kickUser, AdapterLinkState& adapterLinkState,
                                     PortFactory* factory)
    : kickUser_(kickUser),
      block_(connMgr.Block()),
      connMgr_(connMgr),
      router_(block_, connMgr),
      claims_(connMgr) {
  // The port name lives in shared memory: take a terminated copy.
  if (block_ != nullptr) {
    std::memcpy(portName_, block_->portName, sizeof portName_ - 1);
  }
  isParallelPort_ = SelectPortKind(portName_) == PortKind::kParallel;
  health_.Reset(platform::TickCount());
  const uint8_t* j1708Mode = block_ != nullptr ? &block_->j1708Mode : nullptr;
  link_ = factory != nullptr
              ? std::make_unique<FrameLink>(*this, adapterLinkState, j1708Mode, portName_, *factory)
              : std::make_unique<FrameLink>(*this, adapterLinkState, j1708Mode, portName_);
  replay_ = std::make_unique<FilterReplay>(*link_, block_, linkState_, stopping_, [this] {
    if (kickProc_.load() != nullptr) Kick();
  });
  // Only now: frames that arrived while the port opened arm no kick.
  kickProc_.store(kickProc);
  workerStopEvent_ = platform::Event::CreateLocal(true, false);
  relinkEvent_ = platform::Event::CreateLocal(false, false);
  workerThread_.Start([this] { WorkerRoutine(); });
  isWin9x_ = platform::GetOsVersion().IsWin9xFamily();
}

AdapterController::~AdapterController() {
  stopping_.store(true);
  if (workerThread_.Started()) {
    workerStopEvent_.Set();
    if (!workerThread_.Join(kWorkerJoinMs)) {
      // A reconfiguration gives up at its next exchange (each ends within the port's reply
      // time), so the worker does end; it is never left running on a destroyed controller.
      workerThread_.Join(platform::kInfinite);
    }
  }
  // The port's threads call OnFrame until the link is gone: destroy it while every member is
  // still alive.
  link_.reset();
  platform::SleepMs(kAfterCloseMs);
}

void AdapterController::ArmKick(uint32_t delayMs) {
  platform::TimerProc proc = kickProc_.load();
  if (proc != nullptr) kickTimerId_.store(platform::Timers::SetOneShot(delayMs, proc, kickUser_));
}

void AdapterController::Kick() { ArmKick(kKickMs); }

void AdapterController::ResetPort() { link_->Redetect(); }

int16_t AdapterController::LinkStatus() const { return link_->OpenStatus(); }

bool AdapterController::IsShared(int32_t kind, uint8_t i) {
  for (int j = 0; j < kMaxClients; ++j) {
    if (j != i && clientKind_[j].load() == kind) return true;
  }
  return false;
}

bool AdapterController::OpenDatalink(int32_t kind, uint8_t i, const uint8_t* data, int32_t length) {
  if (kind == 0 || i >= kMaxClients || linkState_.load() == LinkState::kDown) return false;
  if (kind == kSip) {
    const bool sent = link_->Send(kSip, kSipStatusQuery, nullptr, 0);
    if (sent) clientKind_[i].store(kind);
    return sent;
  }

  const bool shared = IsShared(kind, i);
  if (kind == kJ1708 && !isWin9x_) kickDelay_.store(shared ? 1 : 4);
  if (shared) {
    clientKind_[i].store(kind);
    Kick();
    return true;
  }
  bool ok;
  if (kind == kCan) {
    ok = link_->Send(kCanExtended, kMsgOpen, data, length);
    connMgr_.QueueCommand(vendor_command::kSecondCanOpen, i, data, static_cast<uint32_t>(length));
  } else {
    ok = link_->Send(kind, kMsgOpen, data, length);
  }
  if (ok) {
    linkState_.store(LinkState::kUp);
    clientKind_[i].store(kind);
  }
  return ok;
}

void AdapterController::CloseDatalink(int32_t kind, uint8_t i) {
  if (i >= kMaxClients) return;
  clientKind_[i].store(0);
  claims_.OnClientGone(i);  // J1939 address claims
  if (kind == 0 || kind == kSip) return;
  if (IsShared(kind, i)) {
    Kick();
    return;
  }
  link_->Send(kind == kCan ? kCanExtended : kind, kMsgClose, nullptr, 0);
}

bool AdapterController::Transmit(int32_t kind, uint8_t /*i*/, const uint8_t* data, int32_t length) {
  if (kind == kCan) kind = (length > 0 && data[0] == 1) ? kCanExtended : kCanStandard;
  uint16_t code;
  switch (kind) {
    case kJ1708:
      code = kMsgJ1708Transmit;
      break;
    case kJ1939:
      code = kMsgJ1939Transmit;
      break;
    case kKind4:
      code = kMsgKind4Transmit;
      break;
    case kCanExtended:
      code = kMsgCanExtendedTransmit;
      break;
    case kCanStandard:
      code = kMsgCanStandardTransmit;
      break;
    default:
      return false;
  }
  // The adapter's transmit confirmation kicks the scheduler, not this call.
  link_->Send(kind, code, data, length);
  return true;
}

bool AdapterController::Command(int32_t kind, int16_t c, const uint8_t* data, int32_t length,
                                uint8_t i) {
  if (linkState_.load() == LinkState::kRelinking) return true;  // the worker owns the adapter now
  if (IsFilterCommand(c)) return replay_->SyncFilters(kind, c, data, length, i);

  switch (c) {
    case RP1210_Get_Protocol_Information:
    case RP1210_Clear_Protocol_Information: {
      const uint16_t code = InformationCode(c, kind);
      return code != 0 && link_->Send(kind, code, data, length);
    }
    case vendor_command::kFirmwarePiece:
      return SendFirmwarePiece(kind, data, length);
    case vendor_command::kEnterDownloadMode:
      linkState_.store(LinkState::kDownload);
      break;
    case RP1210_Protect_J1939_Address:
      // J1939 address claims: a claim that lost to another client reaches no adapter.
      if (!claims_.OnClaim(i, data, length)) return true;
      break;
    case RP1210_Release_J1939_Address: {
      // J1939 address claims: the adapter is told which address is given up.
      const int released = claims_.OnRelease(i);
      if (released < 0) break;
      const uint8_t address[1] = {static_cast<uint8_t>(released)};
      return link_->Send(kind, kMsgReleaseAddress, address, 1);
    }
    default:
      break;
  }
  const AdapterCommand* entry = FindAdapterCommand(c);
  if (entry == nullptr) return false;
  return link_->Send(entry->onSip ? kSip : kind, entry->code, data, length);
}

bool AdapterController::SendFirmwarePiece(int32_t kind, const uint8_t* data, int32_t length) {
  auto endDownload = [this] {
    if (block_ != nullptr) block_->downloadStatus[0] = kDownloadEnded;
    Kick();
    return false;
  };
  if (isParallelPort_) {
    if (downloadComplete_.load()) return endDownload();
    return link_->Send(kind, kSipFirmwareRecord, data, length);
  }
  // Serial port: after the first two pieces each one needs the adapter's acknowledgement of
  // the previous one; the first piece that finds none ends the download.
  const bool acked = pieceAcked_.load();
  const bool firstFree = firstPieceFree_.load();
  if (!acked && !firstFree) {
    downloadComplete_.store(true);
    return endDownload();
  }
  if (acked) {
    if (firstFree) {
      firstPieceFree_.store(false);
    } else {
      pieceAcked_.store(false);
    }
    return link_->Send(kind, kSipFirmwareRecord, data, length);
  }
  return link_->Send(kSip, kSipStatusQuery, data, length);
}

void AdapterController::CopyToBlock(uint8_t* area, size_t areaSize, const uint8_t* data,
                                    int32_t length) {
  if (length <= 0) return;
  std::memcpy(area, data, std::min(areaSize, static_cast<size_t>(length)));
}

void AdapterController::OnFrame(int32_t kind, int16_t recordType, uint8_t* payload, int32_t length,
                                bool last) {
  bool kick = last;
  if (block_ == nullptr) return;
  WatchLink(recordType, last, kick);
  switch (recordType) {
    case kRecordAdapterStatus:
      CopyToBlock(block_->adapterStatus, sizeof block_->adapterStatus, payload, length);
      NotifyWaiters();
      break;
    case kRecordAck:
      OnAcknowledgement(payload, length);
      break;
    case kRecordLinkStatus:
      if (length >= 1) OnLinkState(payload[0], kick);
      break;
    case kRecordDownloadStatus:
      CopyToBlock(block_->downloadStatus, sizeof block_->downloadStatus, payload, length);
      break;
    case kRecordBusStatus:
      CopyToBlock(&block_->busStatus, 1, payload, length);
      NotifyWaiters();
      break;
    case kRecordCommand512Reply:
      CopyToBlock(block_->command512Reply, sizeof block_->command512Reply, payload, length);
      NotifyWaiters();
      break;
    case kRecordTransmitDone:
      OnTransmitConfirmation();
      break;
    case kRecordSerialNumber:
      CopyToBlock(block_->command250Reply, sizeof block_->command250Reply, payload, length);
      NotifyWaiters();
      break;
    case kRecordDateSerialNumber:
      CopyToBlock(block_->command251Reply, sizeof block_->command251Reply, payload, length);
      NotifyWaiters();
      break;
    case kRecordJ1939Message:
    case kRecordJ1708Message:
    case kRecordKind4Message:
      router_.Route(kind, recordType, payload, length, kNoClientIndex, 0);
      break;
    case kRecordJ1939Info:
      CopyToBlock(block_->j1939Info, sizeof block_->j1939Info, payload, length);
      break;
    case kRecordJ1708Info:
      CopyToBlock(block_->j1708Info, sizeof block_->j1708Info, payload, length);
      break;
    case kRecordKind4Info:
      CopyToBlock(block_->kind4Info, sizeof block_->kind4Info, payload, length);
      break;
    case kRecordCanInfo:
      CopyToBlock(block_->canInfo, sizeof block_->canInfo, payload, length);
      break;
    case kRecordAddressReport:
      if (length >= 1) OnAddressReport(payload[0]);
      break;
    case kRecordCanExtendedMessage:
      // The identifier arrives least significant byte first; clients see it the other way.
      if (length >= 5) std::reverse(payload + 1, payload + 5);
      router_.Route(kind, recordType, payload, length, kNoClientIndex, 0);
      break;
    case kRecordCanStandardMessage:
      if (length >= 3) std::swap(payload[1], payload[2]);
      router_.Route(kind, recordType, payload, length, kNoClientIndex, 0);
      break;
    case kRecordCanBitTiming:
      CopyToBlock(block_->canBitTiming, sizeof block_->canBitTiming, payload, length);
      NotifyWaiters();
      break;
    default:
      break;
  }
  if (last) FlushQueuedNotifications();
  if (!kick) return;
  const uint32_t delay = linkFailing_.load() ? kFailingPollMs : kickDelay_.load();
  const KickNowProc now = kickNowProc_.load();
  if (delay <= kKickNowMaxMs && now != nullptr && now(kickUser_)) return;
  ArmKick(delay);
}

void AdapterController::WatchLink(int16_t recordType, bool last, bool& kick) {
  if (recordType == kRecordLinkStatus) return;  // the port's own reports and the worker's
  LinkHealth::Change change = LinkHealth::Change::kNone;
  {
    // Judged per frame: good when any of its records is not a negative one; traffic when
    // those are all vehicle traffic the adapter sent of its own accord.
    std::lock_guard lock(healthLock_);
    frameHasGood_ = frameHasGood_ || recordType != kRecordNegative;
    frameHasAnswer_ = frameHasAnswer_ || (recordType != kRecordNegative &&
                                          !IsUnsolicitedRecord(static_cast<uint8_t>(recordType)));
    if (!last) return;
    const uint32_t now = platform::TickCount();
    change = frameHasGood_ && !frameHasAnswer_ ? health_.OnTraffic(now)
                                               : health_.OnFrame(frameHasGood_, now);
    frameHasGood_ = false;
    frameHasAnswer_ = false;
  }
  if (change == LinkHealth::Change::kFailing && linkState_.load() == LinkState::kUp) {
    // Every client is told as for a lost adapter; the frames still flow, so the adapter
    // keeps being polled and its recovery is seen.
    linkFailing_.store(true);
    OnLinkState(0, kick);
    kick = true;
  } else if (change == LinkHealth::Change::kRecovered && linkFailing_.load() &&
             linkState_.load() == LinkState::kDown) {
    // As for an adapter that came back: the worker reconfigures what it may have lost.
    OnLinkState(2, kick);
  }
}

void AdapterController::OnAcknowledgement(const uint8_t* payload, int32_t length) {
  if (linkState_.load() == LinkState::kDownload && !downloadComplete_.load())
    pieceAcked_.store(true);
  if (length >= 2 && payload[0] == kMsgClaimAddress) OnClaimRefused(payload[1]);
}

ClientSlot* AdapterController::J1939ClientWithAddress(uint8_t address, uint8_t holder) {
  // The client that holds the address among the clients, else the first that names it.
  if (holder < kMaxClients) return &block_->slots[holder];
  for (ClientSlot& slot : block_->slots) {
    if (SlotInUse(slot) && LoadShared(slot.protocolKind) == kJ1939 &&
        slot.j1939Address == address) {
      return &slot;
    }
  }
  return nullptr;
}

void AdapterController::OnClaimRefused(uint8_t address) {
  uint8_t waiter = kNoClientIndex;
  const uint8_t holder = claims_.OnAdapterLost(address);
  {
    platform::ScopedLock lock(connMgr_.ConnectionMutex());
    if (!lock.Owns()) return;
    if (ClientSlot* slot = J1939ClientWithAddress(address, holder)) {
      // The claim is not in force: the library answers 146 for it.
      slot->status = ERR_ADDRESS_CLAIM_FAILED;
      std::atomic_ref<uint8_t>(slot->addressClaimed).store(0);
      if (LoadShared(slot->replyWaiter) != 0) {
        waiter = static_cast<uint8_t>(slot - block_->slots);
      }
    }
  }
  if (waiter != kNoClientIndex) connMgr_.Notify(NotifyKind::kCommandDone, waiter, 0);
}

void AdapterController::NotifyWaiters() {
  platform::ScopedLock lock(connMgr_.ConnectionMutex());
  if (!lock.Owns()) return;
  for (int j = 0; j < kMaxClients; ++j) {
    const ClientSlot& slot = block_->slots[j];
    if (SlotInUse(slot) && LoadShared(slot.replyWaiter) != 0) {
      connMgr_.Notify(NotifyKind::kCommandDone, static_cast<uint8_t>(j), 0);
    }
  }
}

void AdapterController::OnAddressReport(uint8_t address) {
  bool found = false;
  bool waiting = false;
  {
    platform::ScopedLock lock(connMgr_.ConnectionMutex());
    if (!lock.Owns()) return;
    if (ClientSlot* slot = J1939ClientWithAddress(address, claims_.Holder(address))) {
      found = true;
      waiting = LoadShared(slot->replyWaiter) != 0;
      if (!waiting) {
        claims_.OnAdapterLost(address);
        std::atomic_ref<uint8_t>(slot->addressLost).store(1);
        uint8_t dropped[kMaxRecordSize];
        connMgr_.pendingRing.TakeRecord(dropped);
      }
    }
  }
  if (found && waiting) NotifyWaiters();
}

void AdapterController::OnLinkState(uint8_t s, bool& kick) {
  const LinkState state = linkState_.load();
  if (state == LinkState::kDownload) return;
  if (state == LinkState::kUp && s == 0) {
    connMgr_.pendingRing.Clear();
    linkState_.store(LinkState::kDown);
    kick = false;
  } else if (state == LinkState::kDown && s == 2) {
    linkState_.store(LinkState::kRelinking);
    relinkEvent_.Set();
    kick = false;
    return;
  } else if (state == LinkState::kUp && s == kLinkInDoubt) {
    // The adapter may have been reset without the port seeing it go: the worker asks it and
    // restores what it lost. The clients were never told of a loss and are told nothing.
    silentRelink_.store(true);
    linkState_.store(LinkState::kRelinking);
    relinkEvent_.Set();
    kick = false;
    return;
  } else if (state == LinkState::kRelinking && s == 1) {
    linkState_.store(LinkState::kUp);
    linkFailing_.store(false);
    if (silentRelink_.exchange(false)) return;
  } else {
    return;
  }
  // Client pass: every client learns of the change; while the link is down no client may
  // stay blocked in a send or a read.
  for (int j = 0; j < kMaxClients; ++j) {
    ClientSlot& slot = block_->slots[j];
    if (!SlotInUse(slot)) continue;
    const uint8_t i = static_cast<uint8_t>(j);
    connMgr_.SignalLinkChange(i);
    if (linkState_.load() != LinkState::kDown) continue;
    if (LoadShared(slot.transmitWaiter) != 0) {
      connMgr_.Notify(NotifyKind::kTransmitDone, i, 0);
      platform::SleepMs(kClientPassPauseMs);
    }
    if (std::atomic_ref<uint8_t>(slot.receiveWaiter).exchange(0) != 0) {
      slot.status = ERR_HARDWARE_NOT_RESPONDING;
      connMgr_.WakeReader(i);
      platform::SleepMs(kClientPassPauseMs);
    }
  }
}

void AdapterController::OnTransmitConfirmation() {
  ServerRequest send;
  if (connMgr_.pendingRing.TakeRecord(send.Buffer()) == 0) return;
  const uint8_t sender = send.ClientIndex();
  const uint32_t transmitId = send.Parameter();  // the send's notification id
  const ClientSlot* slot = connMgr_.Slot(sender);
  if (slot == nullptr) return;
  const int32_t kind = LoadShared(slot->protocolKind);
  // Route may change the message (the J1939 destination): it works on this copy.
  uint8_t* message = send.MutablePayload();
  int32_t length = send.PayloadLength();
  if (kind == kJ1708 && length > 0) {
    // The first byte of a J1708 send is its priority, not part of the message.
    ++message;
    --length;
  }
  router_.Route(kind, kRecordTransmitDone, message, length, sender, transmitId);
}

void AdapterController::WorkerRoutine() {
  for (;;) {
    const int which =
        platform::Event::WaitAny({&workerStopEvent_, &relinkEvent_}, platform::kInfinite);
    if (which != 1) break;
    platform::SleepMs(kRelinkPauseMs);
    if (stopping_.load()) break;
    if (replay_->Reconfigure()) {
      uint8_t up[1] = {1};
      OnFrame(kSip, kRecordLinkStatus, up, 1, true);
      continue;
    }
    if (silentRelink_.exchange(false)) {
      // The clients still believe the link up: they are told it is lost.
      linkState_.store(LinkState::kUp);
      uint8_t lost[1] = {0};
      OnFrame(kSip, kRecordLinkStatus, lost, 1, false);
    }
    linkState_.store(LinkState::kDown);
    if (linkFailing_.load()) {
      // The link came back from carrying only bad frames and failed again: its next good
      // frames start the next attempt. They must reach OnFrame, so reply mode ends here.
      {
        std::lock_guard lock(healthLock_);
        health_.SetFailing();
      }
      uint8_t none[1] = {};
      link_->Transact(kSip, kSipStatusQuery, none, 0, sizeof none);
    }
    platform::SleepMs(kRelinkPauseMs);
    // Every second failed attempt asks the port to look for the adapter afresh; its presence
    // report then starts the next attempt.
    if (relinkToggle_.load()) {
      relinkToggle_.store(false);
    } else {
      ResetPort();
      relinkToggle_.store(true);
    }
  }
}

}  // namespace zel
