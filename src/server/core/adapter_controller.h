#pragma once
// AdapterController: the server's one object that talks to the adapter. It owns the
// FrameLink (and through it the port), the adapter's link state and a worker thread that
// reconfigures the adapter when it comes back after a loss. The dispatcher opens and closes
// datalinks (shared by every client of a protocol), transmits and carries out commands
// through it; the frame layer hands it every decoded adapter record (OnFrame): replies go
// into the shared block, vehicle messages to the clients through its MessageRouter, and the
// filter commands and the replay after a loss through its FilterReplay. It keeps the
// scheduler running by arming short kick timers.
//
// Threads: OpenDatalink, CloseDatalink, Transmit, Command and Kick run on the timer thread
// (a status query also on the port's receiving thread, when a kick runs there: SetKickNow);
// OnFrame on the port's receiving thread (and the worker's, for its made-up link report); the
// FilterReplay also on the worker thread, while linkState is kRelinking. The single-valued
// state shared by these threads is atomic.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ipc/connection_block.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "platform/timer.h"
#include "server/core/filter_replay.h"
#include "server/core/isotp/isotp_service.h"
#include "server/core/j1939_address_claims.h"
#include "server/core/link_health.h"
#include "server/core/link_state.h"
#include "server/core/message_router.h"
#include "server/core/reply_waiters.h"
#include "server/core/server_connect_mgr.h"
#include "server/link/frame_link.h"
#include "server/link/frame_sink.h"
#include "server/link/port.h"

namespace zel {

class AdapterController final : public FrameSink {
 public:
  // Opens the port named in the block (through `factory`, the server's ports when null) and
  // starts the worker. Kicks call `kickProc(id, kickUser)` on the timer thread. `adapterLinkState`
  // (the server's) must outlive the controller.
  AdapterController(ServerConnectMgr& connMgr, platform::TimerProc kickProc, uintptr_t kickUser,
                    AdapterLinkState& adapterLinkState, PortFactory* factory = nullptr);
  // Stops the worker, closes the port (its threads end), then waits 100 ms.
  ~AdapterController() override;
  AdapterController(const AdapterController&) = delete;
  AdapterController& operator=(const AdapterController&) = delete;

  // Opens protocol `kind`'s datalink for client i with the connect parameters, unless another
  // client of the kind has it open already (then only a kick). SIP sends a status query.
  // False in kDown, for kind 0 or index 0xFF, or when the open could not be sent. On true
  // client i counts as a client of `kind` of this controller.
  bool OpenDatalink(int32_t kind, uint8_t i, const uint8_t* data, int32_t length);
  // Client i leaves: closes the datalink when it was the kind's last client, else kicks.
  void CloseDatalink(int32_t kind, uint8_t i);
  // Whose datalinks are open is decided from the clients this controller has handled (a
  // connect it answered and no disconnect since), never from the shared slots: those show
  // clients that other processes have claimed but whose connect is still queued.
  bool HasClient(uint8_t i) const { return i < kMaxClients && clientKind_[i].load() != 0; }
  int32_t ClientKind(uint8_t i) const { return i < kMaxClients ? clientKind_[i].load() : 0; }
  // Sends a client's vehicle message. False only for a kind without a transmit message; a
  // failed write is not reported (its confirmation never comes).
  bool Transmit(int32_t kind, uint8_t i, const uint8_t* data, int32_t length);
  // A raw client's send record: put into the pending ring and its message on the link under
  // one lock, so that confirmations pair with records in the order frames were written,
  // also while the ISO-TP engine sends frames of its own from other threads.
  void TransmitRequest(const ServerRequest& request, int32_t kind, uint8_t i);
  // ---- ISO15765 clients: the ISO-TP engine (server/core/isotp) ----------------------------
  IsoTpService& IsoTp() { return *isoTp_; }
  // Carries out command `c` for client i of `kind`: filter commands through the FilterReplay,
  // the others as one adapter message. In kRelinking nothing is sent and the answer is true.
  bool Command(int32_t kind, int16_t c, const uint8_t* data, int32_t length, uint8_t i);
  // Arms a 10 ms kick.
  void Kick();
  // A kick that is due at once (the usual one after an answer) is first offered to `proc`
  // on the receiving thread, which answers true when it has run the scheduler there and then;
  // otherwise, and for kicks that pace the adapter, the kick timer is armed as before. One
  // thread then takes the answer and sends the next poll, instead of two threads each waking.
  using KickNowProc = bool (*)(uintptr_t user);
  void SetKickNow(KickNowProc proc) { kickNowProc_.store(proc); }
  // Asks the port to look for the adapter again.
  void ResetPort();
  // The port-open status: 2 when the port opened and the adapter was found.
  int16_t LinkStatus() const;

  // A decoded adapter record (FrameSink). See the record-type table in the implementation.
  void OnFrame(int32_t kind, int16_t recordType, uint8_t* payload, int32_t length,
               bool last) override;
  // Tells every client that received messages since the last call (MessageQueued). Routing
  // notes them and OnFrame calls this after the last record of each frame; the scheduler
  // calls it too, so that a note never waits for a frame that does not come.
  void FlushQueuedNotifications() { router_.FlushQueuedNotifications(); }
  // The filter command `c` of client i (see FilterReplay::SyncFilters).
  bool SyncFilters(int32_t kind, int16_t c, const uint8_t* data, int32_t length, uint8_t i) {
    return replay_->SyncFilters(kind, c, data, length, i);
  }

