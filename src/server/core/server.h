#pragma once
// Server: the process-wide state of zelserv and its life. The main thread sets up the
// connection manager, polls "CmdBufferZEL" every 10 ms until the first request arrives,
// dispatches it and then only waits for the stop signal. Everything after that is driven by
// one-shot timers whose callback, OnTimer, is the scheduler: a regular tick (100 ms plus
// extraTickDelay, 250 ms in download mode) serves the command queue while the adapter is
// silent; kicks, armed by the adapter controller whenever the adapter has answered, take the
// next request of any kind or poll the adapter's status. The plain kick (nothing queued)
// runs at once on the port's receiving thread instead (KickNow). The process stops once no
// library instance is attached any more.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ipc/server_request.h"
#include "platform/event.h"
#include "platform/shared_memory.h"
#include "server/core/adapter_controller.h"
#include "server/core/server_connect_mgr.h"
#include "server/link/adapter_link_state.h"
#include "server/link/port.h"

namespace zel {

class Server {
 public:
  // `factory` makes the controller's ports; null uses the server's own (serial, parallel).
  explicit Server(PortFactory* factory = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The whole life of the server; answers the process exit code (0). Ends at once when
  // another server of the prefix is running.
  int ServerMain();
  // The first steps of ServerMain: claims the prefix's server instance and sets up the
  // connection manager. False when another server of the prefix is running. Tests and fuzz
  // targets that drive OnTimer and Dispatch themselves call it in place of ServerMain.
  bool Start();

  // Asks for the finest timer resolution the system offers (1 ms, or its minimum).
  void SetTimerResolution();
  // The scheduler: every timer of the server arrives here, one call at a time.
  void OnTimer(uint32_t timerId);
  // A kick that found no request: asks the adapter for its status.
  void StatusPoll();
  // Carries out one whole request record, `takenBytes` long as it was taken from its queue
  // (a record that is not exactly what its header announces, or names a client index that
  // does not exist, is ignored).
  void Dispatch(const ServerRequest& request, uint32_t takenBytes);

  // The timer procedure of every timer the server arms; `user` is the Server.
  static void TimerProc(uint32_t timerId, uintptr_t user);
  // A kick due at once, offered on the port's receiving thread (AdapterController::SetKickNow).
  // Runs the plain turn of the poll chain there and then: the link up, no request queued and
  // no reclaim due, and no other thread in the scheduler; answers false for anything else,
  // which then goes the timer's way as before.
  bool KickNow();
  static bool KickNowProc(uintptr_t user);

 private:
  void Connect(uint8_t i, int32_t kind, uint8_t waitFlag, uint32_t inputQueueSize,
               const uint8_t* payload, uint16_t length);
  void Disconnect(uint8_t i, int32_t kind, uint8_t waitFlag);
  // A detach request: counts out one attach of the process with lifetime `token` (0: of
  // nobody in particular).
  void Detach(uint32_t token);
  // Frees what clients of processes that have died still hold: their datalinks, server
  // objects, slots, protocol counts and attach counts; stops when nobody is left.
  void ReclaimDeadClients();
  void StopWhenDetached(uint8_t attachCount);
  // Before the first request: ends the server's instance when no library is attached, under
  // the launch lock. True when it did.
  bool StopIfNobodyAttached();
  uint32_t ArmTimer(uint32_t delayMs);
  // The regular tick's delay: 250 ms in download mode, else 100 ms plus extraTickDelay.
  uint32_t TickMs() const;

  PortFactory* factory_;
  platform::SharedMemory instance_;  // held while this process is the prefix's server
  platform::Event stopEvent_;
  std::atomic<bool> stopRequested_{false};
  std::unique_ptr<ServerConnectMgr> connMgr_;
  // What the ports keep beyond one port (J1708 pacing and sequence, negative answers, the
  // scheduler's extra tick delay), for the whole life of the server (outlives the controller).
  AdapterLinkState portState_;
  std::unique_ptr<AdapterController> controller_;
  uint32_t clientCount_ = 0;
  // Lifetime token of the process of each client this server connected.
  uint32_t clientToken_[kMaxClients] = {};
  uint32_t lastReclaim_ = 0;
  std::atomic<uint32_t> tickTimerId_{0};
  uint32_t idleTicks_ = 0;
  uint32_t timerPeriod_ = 1;
  // The timer thread dispatches; the main thread dispatches the first request while kicks
  // from the new controller may already arrive. One request at a time, whichever thread.
  std::mutex dispatchLock_;
};

}  // namespace zel
