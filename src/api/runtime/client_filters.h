#pragma once
// ClientFilters: the client's filters and modes, kept in its ClientSlot under "ConxnMutex";
// the server reads them there, under the same mutex, when it routes a received message.
// Works on the client that its connection client has claimed at the time of each call: the
// index and the queues are read through the references given at construction. Every
// operation answers 129 without a client index and 142 when "ConxnMutex" cannot be had.

#include <cstdint>
#include <memory>

#include "ipc/connection_block_mapping.h"
#include "ipc/stats_queues.h"

namespace zel {

class ClientFilters {
 public:
  // `clientIndex`, `outputQueue` and `inputQueue` are the connection client's own, which
  // outlive this object.
  ClientFilters(ConnectionBlockMapping& mapping, const uint8_t& clientIndex,
                const std::unique_ptr<OutputQueue>& outputQueue,
                const std::unique_ptr<InputQueue>& inputQueue)
      : mapping_(mapping),
        clientIndex_(clientIndex),
        outputQueue_(outputQueue),
        inputQueue_(inputQueue) {}
  ClientFilters(const ClientFilters&) = delete;
  ClientFilters& operator=(const ClientFilters&) = delete;

  // Every message passes (or is discarded); the table is emptied.
  uint16_t SetAllFiltersPass();
  uint16_t SetAllFiltersDiscard();
  // Adds the entries of `data` that are not in the table yet; `data` and `*length` are
  // rewritten to hold exactly the added entries. 0, or 161 when the table is full (the
  // entries added before stay).
  uint16_t AddFilters(uint8_t* data, uint16_t* length, uint16_t entrySize);
  // Removes the entries of `data` that are in the table; `data` and `*length` are rewritten
  // to hold exactly the removed entries. 0.
  uint16_t RemoveFilters(uint8_t* data, uint16_t* length, uint16_t entrySize);
  // J1708 / kind 4 mode byte (1: raw). 150 for raw mode with several such clients, 144 for
  // other kinds. A change empties "ZEL_OutBuf".
  uint16_t SetJ1708Mode(uint8_t value);
  // Echo of own transmissions; a change empties the client's input queue.
  uint16_t SetEcho(uint8_t value);
  // Message receive on (1) or off (0).
  uint16_t SetMessageReceive(uint8_t value);

 private:
  ClientSlot* Slot() const { return mapping_.Slot(clientIndex_); }

  ConnectionBlockMapping& mapping_;
  const uint8_t& clientIndex_;
  const std::unique_ptr<OutputQueue>& outputQueue_;
  const std::unique_ptr<InputQueue>& inputQueue_;
};

}  // namespace zel