  // J1939 source addresses among the clients (one holder each): a send of client i from an
  // address another client holds is refused (true; the sender is told).
  bool RefuseJ1939Send(uint8_t i, const uint8_t* data, int32_t length, uint32_t notifyId) {
    return claims_.RefuseSend(i, data, length, notifyId);
  }

  // True while the link is down because it carried only bad frames (LinkHealth), not
  // because the port reported the adapter lost: the scheduler keeps polling the adapter
  // then, so that its recovery is seen.
  bool LinkFailing() const { return linkFailing_.load(); }

  LinkState GetLinkState() const { return linkState_.load(); }
  void SetLinkState(LinkState state) { linkState_.store(state); }
  uint32_t KickTimerId() const { return kickTimerId_.load(); }
  void ClearKickTimerId() { kickTimerId_.store(0); }
  uint32_t KickDelay() const { return kickDelay_.load(); }
  // The frame layer (for tests).
  FrameLink& Link() { return *link_; }

 private:
  void WorkerRoutine();
  // After a failed reconfiguration: the link down (the clients told if they were not), and
  // every second time the port asked to look for the adapter. True when it was not asked.
  bool OnRelinkFailed();
  bool SendFirmwarePiece(int32_t kind, const uint8_t* data, int32_t length);
  // The client `holder` when it is one (J1939AddressClaims::Holder), else the first connected
  // J1939 client whose slot names `address`, or null. Caller holds the connection mutex.
  ClientSlot* J1939ClientWithAddress(uint8_t address, uint8_t holder);
  void OnClaimRefused(uint8_t address);
  void ArmKick(uint32_t delayMs);
  bool IsShared(int32_t kind, uint8_t i);
  // Wakes the clients waiting for a reply of `recordType`.
  void NotifyWaiters(uint8_t recordType);
  void OnLinkState(uint8_t s, bool& kick);
  void WatchLink(int16_t recordType, bool last, bool& kick);
  void OnTransmitConfirmation();
  void OnAddressReport(uint8_t address);
  void OnAcknowledgement(const uint8_t* payload, int32_t length);
  void CopyToBlock(uint8_t* area, size_t areaSize, const uint8_t* data, int32_t length);
  // ISO15765 hooks: a frame of the engine onto the link (with its pending record), and a
  // received CAN record offered to the engine.
  bool SendIsoTpFrame(uint8_t i, const isotp::CanFrame& frame, uint32_t tag);
  void OfferToIsoTp(const uint8_t* payload, int32_t length);

  std::atomic<LinkState> linkState_{LinkState::kIdle};
  std::atomic<uint32_t> kickTimerId_{0};
  std::unique_ptr<FrameLink> link_;
  std::atomic<platform::TimerProc> kickProc_{nullptr};
  std::atomic<KickNowProc> kickNowProc_{nullptr};
  uintptr_t kickUser_ = 0;
  std::atomic<uint32_t> kickDelay_{1};
  ConnectionBlock* block_;
  ServerConnectMgr& connMgr_;
  MessageRouter router_;
  ReplyWaiters replyWaiters_;
  J1939AddressClaims claims_;             // who of the clients holds which J1939 address
  std::unique_ptr<FilterReplay> replay_;  // made once the link is
  platform::Thread workerThread_;
  platform::Event relinkEvent_;
  platform::Event workerStopEvent_;
  bool isParallelPort_ = false;
  char portName_[20] = {};

  // Process-wide flags of the controller.
  bool isWin9x_ = false;
  std::atomic<bool> relinkToggle_{false};
  std::atomic<bool> downloadComplete_{false};
  std::atomic<bool> pieceAcked_{true};
  std::atomic<bool> firstPieceFree_{true};
  // Per client index: the protocol kind of the client whose connect was handled; 0 none.
  std::atomic<int32_t> clientKind_[kMaxClients] = {};
  // What the link carries (OnFrame), under healthLock_: the port's threads and a controller
  // thread (Redetect's report) may both deliver frames.
  std::mutex healthLock_;
  LinkHealth health_;
  bool frameHasGood_ = false;    // a record of the frame being delivered was good
  bool frameHasAnswer_ = false;  // ... and not vehicle traffic alone
  std::atomic<bool> linkFailing_{false};
  // The worker is checking an adapter whose link was never reported lost to the clients.
  std::atomic<bool> silentRelink_{false};
  // Clients (bit per index) whose filter command came while the worker restored the adapter.
  std::atomic<uint32_t> changedWhileRelinking_{0};
  // Set by the destructor: a reconfiguration in progress gives up between exchanges.
  std::atomic<bool> stopping_{false};
  // Held from a send's pending record to its frame on the link (TransmitRequest, engine).
  std::mutex transmitLock_;
  // Declared last: destroyed first, while the link it sends through still exists.
  std::unique_ptr<IsoTpService> isoTp_;
};

}  // namespace zel
