#pragma once
// ClientConnectMgr: the API library's handle on the server for one RP1210 client. It attaches
// to the shared ConnectionBlock, claims a client index, opens that index's queues and events,
// applies the protocol-compatibility rules, submits requests and commands (the CommandTable
// decides each command; ClientFilters keeps the client's filters and modes in its
// ClientSlot), reads received messages and follows the adapter link on its
// NotificationThread. FirmwareDownload drives a firmware download through it.
//
// Lifecycle: constructed (attached, no index) -> ClaimSlot -> Connect (slot in use, linkState
// 142) -> Request(101) answered 0 (linked: linkState 0, notification thread running) ->
// Detach (slot free, index released, linkState 142) -> destroyed.
//
// Threads: every operation runs on the calling application thread. Requests that wait for
// the server (commands with a wait, blocking sends) are serialised per manager, so that two
// threads of one client never take each other's status; blocking reads are serialised among
// themselves. Detach may run while other threads are blocked in ReadMessage or a request:
// it wakes them (they answer 142 / -142) and waits until they have left before it closes
// anything they use.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "api/runtime/client_filters.h"
#include "api/runtime/command_table.h"
#include "api/runtime/piece_reader.h"
#include "common/result_codes.h"
#include "ipc/connection_block_mapping.h"
#include "ipc/server_request.h"
#include "ipc/shared_queue.h"
#include "ipc/stats_queues.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "platform/window_messages.h"

namespace zel {

constexpr int16_t kLinkUp = 0;
// The shared link state is the code a request answers while the link is down.
constexpr int16_t kLinkDown = ERR_HARDWARE_NOT_RESPONDING;
constexpr uint32_t kDefaultRequestTimeoutMs = 10000;
// How often a waiting client looks whether its server still lives.
constexpr uint32_t kServerWatchMs = 200;

class ClientConnectMgr {
 public:
  // Attaches to "ConnectMgrMem" (creating and initialising it when this is the first
  // process), counts itself in the block's attach count, opens the two mutexes and the
  // command queue. Completes also when the block cannot be mapped (IsAttached() false).
  ClientConnectMgr();
  // Stops the notification thread, closes the events and queues and the block. Does not
  // release the client: the owner calls Detach first.
  ~ClientConnectMgr();
  ClientConnectMgr(const ClientConnectMgr&) = delete;
  ClientConnectMgr& operator=(const ClientConnectMgr&) = delete;

  // ---- Connection (connection client) ---------------------------------------------------
  // Claims the first free client index 0..15 (atomically, across processes) and keeps it in
  // ClientIndex(); 0xFF when all are taken or the block is not mapped.
  uint8_t ClaimSlot();
  // Frees the claim of `index` (after a failed Connect).
  void ReleaseSlot(uint8_t index);
  // Opens the client's input queue (`inputSize` bytes, also its byte limit) and its writer
  // handle of "ZEL_OutBuf" (limit `outputLimit` bytes; this empties the queue for every
  // client), applies the compatibility rules for `kind` and `flag` (J1708 raw / J1939
  // packetizing) and records `portName` in the block when none is recorded yet. On 0 the
  // events exist and the slot is initialised (all discard, receive on, no filters). Answers
  // 0, 129 (no index), 133 (a queue could not be made), 441, 149, 232 or 136.
  // `linkClient` is the slot's ClientSlot::linkClient (kLinkClientIso15765 for "ISO15765",
  // whose slot also passes all traffic at the adapter: its engine filters in the server).
  uint16_t Connect(int32_t kind, uint8_t flag, uint32_t outputLimit, uint32_t inputSize,
                   const char* portName, uint8_t linkClient = 0);
  // Registers the notification window-message names (null or empty: left as they are; the
  // last registration of any client wins) and stores `window` in the slot and here.
  void RegisterNotifications(const char* messageName, const char* errorName,
                             platform::WindowHandle window);
  // Releases the client: wakes this client's blocked readers, senders and command waiters
  // in other threads (they answer 142, reads -142), closes its queues and events, stops the
  // notification thread, uncounts its protocol, frees the slot and the index.
  void Detach();

  // ---- Requests ------------------------------------------------------------------------
  // Asks the server for `code`: 101 connect, 102 disconnect, 103 send, 105 hardware status,
  // 106 detach, or an RP1210A / vendor command number (data read and, for some commands,
  // written back). Answers 0, an error number, or for a notified send its notification id.
  int16_t Request(int16_t code, void* data, uint16_t length, uint8_t wait, uint8_t block);

  // ---- Receive path --------------------------------------------------------------------
  // The next received message (time stamp, echo byte when echo is on, message) into
  // `buffer`: its length; 0 when none waits and `block` is 0; -142 link down or client
  // closing; -141 it does not fit (it stays queued); -213 a blocking read timed out; -status
  // when the server or the teardown ended the wait with a code; -139 once when the server
  // had to drop messages for this client since the last read because its queue was full (the
  // messages still queued follow with the next reads).
  int16_t ReadMessage(void* buffer, uint16_t size, uint8_t block);

  // ---- Command queue, for the firmware download ----------------------------------------
  // True while records of this process or another wait in "CmdBufferZEL".
  bool CommandsQueued() { return !commandQueue_.IsEmpty(); }
  bool CommandQueueOpen() const { return commandQueue_.IsOpen(); }
  // True once Detach has begun.
  bool Closing() const { return closing_.load(); }

