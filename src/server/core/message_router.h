#pragma once
// MessageRouter: hands a received vehicle message (or the echo of a transmitted one) to every
// client that wants it. It matches the message against each client's filters in its
// ClientSlot, puts an InputRecord (time stamp, echo byte if asked for, message) into that
// client's input queue "ZEL_InputQ%2.2d", and notes the client; FlushQueuedNotifications then
// tells each noted client once, so that a batch of records wakes a blocked reader once.
//
// Threads: Route runs on the port's receiving thread; FlushQueuedNotifications there and on
// the timer thread. The notes are atomic.

#include <atomic>
#include <cstdint>

#include "ipc/connection_block.h"
#include "server/core/server_connect_mgr.h"

namespace zel {

class MessageRouter {
 public:
  // `block` may be null (no shared block): then nothing is routed.
  MessageRouter(ConnectionBlock* block, ServerConnectMgr& connMgr);
  MessageRouter(const MessageRouter&) = delete;
  MessageRouter& operator=(const MessageRouter&) = delete;

  // Routes message `m` (`n` bytes, changed in place for J1939 broadcasts) of protocol `kind`.
  // `recordType` kRecordTransmitDone marks the echo of client `sender`'s own send with
  // notification id `transmitId`: the sender is told its send is done in any case.
  void Route(int32_t kind, int16_t recordType, uint8_t* m, int32_t n, uint8_t sender,
             uint32_t transmitId);
  // Tells every client that received messages since the last call (MessageQueued).
  void FlushQueuedNotifications();
  // True when client `slot` of protocol `kind` wants message `m` (`length` bytes).
  static bool MatchFilters(int32_t kind, const ClientSlot& slot, const uint8_t* m, int32_t length);

 private:
  ConnectionBlock* block_;
  ServerConnectMgr& connMgr_;
  // Per client: bit 0 a message was queued for it, bit 1 its queue was empty before one.
  std::atomic<uint8_t> queuedNotes_[kMaxClients] = {};
};

}  // namespace zel
