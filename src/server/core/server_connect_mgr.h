#pragma once
// ServerConnectMgr: the server's side of the connection-manager block. Creates or opens
// "ConnectMgrMem" (through ConnectionBlockMapping), the mutexes "CMsgAllocatorMutex" and
// "ConxnMutex", the request queues "CmdBufferZEL" and "ZEL_OutBuf" (reader) and the event
// "sWakeUpService". Per client it makes and removes the server's handles of the input queue
// "ZEL_InputQ%2.2d" and the five events; these handles live here, beside the shared slots,
// never in them. It delivers received messages, queues its own internal commands and notifies
// clients by event or window message.
//
// Threads: SetupClient, DeleteInputQueue and TeardownClient run on the timer thread; QueueCommand,
// Notify and SignalLinkChange also on the port and worker threads. Each client's handles are
// guarded by a process-local lock of their own, so that a teardown never pulls a queue or an
// event from under a delivery.

#include <cstdint>
#include <memory>
#include <mutex>

#include "ipc/connection_block.h"
#include "ipc/connection_block_mapping.h"
#include "ipc/shared_queue.h"
#include "ipc/stats_queues.h"
#include "platform/event.h"
#include "server/core/pending_transmit_ring.h"

namespace zel {

enum class NotifyKind : uint8_t { kCommandDone = 1, kMessageQueued = 2, kTransmitDone = 3 };

// Which queue PollRequest reads.
constexpr int kPollCommandQueue = 1;  // "CmdBufferZEL"
constexpr int kPollOutputQueue = 3;   // "ZEL_OutBuf"

// The window-message parameter of both notifications.
constexpr uint32_t kNotifyMessageParam = 145;
// MessageQueued value meaning "the client's queue was empty before this message".
constexpr uint32_t kQueueWasEmpty = 255;

class ServerConnectMgr {
 public:
  ServerConnectMgr();
  ~ServerConnectMgr();
  ServerConnectMgr(const ServerConnectMgr&) = delete;
  ServerConnectMgr& operator=(const ServerConnectMgr&) = delete;

  // The shared block; null when it could not be mapped (every slot operation is then skipped).
  ConnectionBlock* Block() const { return mapping_.Block(); }
  // Slot of client index i; null for i > 15 or without a block.
  ClientSlot* Slot(uint8_t i) const { return mapping_.Slot(i); }
  // "ConxnMutex", shared with every library instance.
  platform::NamedMutex& ConnectionMutex() { return mapping_.ConxnMutex(); }
  // The block's mapping with its locked operations (attach count, claims, protocol counters).
  ConnectionBlockMapping& Mapping() { return mapping_; }

  // Opens the server's handles of client i's input queue (mapping size `inputQueueSize`) and
  // five events, under "ConxnMutex". Nothing for i > 15.
  void SetupClient(uint8_t i, uint32_t inputQueueSize);
  // Closes the server's handle of client i's input queue, under "ConxnMutex".
  void DeleteInputQueue(uint8_t i);
  // Closes the input queue and the five events of client i and frees its slot (clientIndex
  // 0xFF), under "ConxnMutex". With `commandDone` the client's command-ok event is set first
  // (it waits for the answer to its request): still under the mutex, so that the client,
  // which releases its index once told, cannot hand the index to a new client before the
  // slot is free, and the slot is never freed under the new client. Harmless when repeated.
  void TeardownClient(uint8_t i, bool commandDone = false);
  // Closes the server's handles of client i without touching its slot: for a client of ours
  // whose slot another client holds now.
  void CloseClientObjects(uint8_t i);

  // Queues an internal command request (code 104, parameter = `command`, waitFlag 0) for
  // client i in "CmdBufferZEL", payload `data` of `length` bytes. Nothing for i 0xFF, for a
  // payload above 1988 bytes, or without the queue; a full queue drops the record.
  void QueueCommand(int16_t command, uint8_t i, const void* data, uint32_t length);
  // Puts a whole InputRecord into client i's input queue
  // and tells whether the queue was empty just before. False when nothing was put.
  bool DeliverRecord(uint8_t i, const void* record, bool* wasEmpty);

  // Takes one whole record from "CmdBufferZEL" (which 1) or "ZEL_OutBuf" (which 3) into the
  // 2000-byte buffer; answers its byte count, 0 when empty (or for another `which`).
  uint32_t PollRequest(void* buffer, int which);
  // True when either queue seems to hold a request, by a look that takes no lock (a request
  // put at this very moment may be missed, as by a poll made a moment earlier).
  bool RequestsWaiting() const;

  // CommandDone: sets client i's command-ok event. MessageQueued: posts (messageStringId, 145,
  // 255) to the client's window when value is 255, then wakes a blocked reader. TransmitDone:
  // posts (errorStringId, 145, value) and frees the notification id when the client has a
  // window and value is 1..127; otherwise wakes a blocked sender. Nothing for i > 15.
  void Notify(NotifyKind kind, uint8_t i, uint32_t value);
  // Sets client i's "ZEL_ConnectEvent1%2.2d" and waits up to 1000 ms for its acknowledgement
  // on "ZEL_ConnectEvent2%2.2d".
  void SignalLinkChange(uint8_t i);
  // Sets client i's "ZEL_SendOkEvent%2.2d" (a blocked reader wakes and reads `status`).
  void WakeReader(uint8_t i);

  // True when the server holds client i's input queue (for tests and diagnostics).
  bool HasInputQueue(uint8_t i);
  // True when the server holds client i's events (for tests and diagnostics).
  bool HasEvents(uint8_t i);

  // Send requests waiting for their transmit confirmation.
  PendingTransmitRing pendingRing;

 private:
  // The server's own handles for one client slot.
  struct ClientObjects {
    std::mutex lock;
    std::unique_ptr<InputQueue> inputQueue;
    platform::Event sendOk;
    platform::Event readOk;
    platform::Event commandOk;
    platform::Event connect1;
    platform::Event connect2;
  };

  void CloseInputQueueLocked(ClientObjects& objects);

  ConnectionBlockMapping mapping_;
  std::unique_ptr<CommandQueue> commandQueue_;
  std::unique_ptr<OutputQueue> outputQueue_;
  platform::Event wakeUpEvent_;
  ClientObjects clients_[kMaxClients];
};

}  // namespace zel