  // ---- Filter and mode operations of the claimed client ---------------------------------
  ClientFilters& Filters() { return filters_; }

  // ---- State, for the API surface and tests ----------------------------------------------
  bool IsAttached() const { return mapping_.IsOpen(); }
  uint8_t ClientIndex() const { return clientIndex_; }
  int16_t LinkState() const { return linkState_.load(); }
  uint32_t RequestTimeout() const { return requestTimeout_.load(); }
  bool ThreadRunning() const { return threadRunning_.load(); }
  // True once the server that linked this client (or, before the link, the server serving
  // the block since the attach) has ended (killed or crashed) or another server has taken
  // its place: the client is then down for good and its requests answer 142. Tells a dead
  // server from a slow one by the server's lifetime object, never by time.
  bool ServerGone();
  // True once the server has taken this connected client's slot back (it took the client for
  // dead): the client is then down for good.
  bool SlotLost() const;
  ConnectionBlock* Block() const { return mapping_.Block(); }
  // The claimed client's slot; null without a client index.
  ClientSlot* Slot() const { return mapping_.Slot(clientIndex_); }

 private:
  // Requests --------------------------------------------------------------------------------
  int16_t Send(const void* data, uint16_t length, uint8_t wait, uint8_t block);
  int16_t HardwareStatus(void* data);
  // Plans the command with the CommandTable and carries the plan out.
  int16_t RunCommand(int16_t code, uint8_t* data, uint16_t length, uint8_t wait);
  // Waits for `event` for requestTimeout: the slot's status (then cleared), 213 on time-out,
  // 142 when Detach ended the wait.
  int16_t WaitForCompletion(platform::Event& event);
  void ResetStatus();
  // Remembers the server that has just linked this client.
  void NoteServer();
  // Waits for `event` like Event::Wait, looking every kServerWatchMs whether the server still
  // lives: Failed when it has gone.
  platform::WaitResult WaitWatchingServer(platform::Event& event, uint32_t timeoutMs);

  // Receive path -----------------------------------------------------------------------------
  void StartNotificationThread();
  void StopNotificationThread();
  void NotificationThread();
  void SetReceiveWaiter(uint8_t value);
  // True once per growth of the queue's refusal count: messages were dropped since the last
  // read.
  bool MessagesLostSinceLastRead();
  // The next message of the input queue (an ISO15765 client's put together from its pieces).
  int16_t TakeMessage(void* buffer, uint16_t size);

  // Detach / teardown --------------------------------------------------------------------------
  // Entered by every operation that uses the client's queues or events; false once Detach
  // has begun.
  bool EnterUse();
  void LeaveUse();
  void CloseClientObjects();

  ConnectionBlockMapping mapping_;
  CommandQueue commandQueue_;
  std::unique_ptr<OutputQueue> outputQueue_;
  std::unique_ptr<InputQueue> inputQueue_;
  uint8_t clientIndex_ = kNoClientIndex;
  uint32_t inputQueueSize_ = 0;
  PieceReader pieceReader_;  // used by blocking and non-blocking reads alike
  std::mutex pieceMutex_;    // ... one at a time
  ClientFilters filters_{mapping_, clientIndex_, outputQueue_, inputQueue_};

  // The client's shared events, named here by what they mean (their object names are the
  // system's own, ipc/client_object_names.h).
  platform::Event messageArrivedEvent_;  // "ZEL_SendOkEvent": a message for a blocked reader
  platform::Event transmitDoneEvent_;    // "ZEL_ReadOkEvent": a blocking send went out
  platform::Event commandOkEvent_;       // "ZEL_CommandOkEvent": a request was handled
  platform::Event linkChangedEvent_;     // "ZEL_ConnectEvent1": the adapter link changed
  platform::Event stopEvent_;
  platform::Event linkChangeSeenEvent_;  // "ZEL_ConnectEvent2": the client saw the change
  platform::Event threadExitedEvent_;
  platform::Thread notifyThread_;

  std::atomic<int16_t> linkState_{kLinkDown};
  std::atomic<uint32_t> serverToken_{0};  // lifetime token of the server that serves us
  uint32_t earlierServerToken_ = 0;       // a dead server's token the block held at attach
  uint32_t ownToken_ = 0;                 // our lifetime token, as the connect put it in the slot
  std::atomic<uint32_t> refusedSeen_{0};  // the input queue's refusal count, last told
  std::atomic<bool> serverGone_{false};
  platform::WindowHandle windowHandle_ = 0;
  std::atomic<bool> threadRunning_{false};
  uint32_t statsBaseTime_ = 0;
  std::atomic<uint32_t> requestTimeout_{kDefaultRequestTimeoutMs};

  // Process-local serialisation (see the file comment).
  std::mutex waitMutex_;  // one waiting request of this client at a time
  std::mutex readMutex_;  // one blocking read at a time
  std::mutex useMutex_;
  std::condition_variable useDone_;
  int inUse_ = 0;                     // threads inside an operation (under useMutex_)
  std::atomic<bool> closing_{false};  // Detach has begun (set under useMutex_)
};

}  // namespace zel
