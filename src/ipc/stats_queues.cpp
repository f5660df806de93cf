#include "ipc/stats_queues.h"

#include <atomic>

#include "ipc/queue_record.h"

namespace zel {
namespace {

// The statistics words are shared with other processes and with the other side of the
// queue: one atomic access each.
uint32_t LoadWord(const uint32_t& word) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(word)).load(std::memory_order_relaxed);
}
void StoreWord(uint32_t& word, uint32_t value) {
  std::atomic_ref<uint32_t>(word).store(value, std::memory_order_relaxed);
}
// Saturating: an entry zeroed while its records were queued must not wrap below 0.
void LowerWord(uint32_t& word, uint32_t by) {
  std::atomic_ref<uint32_t> w(word);
  uint32_t value = w.load(std::memory_order_relaxed);
  while (!w.compare_exchange_weak(value, value > by ? value - by : 0, std::memory_order_relaxed)) {
  }
}

constexpr uint32_t QueueStats::*kStatsWords[] = {
    &QueueStats::reserved,    &QueueStats::recordsQueued,   &QueueStats::recordsQueuedPeak,
    &QueueStats::bytesQueued, &QueueStats::bytesQueuedPeak, &QueueStats::putsRefused,
    &QueueStats::recordsPut,  &QueueStats::bytesPut};
static_assert(sizeof kStatsWords / sizeof kStatsWords[0] * sizeof(uint32_t) == sizeof(QueueStats));

}  // namespace

bool StatsQueue::CopyOwnStats(QueueStats* destination) {
  if (!IsOpen() || StatsEntry(ownSlot_) == nullptr) return false;
  // Both sides change the entry; holding both mutexes gives a copy of one moment.
  BothLocks both(*this);
  if (!both.Owns()) return false;
  const QueueStats* s = StatsEntry(ownSlot_);
  for (auto word : kStatsWords) destination->*word = LoadWord(s->*word);
  return true;
}

uint32_t StatsQueue::OwnPutsRefused() {
  if (!IsOpen() || StatsEntry(ownSlot_) == nullptr) return 0;
  return LoadWord(StatsEntry(ownSlot_)->putsRefused);
}

void StatsQueue::ResetOwnStats() {
  if (!IsOpen()) return;
  BothLocks both(*this);
  if (!both.Owns()) return;
  QueueStats* s = StatsEntry(ownSlot_);
  if (s == nullptr) return;
  RemoveRecordsOfLocked(static_cast<uint8_t>(ownSlot_));
  for (auto word : kStatsWords) StoreWord(s->*word, 0);
}

void StatsQueue::RemoveOwnRecords() {
  if (!IsOpen() || StatsEntry(ownSlot_) == nullptr) return;
  BothLocks both(*this);
  if (!both.Owns()) return;
  const uint32_t removed = RemoveRecordsOfLocked(static_cast<uint8_t>(ownSlot_));
  QueueStats* s = StatsEntry(ownSlot_);
  // Everything of the own client is gone from the ring now.
  if (removed != 0) {
    StoreWord(s->recordsQueued, 0);
    StoreWord(s->bytesQueued, 0);
  }
}

bool StatsQueue::CountedPutLocked(const void* record, int entry) {
  QueueStats* s = StatsEntry(entry);
  const uint32_t length = RecordPayloadLength(record);
  // 64-bit sum: a corrupt bytesQueued must not wrap round and pass the limit. A reader may
  // lower bytesQueued meanwhile; the refusal is then as if it had come a moment later.
  if (s != nullptr && byteLimit_ != kNoLimit &&
      static_cast<uint64_t>(LoadWord(s->bytesQueued)) + length > byteLimit_) {
    StoreWord(s->putsRefused, LoadWord(s->putsRefused) + 1);
    return false;
  }
  if (!PutLocked(record, s)) {
    if (s != nullptr) StoreWord(s->putsRefused, LoadWord(s->putsRefused) + 1);
    return false;
  }
  return true;
}

void StatsQueue::CountRemovedLocked(int entry, uint32_t payloadLength) {
  QueueStats* s = StatsEntry(entry);
  if (s == nullptr) return;
  LowerWord(s->recordsQueued, 1);
  LowerWord(s->bytesQueued, payloadLength);
}

OutputQueue::OutputQueue(uint32_t byteLimit, uint8_t ownSlot)
    : StatsQueue(kOutputQueueName, kOutputQueueSize, byteLimit, ownSlot) {
  // A client's writer handle starts from a zeroed entry and none of its index's records.
  ResetOwnStats();
}

OutputQueue::OutputQueue() : StatsQueue(kOutputQueueName, kOutputQueueSize, kNoLimit, -1) {}

bool OutputQueue::Put(const void* record) {
  if (!IsOpen()) return false;
  platform::ScopedLock lock(writerMutex_);
  if (!lock.Owns()) return false;
  return CountedPutLocked(record, ownSlot_);
}

int16_t OutputQueue::GetPayload(void*, uint16_t) { return 0; }

void OutputQueue::RecordTakenLocked(const void* record) {
  CountRemovedLocked(RecordClientIndex(record), RecordPayloadLength(record));
}

InputQueue::InputQueue(const char* name, uint32_t mappingSize, uint32_t byteLimit, uint8_t ownSlot)
    : StatsQueue(name, mappingSize, byteLimit, ownSlot) {}

InputQueue::InputQueue(const char* name, uint32_t mappingSize)
    : StatsQueue(name, mappingSize, kNoLimit, -1) {}

bool InputQueue::Put(const void* record) {
  if (!IsOpen()) return false;
  platform::ScopedLock lock(writerMutex_);
  if (!lock.Owns()) return false;
  return CountedPutLocked(record, RecordClientIndex(record));
}

void InputQueue::RecordTakenLocked(const void* record) {
  CountRemovedLocked(ownSlot_, RecordPayloadLength(record));
}

uint32_t InputQueue::TakeRecord(void*) { return 0; }

}  // namespace zel
