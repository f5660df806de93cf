#include "ipc/stats_queues.h"

#include <cstring>

#include "ipc/queue_record.h"

namespace zel {

bool StatsQueue::CopyOwnStats(QueueStats* destination) {
  if (!IsOpen() || StatsEntry(ownSlot_) == nullptr) return false;
  platform::ScopedLock lock(mutex_);
  if (!lock.Owns()) return false;
  std::memcpy(destination, StatsEntry(ownSlot_), sizeof(QueueStats));
  return true;
}

void StatsQueue::ResetOwnStats() {
  if (!IsOpen()) return;
  platform::ScopedLock lock(mutex_);
  if (!lock.Owns()) return;
  QueueStats* s = StatsEntry(ownSlot_);
  if (s == nullptr) return;
  RemoveRecordsOfLocked(static_cast<uint8_t>(ownSlot_));
  std::memset(s, 0, sizeof(QueueStats));
}

void StatsQueue::RemoveOwnRecords() {
  if (!IsOpen() || StatsEntry(ownSlot_) == nullptr) return;
  platform::ScopedLock lock(mutex_);
  if (!lock.Owns()) return;
  const uint32_t removed = RemoveRecordsOfLocked(static_cast<uint8_t>(ownSlot_));
  QueueStats* s = StatsEntry(ownSlot_);
  // Everything of the own client is gone from the ring now.
  if (removed != 0) {
    s->recordsQueued = 0;
    s->bytesQueued = 0;
  }
}

bool StatsQueue::CountedPutLocked(const void* record, int entry) {
  QueueStats* s = StatsEntry(entry);
  const uint32_t length = RecordPayloadLength(record);
  // 64-bit sum: a corrupt bytesQueued must not wrap round and pass the limit.
  if (s != nullptr && byteLimit_ != kNoLimit &&
      static_cast<uint64_t>(s->bytesQueued) + length > byteLimit_) {
    s->putsRefused += 1;
    return false;
  }
  if (!PutLocked(record)) {
    if (s != nullptr) s->putsRefused += 1;
    return false;
  }
  if (s != nullptr) {
    s->recordsQueued += 1;
    s->recordsPut += 1;
    s->bytesQueued += length;
    s->bytesPut += length;
    if (s->recordsQueued > s->recordsQueuedPeak) s->recordsQueuedPeak = s->recordsQueued;
    if (s->bytesQueued > s->bytesQueuedPeak) s->bytesQueuedPeak = s->bytesQueued;
  }
  return true;
}

void StatsQueue::CountRemovedLocked(int entry, uint32_t payloadLength) {
  QueueStats* s = StatsEntry(entry);
  if (s == nullptr) return;
  // Saturating: an entry zeroed while its records were queued must not wrap below 0.
  s->recordsQueued = s->recordsQueued > 0 ? s->recordsQueued - 1 : 0;
  s->bytesQueued = s->bytesQueued > payloadLength ? s->bytesQueued - payloadLength : 0;
}

OutputQueue::OutputQueue(uint32_t byteLimit, uint8_t ownSlot)
    : StatsQueue(kOutputQueueName, kOutputQueueSize, byteLimit, ownSlot) {
  // A client's writer handle starts from a zeroed entry and none of its index's records.
  ResetOwnStats();
}

OutputQueue::OutputQueue() : StatsQueue(kOutputQueueName, kOutputQueueSize, kNoLimit, -1) {}

bool OutputQueue::Put(const void* record) {
  if (!IsOpen()) return false;
  platform::ScopedLock lock(mutex_);
  if (!lock.Owns()) return false;
  return CountedPutLocked(record, ownSlot_);
}

int16_t OutputQueue::GetPayload(void*, uint16_t) { return 0; }

uint32_t OutputQueue::TakeRecord(void* destination) {
  if (!IsOpen() || LooksEmpty()) return 0;
  platform::ScopedLock lock(mutex_);
  if (!lock.Owns()) return 0;
  const uint32_t n = TakeRecordLocked(destination);
  if (n != 0) CountRemovedLocked(RecordClientIndex(destination), RecordPayloadLength(destination));
  return n;
}

InputQueue::InputQueue(const char* name, uint32_t mappingSize, uint32_t byteLimit, uint8_t ownSlot)
    : StatsQueue(name, mappingSize, byteLimit, ownSlot) {}

InputQueue::InputQueue(const char* name, uint32_t mappingSize)
    : StatsQueue(name, mappingSize, kNoLimit, -1) {}

bool InputQueue::Put(const void* record) {
  if (!IsOpen()) return false;
  platform::ScopedLock lock(mutex_);
  if (!lock.Owns()) return false;
  return CountedPutLocked(record, RecordClientIndex(record));
}

int16_t InputQueue::GetPayload(void* destination, uint16_t maxLength) {
  if (!IsOpen() || LooksEmpty()) return 0;
  platform::ScopedLock lock(mutex_);
  if (!lock.Owns()) return 0;
  const int32_t result = GetPayloadLocked(destination, maxLength);
  if (result >= 0) {
    CountRemovedLocked(ownSlot_, static_cast<uint32_t>(result));
    return static_cast<int16_t>(result);
  }
  return static_cast<int16_t>(result == -1 ? 0 : result);
}

uint32_t InputQueue::TakeRecord(void*) { return 0; }

}  // namespace zel
