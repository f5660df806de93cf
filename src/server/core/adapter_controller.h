#pragma once
// AdapterController: the server's one object that talks to the adapter. It owns the
// FrameLink (and through it the port), the adapter's link state and a worker thread that
// reconfigures the adapter when it comes back after a loss. The dispatcher opens and closes
// datalinks (shared by every client of a protocol), transmits and carries out commands
// through it; the frame layer hands it every decoded adapter record (OnFrame), which it
// routes to the clients. It keeps the scheduler running by arming short kick timers.
//
// Threads: OpenDatalink, CloseDatalink, Transmit, Command and Kick run on the timer thread;
// OnFrame on the port's receiving thread (and the worker's, for its made-up link report);
// SyncFilters also on the worker thread, while linkState is Relinking. The single-valued
// state shared by these threads is atomic.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ipc/connection_block.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "platform/timer.h"
#include "server/core/link_health.h"
#include "server/core/server_connect_mgr.h"
#include "server/link/frame_link.h"
#include "server/link/frame_sink.h"
#include "server/link/port.h"

namespace zel {

enum LinkState : uint8_t {
  LinkDown = 0,   // the adapter reported its link lost, or reconfiguration failed
  LinkUp = 1,     // a datalink was opened, or the adapter was reconfigured after coming back
  Relinking = 2,  // the adapter is present again; the worker is reconfiguring it
  LinkIdle = 3,   // constructed, no datalink opened yet
  Download = 4,   // firmware download mode (command 502)
};

class AdapterController final : public FrameSink {
 public:
  // Opens the port named in the block (through `factory`, the server's ports when null) and
  // starts the worker. Kicks call `kickProc(id, kickUser)` on the timer thread. `linkState`
  // (the server's) must outlive the controller.
  AdapterController(ServerConnectMgr& connMgr, platform::TimerProc kickProc, uintptr_t kickUser,
                    AdapterLinkState& linkState, PortFactory* factory = nullptr);
  // Stops the worker, closes the port (its threads end), then waits 100 ms.
  ~AdapterController() override;
  AdapterController(const AdapterController&) = delete;
  AdapterController& operator=(const AdapterController&) = delete;

  // Opens protocol `kind`'s datalink for client i with the connect parameters, unless another
  // client of the kind has it open already (then only a kick). SIP sends a status query.
  // False in LinkDown, for kind 0 or index 0xFF, or when the open could not be sent. On true
  // client i counts as a client of `kind` of this controller.
  bool OpenDatalink(int32_t kind, uint8_t i, const uint8_t* data, int32_t length);
  // Client i leaves: closes the datalink when it was the kind's last client, else kicks.
  void CloseDatalink(int32_t kind, uint8_t i);
  // Whose datalinks are open is decided from the clients this controller has handled (a
  // connect it answered and no disconnect since), never from the shared slots: those show
  // clients that other processes have claimed but whose connect is still queued.
  bool HasClient(uint8_t i) const { return i < kMaxClients && clientKind[i].load() != 0; }
  int32_t ClientKind(uint8_t i) const { return i < kMaxClients ? clientKind[i].load() : 0; }
  // Sends a client's vehicle message. False only for a kind without a transmit message; a
  // failed write is not reported (its confirmation never comes).
  bool Transmit(int32_t kind, uint8_t i, const uint8_t* data, int32_t length);
  // Carries out command `c` for client i of `kind`: filter commands through SyncFilters, the
  // others as one adapter message. In Relinking nothing is sent and the answer is true.
  bool Command(int32_t kind, int16_t c, const uint8_t* data, int32_t length, uint8_t i);
  // Arms a 10 ms kick.
  void Kick();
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
  void FlushQueuedNotifications();
  // True when client `slot` of protocol `kind` wants message `m` (`length` bytes).
  static bool MatchFilters(int32_t kind, const ClientSlot& slot, const uint8_t* m, int32_t length);

