#include "server/core/adapter_controller.h"

#include <cstring>

#include "common/protocol_kind.h"
#include "platform/clock.h"
#include "platform/os_version.h"
#include "server/core/shared_field.h"

namespace zel {
namespace {

using namespace kind;

constexpr uint32_t kKickMs = 10;
constexpr uint32_t kWorkerJoinMs = 10000;
constexpr uint32_t kAfterCloseMs = 100;

// SIP messages.
constexpr uint16_t kSipStatusQuery = 5;
constexpr uint16_t kSipFirmwareRecord = 4;
// Internal command: the second CAN open, queued by the first one.
constexpr uint32_t kCommandSecondCanOpen = 515;
constexpr uint8_t kDownloadEnded = 0x56;  // 'V'

bool IsFilterCommand(int16_t c) {
  switch (c) {
    case 3:
    case 4:
    case 5:
    case 7:
    case 17:
    case 200:
    case 201:
    case 202:
    case 204:
    case 211:
      return true;
    default:
      return false;
  }
}

// Message code of commands 207 and 208 by protocol kind; 0 for a kind without one.
uint16_t InformationCode(int16_t c, int32_t kind) {
  static constexpr uint16_t kRead[6] = {0, 0, 0x34, 0x24, 0x44, 0x65};
  static constexpr uint16_t kClear[6] = {0, 0, 0x36, 0x26, 0x46, 0x67};
  if (kind < 0 || kind > 5) return 0;
  return c == 207 ? kRead[kind] : kClear[kind];
}

}  // namespace

AdapterController::AdapterController(ServerConnectMgr& connMgr, platform::TimerProc kickProc,
                                     uintptr_t kickUser, AdapterLinkState& linkState,
                                     PortFactory* factory)
    : kickUser(kickUser), block(connMgr.Block()), connMgr(connMgr) {
  // The port name lives in shared memory: take a terminated copy.
  if (block != nullptr) {
    std::memcpy(portName, block->portName, sizeof portName - 1);
  }
  isParallelPort = std::strstr(portName, "LPT") != nullptr;
  health.Reset(platform::TickCount());
  const uint8_t* j1708Mode = block != nullptr ? &block->j1708Mode : nullptr;
  link = factory != nullptr
             ? std::make_unique<FrameLink>(*this, linkState, j1708Mode, portName, *factory)
             : std::make_unique<FrameLink>(*this, linkState, j1708Mode, portName);
  // Only now: frames that arrived while the port opened arm no kick.
  this->kickProc.store(kickProc);
  workerStopEvent = platform::Event::CreateLocal(true, false);
  relinkEvent = platform::Event::CreateLocal(false, false);
  workerThread.Start([this] { WorkerRoutine(); });
  isWin9x = platform::GetOsVersion().IsWin9xFamily();
}

AdapterController::~AdapterController() {
  stopping.store(true);
  if (workerThread.Started()) {
    workerStopEvent.Set();
    if (!workerThread.Join(kWorkerJoinMs)) {
      // A reconfiguration gives up at its next exchange (each ends within the port's reply
      // time), so the worker does end; it is never left running on a destroyed controller.
      workerThread.Join(platform::kInfinite);
    }
  }
  // The port's threads call OnFrame until the link is gone: destroy it while every member is
  // still alive.
  link.reset();
  platform::SleepMs(kAfterCloseMs);
}

void AdapterController::ArmKick(uint32_t delayMs) {
  platform::TimerProc proc = kickProc.load();
  if (proc != nullptr) kickTimerId.store(platform::Timers::SetOneShot(delayMs, proc, kickUser));
}

void AdapterController::Kick() { ArmKick(kKickMs); }

void AdapterController::ResetPort() { link->Redetect(); }

int16_t AdapterController::LinkStatus() const { return link->OpenStatus(); }

bool AdapterController::IsShared(int32_t kind, uint8_t i) {
  for (int j = 0; j < kMaxClients; ++j) {
    if (j != i && clientKind[j].load() == kind) return true;
  }
  return false;
}

bool AdapterController::OpenDatalink(int32_t kind, uint8_t i, const uint8_t* data, int32_t length) {
  if (kind == 0 || i >= kMaxClients || linkState.load() == LinkDown) return false;
  if (kind == kSip) {
    const bool sent = link->Send(kSip, kSipStatusQuery, nullptr, 0);
    if (sent) clientKind[i].store(kind);
    return sent;
  }

  const bool shared = IsShared(kind, i);
  if (kind == kJ1708 && !isWin9x) kickDelay.store(shared ? 1 : 4);
  if (shared) {
    clientKind[i].store(kind);
    Kick();
    return true;
  }
  bool ok;
  if (kind == kCan) {
    ok = link->Send(kCanExtended, kMsgOpen, data, length);
    connMgr.Deliver(kCommandSecondCanOpen, i, data, static_cast<uint32_t>(length));
  } else {
    ok = link->Send(kind, kMsgOpen, data, length);
  }
  if (ok) {
    linkState.store(LinkUp);
    clientKind[i].store(kind);
  }
  return ok;
}

void AdapterController::CloseDatalink(int32_t kind, uint8_t i) {
  if (i >= kMaxClients) return;
  clientKind[i].store(0);
  if (kind == 0 || kind == kSip) return;
  if (IsShared(kind, i)) {
    Kick();
    return;
  }
  link->Send(kind == kCan ? kCanExtended : kind, kMsgClose, nullptr, 0);
}

bool AdapterController::Transmit(int32_t kind, uint8_t /*i*/, const uint8_t* data, int32_t length) {
  if (kind == kCan) kind = (length > 0 && data[0] == 1) ? kCanExtended : kCanStandard;
  uint16_t code;
  switch (kind) {
    case kJ1708:
      code = 0x30;
      break;
    case kJ1939:
      code = 0x20;
      break;
    case kKind4:
      code = 0x40;
      break;
    case kCanExtended:
      code = 0x60;
      break;
    case kCanStandard:
      code = 0x61;
      break;
    default:
      return false;
  }
  // The adapter's transmit confirmation kicks the scheduler, not this call.
  link->Send(kind, code, data, length);
  return true;
}

bool AdapterController::Command(int32_t kind, int16_t c, const uint8_t* data, int32_t length,
                                uint8_t i) {
  if (linkState.load() == Relinking) return true;  // the worker owns the adapter now
  if (IsFilterCommand(c)) return SyncFilters(kind, c, data, length, i);

  int32_t linkKind = kind;
  uint16_t code;
  switch (c) {
    case 19:
      code = 0x2A;
      break;
    case 101:
    case 515:
      code = kMsgOpen;
      break;
    case 207:
    case 208:
      code = InformationCode(c, kind);
      if (code == 0) return false;
      break;
    case 209:
    case 301:
      linkKind = kSip;
      code = 2;
      break;
    case 210:
      linkKind = kSip;
      code = 0x11;
      break;
    case 214:
      code = 0x28;
      break;
    case 250:
      linkKind = kSip;
      code = 0x18;
      break;
    case 251:
      linkKind = kSip;
      code = 0x1A;
      break;
    case 303:
      code = 0x2B;
      break;
    case 304:
      code = 0x2D;
      break;
    case 305:
      code = 0x38;
      break;
    case 307:
      linkKind = kSip;
      code = kSipStatusQuery;
      break;
    case 500:
      linkKind = kSip;
      code = 7;
      break;
    case 501:
      linkKind = kSip;
      code = 1;
      break;
    case 502:
      linkState.store(Download);
      code = 0x0F;
      break;
    case 503:
      return SendFirmwarePiece(kind, data, length);
    case 511:
      linkKind = kSip;
      code = 9;
      break;
    case 512:
      linkKind = kSip;
      code = 0x13;
      break;
    case 513:
      code = 0x17;
      break;
    case 514:
      code = 0x6B;
      break;
    default:
      return false;
  }
  return link->Send(linkKind, code, data, length);
}

bool AdapterController::SendFirmwarePiece(int32_t kind, const uint8_t* data, int32_t length) {
  auto endDownload = [this] {
    if (block != nullptr) block->downloadStatus[0] = kDownloadEnded;
    Kick();
    return false;
  };
  if (isParallelPort) {
    if (downloadComplete.load()) return endDownload();
    return link->Send(kind, kSipFirmwareRecord, data, length);
  }
  // Serial port: after the first two pieces each one needs the adapter's acknowledgement of
  // the previous one; the first piece that finds none ends the download.
  const bool acked = pieceAcked.load();
  const bool firstFree = firstPieceFree.load();
  if (!acked && !firstFree) {
    downloadComplete.store(true);
    return endDownload();
  }
  if (acked) {
    if (firstFree) {
      firstPieceFree.store(false);
    } else {
      pieceAcked.store(false);
    }
    return link->Send(kind, kSipFirmwareRecord, data, length);
  }
  return link->Send(kSip, kSipStatusQuery, data, length);
}

}  // namespace zel
