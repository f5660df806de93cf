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
// A reply wakes only the clients whose command asked for that reply (ReplyWaiters).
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
// After a failed reconfiguration that left the port unasked, the port looks for the adapter
// again after this pause; WaitAny's answer when the pause is over.
constexpr uint32_t kRelinkRetryMs = 2000;
constexpr int kWaitTimedOut = -1;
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

// A command that is one adapter message: on the SIP link, or on the client's own protocol;
// `reply` is the record type that answers it (0: none of its own).
struct AdapterCommand {
  int16_t command;
  bool onSip;
  uint8_t code;
  uint8_t reply;
};

constexpr AdapterCommand kAdapterCommands[] = {
    {RP1210_Protect_J1939_Address, false, kMsgClaimAddress, 0},
    {request::kConnect, false, kMsgOpen, 0},  // a datalink open, as a connect sends it
    {vendor_command::kSecondCanOpen, false, kMsgOpen, 0},
    {RP1210_Get_Adapter_Status, true, kSipAdapterQuery, kRecordAdapterStatus},
    {RP1210_Get_Version_Text, true, kSipAdapterQuery, kRecordAdapterStatus},
    {RP1210_Get_Bus_Status, true, kSipBusStatusQuery, kRecordBusStatus},
    {RP1210_Set_J1939_Packetizing, false, kMsgPacketizing, 0},
    {RP1210_Get_Serial_Number, true, kSipSerialNumberQuery, kRecordSerialNumber},
    {RP1210_Get_Date_Serial_Number, true, kSipDateSerialQuery, kRecordDateSerialNumber},
    {RP1210_Release_J1939_Address, false, kMsgReleaseAddress, 0},
    {RP1210_Set_J1939_Address, false, kMsgSetAddress, kRecordAddressReport},
    {RP1210_Set_J1708_Baud, false, kMsgJ1708Baud, 0},
    {vendor_command::kStatusQuery, true, kSipStatusQuery, 0},
    {vendor_command::kAdapterMessage7, true, kSipMessage7, 0},
    {vendor_command::kAdapterMessage1, true, kSipMessage1, 0},
    {vendor_command::kEnterDownloadMode, false, kSipDownloadMode, 0},
    {vendor_command::kLineSpeed, true, kSipLineSpeed, 0},
    {RP1210_Get_Command_512, true, kSipCommand512Query, kRecordCommand512Reply},
    {vendor_command::kBootCodePiece, false, kSipBootCodeRecord, 0},
    {RP1210_Get_CAN_Bit_Timing, false, kMsgCanBitTimingQuery, kRecordCanBitTiming},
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
  // Before the port: frames may arrive as soon as it opens.
  isoTp_ = std::make_unique<IsoTpService>(
      connMgr_, [this](uint8_t i, const isotp::CanFrame& frame, uint32_t tag) {
        return SendIsoTpFrame(i, frame, tag);
      });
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
  // The engine's own thread sends through the link: it ends first.
  isoTp_->Stop();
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

  // ISO15765 hook: an engine channel for the client, and the adapter passes all CAN
  // traffic (queued behind the CAN opens, which start the adapter's filters afresh).
  const ClientSlot* slot = connMgr_.Slot(i);
  if (kind == kCan && slot != nullptr && IsIso15765Client(*slot)) {
    isoTp_->Open(i);
    connMgr_.QueueCommand(vendor_command::kIsoTpAdapterPassAll, i, nullptr, 0);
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
  isoTp_->Close(i);  // ISO15765 hook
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

void AdapterController::TransmitRequest(const ServerRequest& request, int32_t kind, uint8_t i) {
  std::lock_guard lock(transmitLock_);
  connMgr_.pendingRing.Put(request.Data());
  Transmit(kind, i, request.Payload(), request.PayloadLength());
}

// The frame travels as a CAN client's message: type, identifier most significant byte first
// (4 bytes for 29-bit, 2 for 11-bit), data.
bool AdapterController::SendIsoTpFrame(uint8_t i, const isotp::CanFrame& frame, uint32_t tag) {
  uint8_t message[1 + 4 + isotp::kCanDataSize];
  size_t n = 0;
  message[n++] = frame.extended ? 1 : 0;
  const int idBytes = frame.extended ? 4 : 2;
  for (int b = idBytes - 1; b >= 0; --b) message[n++] = static_cast<uint8_t>(frame.id >> (8 * b));
  std::memcpy(message + n, frame.data, frame.length);
  n += frame.length;
  ServerRequest record;
  record.Build(request::kSend, i, 0, tag, message, static_cast<uint16_t>(n));
  std::lock_guard lock(transmitLock_);
  const uint32_t mark = connMgr_.pendingRing.Mark();
  if (!connMgr_.pendingRing.Put(record.Data())) return false;
  uint8_t copy[sizeof message];
  std::memcpy(copy, message, n);
  const bool sent = link_->Send(frame.extended ? kCanExtended : kCanStandard,
                                frame.extended ? kMsgCanExtendedTransmit : kMsgCanStandardTransmit,
                                copy, static_cast<int32_t>(n));
  // No confirmation comes for a frame that did not go out: its record goes again.
  if (!sent) connMgr_.pendingRing.RollBack(mark);
  return sent;
}

void AdapterController::OfferToIsoTp(const uint8_t* payload, int32_t length) {
  if (length < 1) return;
  isotp::CanFrame frame;
  frame.extended = payload[0] == 1;
  const int idBytes = frame.extended ? 4 : 2;
  if (length < 1 + idBytes) return;
  for (int b = 0; b < idBytes; ++b) frame.id = frame.id << 8 | payload[1 + b];
  const int32_t data = length - 1 - idBytes;
  frame.length = static_cast<uint8_t>(data > isotp::kCanDataSize ? isotp::kCanDataSize : data);
  std::memcpy(frame.data, payload + 1 + idBytes, frame.length);
  isoTp_->OnCanFrame(frame);
}

bool AdapterController::Command(int32_t kind, int16_t c, const uint8_t* data, int32_t length,
                                uint8_t i) {
  // ISO15765 hooks: the engine's commands answer in the client's status (they never reach
  // the adapter, also while it is being restored); the adapter's filters stay as the client's
  // connect set them.
  int16_t isoStatus = 0;
  if (isoTp_->Command(i, c, data, length, isoStatus)) {
    if (ClientSlot* slot = connMgr_.Slot(i)) slot->status = isoStatus;
    Kick();
    return true;
  }
  const bool isoPassAll = c == vendor_command::kIsoTpAdapterPassAll;
  if (linkState_.load() == LinkState::kRelinking) {
    // The worker owns the adapter now. A filter change is left to it, but its restore may
    // have passed this client already (or found nothing to restore): the client is noted
    // and synced again once the link is up. Noted before the state is looked at again, so
    // that either this call or the worker sends it.
    if ((!IsFilterCommand(c) && !isoPassAll) || i >= kMaxClients) return true;
    changedWhileRelinking_.fetch_or(1u << i);
    if (linkState_.load() == LinkState::kRelinking) return true;
  }
  if (isoPassAll) {
    return replay_->SyncFilters(kCan, RP1210_Set_All_Filters_States_to_Pass, nullptr, 0, i);
  }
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
  // Noted before the send: the reply may come before Send returns.
  replyWaiters_.Sent(i, entry->reply);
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
      NotifyWaiters(static_cast<uint8_t>(recordType));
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
      NotifyWaiters(static_cast<uint8_t>(recordType));
      break;
    case kRecordCommand512Reply:
      CopyToBlock(block_->command512Reply, sizeof block_->command512Reply, payload, length);
      NotifyWaiters(static_cast<uint8_t>(recordType));
      break;
    case kRecordTransmitDone:
      OnTransmitConfirmation();
      break;
    case kRecordSerialNumber:
      CopyToBlock(block_->command250Reply, sizeof block_->command250Reply, payload, length);
      NotifyWaiters(static_cast<uint8_t>(recordType));
      break;
    case kRecordDateSerialNumber:
      CopyToBlock(block_->command251Reply, sizeof block_->command251Reply, payload, length);
      NotifyWaiters(static_cast<uint8_t>(recordType));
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
      OfferToIsoTp(payload, length);
      router_.Route(kind, recordType, payload, length, kNoClientIndex, 0);
      break;
    case kRecordCanStandardMessage:
      if (length >= 3) std::swap(payload[1], payload[2]);
      OfferToIsoTp(payload, length);
      router_.Route(kind, recordType, payload, length, kNoClientIndex, 0);
      break;
    case kRecordCanBitTiming:
      CopyToBlock(block_->canBitTiming, sizeof block_->canBitTiming, payload, length);
      NotifyWaiters(static_cast<uint8_t>(recordType));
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

void AdapterController::NotifyWaiters(uint8_t recordType) {
  platform::ScopedLock lock(connMgr_.ConnectionMutex());
  if (!lock.Owns()) return;
  for (int j = 0; j < kMaxClients; ++j) {
    const ClientSlot& slot = block_->slots[j];
    if (SlotInUse(slot) && LoadShared(slot.replyWaiter) != 0 &&
        replyWaiters_.Take(static_cast<uint8_t>(j), recordType)) {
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
  if (found && waiting) NotifyWaiters(kRecordAddressReport);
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
  if (IsIso15765Client(*slot)) {
    // A frame of the ISO-TP engine: the CAN clients see it as bus traffic; the engine learns
    // that it is out.
    router_.Route(kCan, kRecordTransmitDone, send.MutablePayload(), send.PayloadLength(),
                  kNoClientIndex, 0);
    isoTp_->OnConfirmed(sender, transmitId);
    return;
  }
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
  // A failed attempt after which the port was not asked to look again: it is asked after a
  // pause, so that a reconfiguration that failed only for want of time (an adapter or a
  // machine too busy to answer within the exchange's wait) is not left down for good.
  bool lookAgain = false;
  for (;;) {
    const int which = platform::Event::WaitAny({&workerStopEvent_, &relinkEvent_},
                                               lookAgain ? kRelinkRetryMs : platform::kInfinite);
    if (which == kWaitTimedOut) {
      lookAgain = false;
      if (!stopping_.load() && linkState_.load() == LinkState::kDown) ResetPort();
      continue;
    }
    if (which != 1) break;
    lookAgain = false;
    platform::SleepMs(kRelinkPauseMs);
    if (stopping_.load()) break;
    if (replay_->Reconfigure()) {
      uint8_t up[1] = {1};
      OnFrame(kSip, kRecordLinkStatus, up, 1, true);
      replay_->Resync(changedWhileRelinking_.exchange(0));
      continue;
    }
    lookAgain = OnRelinkFailed();
  }
}

bool AdapterController::OnRelinkFailed() {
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
  // Every second failed attempt asks the port to look for the adapter afresh at once; its
  // presence report then starts the next attempt. After the others it looks again later.
  if (relinkToggle_.load()) {
    relinkToggle_.store(false);
    return true;
  }
  ResetPort();
  relinkToggle_.store(true);
  return false;
}

}  // namespace zel
