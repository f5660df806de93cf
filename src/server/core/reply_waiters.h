#pragma once
// ReplyWaiters: which adapter reply each client waits for. A client that waits for the
// adapter's reply to its command (its slot's replyWaiter) reads the reply from the area of
// the block the reply fills; woken by a reply of another kind (another client's bus status,
// say), it would read an area its own reply has not filled yet: an adapter status of all
// zeros, which the library's firmware check takes for an unsupported firmware. So each
// client is woken by the reply its own command asked for, and only once.
//
// Threads: Sent on the timer thread (the dispatcher), Take on the port's receiving thread.

#include <atomic>
#include <cstdint>

#include "ipc/connection_block.h"

namespace zel {

class ReplyWaiters {
 public:
  // Client i's command went to the adapter, to be answered by a record of `recordType`
  // (0: a command without a reply of its own, which changes nothing).
  void Sent(uint8_t i, uint8_t recordType);
  // A record of `recordType` came: true when client i waits for it, which it then no
  // longer does.
  bool Take(uint8_t i, uint8_t recordType);

 private:
  std::atomic<uint8_t> awaited_[kMaxClients] = {};
};

}  // namespace zel
