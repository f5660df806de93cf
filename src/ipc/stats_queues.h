#pragma once
// The two queues that keep per-client statistics (QueueStats) beside the ring:
//   OutputQueue  "ZEL_OutBuf": every client's messages to transmit; the server takes them.
//   InputQueue   "ZEL_InputQ%2.2d": received messages for one client; the client reads
//                their payloads.
// A writer raises its entry's queued counts (and the peaks) before its record becomes
// visible, a reader lowers them after taking one; both are atomic changes of the shared
// words, made under each side's own mutex, so the counters match the ring whenever the queue
// is quiet. Operations on the whole entry hold both mutexes.

#include <cstdint>

#include "ipc/shared_queue.h"

namespace zel {

// Shared by both: the byte limit and the entry of this handle's own client.
class StatsQueue : public SharedQueue {
 public:
  // Copies this handle's own QueueStats entry to `destination`. False (destination left
  // alone) for a handle without an own entry or a closed queue.
  bool CopyOwnStats(QueueStats* destination);
  // The putsRefused word of the own entry, read without a lock; 0 without an own entry.
  uint32_t OwnPutsRefused();
  // Zeroes this handle's own entry and discards the records of its own client; the other
  // clients' records stay queued.
  void ResetOwnStats();
  // Discards the records of this handle's own client (nothing for a handle without one);
  // the other clients' records stay queued, in order.
  void RemoveOwnRecords();

 protected:
  static constexpr uint32_t kNoLimit = 0xFFFFFFFFu;
  StatsQueue(const char* name, uint32_t mappingSize, uint32_t byteLimit, int16_t ownSlot)
      : SharedQueue(name, mappingSize), byteLimit_(byteLimit), ownSlot_(ownSlot) {}

  // Put with the byte limit and the counters of `entry` (none when out of range). Caller
  // holds the writers' mutex.
  bool CountedPutLocked(const void* record, int entry);
  // Lowers the queued counts of `entry` by one record of `payloadLength` bytes. Caller holds
  // the readers' mutex.
  void CountRemovedLocked(int entry, uint32_t payloadLength);

  uint32_t byteLimit_;
  int16_t ownSlot_;  // client index, -1 for none
};

class OutputQueue : public StatsQueue {
 public:
  // Writer handle of a client: limits the client's queued payload bytes to `byteLimit`,
  // zeroes its statistics entry and discards what an earlier client of the same index left
  // queued. Other clients' queued messages are kept: a client that connects never costs
  // another one its sends.
  OutputQueue(uint32_t byteLimit, uint8_t ownSlot);
  // Reader handle of the server: no byte limit, no own entry.
  OutputQueue();

  // Counts against the own entry and its byte limit; a refusal counts in putsRefused.
  bool Put(const void* record) override;
  // Not used on this queue: answers 0.
  int16_t GetPayload(void* destination, uint16_t maxLength) override;

 protected:
  // TakeRecord is the base one; the entry named by the record's clientIndex byte loses it.
  void RecordTakenLocked(const void* record) override;
};

class InputQueue : public StatsQueue {
 public:
  // Client handle: byte limit = mapping size, own entry = the client index. No clearing.
  InputQueue(const char* name, uint32_t mappingSize, uint32_t byteLimit, uint8_t ownSlot);
  // Server handle: no byte limit and no own entry.
  InputQueue(const char* name, uint32_t mappingSize);

  // Counts against the entry named by the record's clientIndex byte, under this handle's
  // byte limit (none for the server handle).
  bool Put(const void* record) override;
  // Not used on this queue: answers 0.
  uint32_t TakeRecord(void* destination) override;

 protected:
  // GetPayload is the base one; a removed record is taken off the own entry. -141 changes
  // nothing.
  void RecordTakenLocked(const void* record) override;
};

}  // namespace zel