  // Keeps the adapter's filter set of `kind` a superset of its clients' (commands 3, 4, 5, 7,
  // 17, 200, 201, 202, 204, 211 of client i).
  bool SyncFilters(int32_t kind, int16_t c, const uint8_t* data, int32_t length, uint8_t i);
  // SyncFilters' three outcomes: something was sent (and how it went), or nothing needed
  // sending because other clients of the protocol already have it.
  enum class SyncResult { Sent, Failed, NothingToSend };
  SyncResult SyncFiltersFor(int32_t kind, int16_t c, const uint8_t* data, int32_t length,
                            uint8_t i);
  // Reopens every protocol in use and replays its clients' filters (worker thread).
  bool Reconfigure();
  // Reopens protocol `kind` and restores its clients; `counter` is its client counter in the
  // block, grown back client by client.
  bool ReopenProtocol(int32_t kind, uint8_t& counter, int16_t listCommand);

  // True while the link is down because it carried only bad frames (LinkHealth), not
  // because the port reported the adapter lost: the scheduler keeps polling the adapter
  // then, so that its recovery is seen.
  bool LinkFailing() const { return linkFailing.load(); }

  uint8_t GetLinkState() const { return linkState.load(); }
  void SetLinkState(uint8_t state) { linkState.store(state); }
  uint32_t KickTimerId() const { return kickTimerId.load(); }
  void ClearKickTimerId() { kickTimerId.store(0); }
  uint32_t KickDelay() const { return kickDelay.load(); }
  // The frame layer (for tests).
  FrameLink& Link() { return *link; }

 private:
  void WorkerRoutine();
  bool SendFirmwarePiece(int32_t kind, const uint8_t* data, int32_t length);
  void OnClaimRefused(uint8_t address);
  void ArmKick(uint32_t delayMs);
  bool EmitMessage(int32_t kind, uint16_t code, const uint8_t* data, int32_t length);
  bool TransactCopy(int32_t kind, uint16_t code, const uint8_t* data, int32_t length);
  uint8_t* ClientCounter(int32_t kind);
  bool IsShared(int32_t kind, uint8_t i);
  void NotifyWaiters();
  void OnLinkState(uint8_t s, bool& kick);
  void WatchLink(int16_t recordType, bool last, bool& kick);
  void OnTransmitConfirmation();
  void OnAddressReport(uint8_t address);
  void OnAcknowledgement(const uint8_t* payload, int32_t length);
  void Route(int32_t kind, int16_t recordType, uint8_t* m, int32_t n, uint8_t sender,
             uint32_t transmitId);
  void CopyToBlock(uint8_t* area, size_t areaSize, const uint8_t* data, int32_t length);

  std::atomic<uint8_t> linkState{LinkIdle};
  std::atomic<uint32_t> kickTimerId{0};
  std::unique_ptr<FrameLink> link;
  std::atomic<platform::TimerProc> kickProc{nullptr};
  uintptr_t kickUser = 0;
  std::atomic<uint32_t> kickDelay{1};
  ConnectionBlock* block;
  ServerConnectMgr& connMgr;
  platform::Thread workerThread;
  platform::Event relinkEvent;
  platform::Event workerStopEvent;
  bool isParallelPort = false;
  char portName[20] = {};

  // Process-wide flags of the controller.
  bool isWin9x = false;
  std::atomic<bool> relinkToggle{false};
  std::atomic<bool> downloadComplete{false};
  std::atomic<bool> pieceAcked{true};
  std::atomic<bool> firstPieceFree{true};
  // Per client index: the protocol kind of the client whose connect was handled; 0 none.
  std::atomic<int32_t> clientKind[kMaxClients] = {};
  // Per client: bit 0 a message was queued for it, bit 1 its queue was empty before one.
  std::atomic<uint8_t> queuedNotes[kMaxClients] = {};
  // What the link carries (OnFrame), under healthLock: the port's threads and a controller
  // thread (Redetect's report) may both deliver frames.
  std::mutex healthLock;
  LinkHealth health;
  bool frameHasGood = false;    // a record of the frame being delivered was good
  bool frameHasAnswer = false;  // ... and not vehicle traffic alone
  std::atomic<bool> linkFailing{false};
  // The worker is checking an adapter whose link was never reported lost to the clients.
  std::atomic<bool> silentRelink{false};
  // Set by the destructor: a reconfiguration in progress gives up between exchanges.
  std::atomic<bool> stopping{false};
};

}  // namespace zel
