#include "ipc/shared_queue.h"

#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>

#include "common/result_codes.h"
#include "ipc/queue_record.h"
#include "ipc/ring_view.h"

namespace zel {

// The header is read and written in place; the layouts are little-endian.
static_assert(std::endian::native == std::endian::little);

namespace {

uint8_t* RingOf(QueueHeader* header) {
  return reinterpret_cast<uint8_t*>(header) + kQueueHeaderSize;
}

// Header words are shared with other processes: one load or store each, never re-read.
uint32_t LoadWord(const uint32_t& word, std::memory_order order = std::memory_order_relaxed) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(word)).load(order);
}
void StoreWord(uint32_t& word, uint32_t value,
               std::memory_order order = std::memory_order_relaxed) {
  std::atomic_ref<uint32_t>(word).store(value, order);
}
uint8_t LoadByte(const uint8_t& byte) {
  return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(byte)).load(std::memory_order_relaxed);
}

// Raises a statistics word and answers the new value.
uint32_t RaiseWord(uint32_t& word, uint32_t by) {
  return std::atomic_ref<uint32_t>(word).fetch_add(by, std::memory_order_relaxed) + by;
}
// Peaks move only under the writers' mutex (or both), so a plain compare and store is enough.
void RaisePeak(uint32_t& peak, uint32_t value) {
  if (value > LoadWord(peak)) StoreWord(peak, value);
}

// What a look at the ring without any mutex finds. The offsets may move between their loads
// and the ring bytes may be rewritten under the look, so anything odd only means "ask again
// under the mutexes".
enum class Glance { kEmpty, kRecord, kDoubtful };

Glance GlanceAt(QueueHeader* header, uint32_t maxCapacity) {
  const uint32_t capacity = LoadWord(header->capacity);
  // readOffset first: if writeOffset then equals it, the ring was empty at that moment.
  const uint32_t read = LoadWord(header->readOffset, std::memory_order_acquire);
  const uint32_t write = LoadWord(header->writeOffset, std::memory_order_acquire);
  if (capacity == 0 && read == 0 && write == 0) return Glance::kEmpty;  // not set up yet
  if (capacity == 0 || capacity > maxCapacity || read >= capacity || write >= capacity) {
    return Glance::kDoubtful;
  }
  if (read == write) return Glance::kEmpty;
  const uint32_t used = write > read ? write - read : capacity - read + write;
  const uint8_t* ring = RingOf(header);
  const uint32_t high = read + 1 < capacity ? read + 1 : 0;
  const uint32_t length = LoadByte(ring[read]) | (LoadByte(ring[high]) << 8);
  const uint32_t n = length + kRecordHeaderSize;
  if (used < kRecordHeaderSize || n > kMaxRecordSize || n > used) return Glance::kDoubtful;
  return Glance::kRecord;
}

}  // namespace

SharedQueue::ReaderLock::ReaderLock(SharedQueue& queue)
    : queue_(queue), result_(queue.readerMutex_.Lock()) {}

SharedQueue::ReaderLock::~ReaderLock() {
  if (Owns()) queue_.readerMutex_.Unlock();
  if (!corrupt_) return;
  // Repairs need both mutexes, and the writers' one always comes first: a reader never
  // waits for it while holding its own.
  BothLocks both(queue_);
  if (both.Owns()) queue_.ValidateLocked();
}

SharedQueue::BothLocks::BothLocks(SharedQueue& queue) : queue_(queue) {
  if (queue_.writerMutex_.Lock() == platform::LockResult::kFailed) return;
  if (queue_.readerMutex_.Lock() == platform::LockResult::kFailed) {
    queue_.writerMutex_.Unlock();
    return;
  }
  owns_ = true;
}

SharedQueue::BothLocks::~BothLocks() {
  if (!owns_) return;
  queue_.readerMutex_.Unlock();
  queue_.writerMutex_.Unlock();
}

SharedQueue::SharedQueue(const char* name, uint32_t mappingSize) {
  if (mappingSize == 0 || name == nullptr) return;
  const size_t nameLength = std::strlen(name);
  if (nameLength == 0 || nameLength > kMaxQueueNameLength) return;
  char writerName[kMaxQueueNameLength + 4];
  char readerName[kMaxQueueNameLength + 4];
  std::snprintf(writerName, sizeof writerName, "%sMTX", name);
  std::snprintf(readerName, sizeof readerName, "%sRDX", name);

  memory_ = platform::SharedMemory::CreateOrOpen(name, mappingSize);
  // The mapping keeps its creator's size; a later opener's size changes nothing.
  if (!memory_.IsOpen() || memory_.Size() <= kQueueHeaderSize) {
    memory_.Close();
    return;
  }
  writerMutex_ = platform::NamedMutex(writerName);
  readerMutex_ = platform::NamedMutex(readerName);
  if (!writerMutex_.IsOpen() || !readerMutex_.IsOpen()) {
    writerMutex_.Close();
    readerMutex_.Close();
    memory_.Close();
    return;
  }
  maxCapacity_ = memory_.Size() - kQueueHeaderSize;
  header_ = static_cast<QueueHeader*>(memory_.Data());
  if (!memory_.AlreadyExisted()) {
    // A new mapping is zero-filled; only the capacity is left to set. Done under both
    // mutexes, so an opener that came in between finds either 0 (and resets the header to
    // the same values) or the final value.
    BothLocks both(*this);
    if (both.Owns() && LoadWord(header_->capacity) == 0) {
      StoreWord(header_->readOffset, 0);
      StoreWord(header_->writeOffset, 0);
      StoreWord(header_->capacity, maxCapacity_);
    }
  }
}

SharedQueue::~SharedQueue() {
  header_ = nullptr;
  memory_.Close();
  readerMutex_.Close();
  writerMutex_.Close();
}

bool SharedQueue::LooksEmpty() const {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return LoadWord(header_->writeOffset) == LoadWord(header_->readOffset);
}

uint32_t SharedQueue::Capacity() const { return header_ ? LoadWord(header_->capacity) : 0; }

// The header is loaded once into locals, checked, and only the locals are used to address
// the ring, so a value changed behind our back cannot lead outside the mapping. A reader
// (or a holder of both mutexes) checks the next record too, before it trusts its length.
//
// The offset of the other side may move while we look: a writer's copy of readOffset only
// grows stale towards less free room, a reader's copy of writeOffset towards fewer records.
// The bytes between the two copies are the ones neither side may change meanwhile, so the
// next record's length read here stays true.
bool SharedQueue::Load(Holder holder, RingOffsets* offsets) {
  offsets->capacity = LoadWord(header_->capacity);
  offsets->read = LoadWord(header_->readOffset, std::memory_order_acquire);
  offsets->write = LoadWord(header_->writeOffset, std::memory_order_acquire);
  offsets->hasRecord = false;
  if (offsets->capacity == 0 && offsets->read == 0 && offsets->write == 0) {
    // A mapping just created by another process that has not set its capacity yet: an
    // empty queue, not a corrupt one (a Put must not be refused for it). Only a writer sets
    // the capacity; readers find nothing to read either way.
    if (holder != Holder::kReader) StoreWord(header_->capacity, maxCapacity_);
    offsets->capacity = maxCapacity_;
    return true;
  }
  if (offsets->capacity == 0 || offsets->capacity > maxCapacity_) return false;
  RingView ring(RingOf(header_), offsets->capacity, offsets->read, offsets->write);
  if (!ring.IsConsistent()) return false;
  // A writer never reads the queued records; looking at the next one would only pull a
  // cache line from the reader's side. The first reader to meet a bad record resets.
  if (holder == Holder::kWriter) return true;
  switch (ring.PeekPayloadLength(&offsets->headLength)) {
    case RingView::Head::kEmpty:
      return true;
    case RingView::Head::kRecord:
      offsets->hasRecord = true;
      return true;
    case RingView::Head::kCorrupt:
      break;
  }
  return false;
}

bool SharedQueue::LoadBothLocked(RingOffsets* offsets) {
  if (Load(Holder::kBoth, offsets)) return true;
  // Corrupt header: restore the creator's capacity and an empty ring.
  StoreWord(header_->capacity, maxCapacity_);
  ClearLocked();
  return false;
}

bool SharedQueue::LoadReaderLocked(ReaderLock& lock, RingOffsets* offsets) {
  if (Load(Holder::kReader, offsets)) return true;
  lock.corrupt_ = true;
  return false;
}

void SharedQueue::PublishRead(uint32_t read) {
  StoreWord(header_->readOffset, read, std::memory_order_release);
}

void SharedQueue::PublishWrite(uint32_t write) {
  StoreWord(header_->writeOffset, write, std::memory_order_release);
}

bool SharedQueue::ValidateLocked() {
  RingOffsets offsets;
  return LoadBothLocked(&offsets);
}

void SharedQueue::ClearLocked() {
  StoreWord(header_->readOffset, 0);
  StoreWord(header_->writeOffset, 0);
  for (QueueStats& s : header_->stats) {
    StoreWord(s.recordsQueued, 0);
    StoreWord(s.bytesQueued, 0);
  }
}

uint32_t SharedQueue::RemoveRecordsOfLocked(uint8_t clientIndex) {
  RingOffsets o;
  if (!LoadBothLocked(&o) || !o.hasRecord) return 0;
  uint8_t record[kMaxRecordSize];
  uint16_t length = 0;
  // How many records are queued; a record further on that is corrupt resets the queue.
  uint32_t records = 0;
  {
    uint32_t read = o.read;
    uint32_t write = o.write;
    RingView walk(RingOf(header_), o.capacity, read, write);
    for (;;) {
      const RingView::Head head = walk.PeekPayloadLength(&length);
      if (head == RingView::Head::kEmpty) break;
      if (head == RingView::Head::kCorrupt) {
        ClearLocked();
        return 0;
      }
      walk.Take(record, length + kRecordHeaderSize);
      ++records;
    }
  }
  // Each record leaves at the read end; a kept one goes straight back in at the write end,
  // where the room it left is waiting for it. After one turn the kept ones are in order.
  RingView ring(RingOf(header_), o.capacity, o.read, o.write);
  uint32_t removed = 0;
  for (uint32_t k = 0; k < records; ++k) {
    ring.PeekPayloadLength(&length);
    ring.Take(record, length + kRecordHeaderSize);
    if (RecordClientIndex(record) == clientIndex) {
      ++removed;
    } else {
      ring.Put(record);
    }
  }
  PublishRead(o.read);
  PublishWrite(o.write);
  return removed;
}

bool SharedQueue::PutLocked(const void* record, QueueStats* count) {
  RingOffsets o;
  if (!Load(Holder::kWriter, &o)) {
    // We hold the writers' mutex, so the readers' one can be added in order.
    platform::ScopedLock readers(readerMutex_);
    if (readers.Owns()) ValidateLocked();
    return false;
  }
  RingView ring(RingOf(header_), o.capacity, o.read, o.write);
  if (!ring.Put(record)) return false;
  if (count != nullptr) {
    const uint32_t length = RecordPayloadLength(record);
    RaisePeak(count->recordsQueuedPeak, RaiseWord(count->recordsQueued, 1));
    RaisePeak(count->bytesQueuedPeak, RaiseWord(count->bytesQueued, length));
    RaiseWord(count->recordsPut, 1);
    RaiseWord(count->bytesPut, length);
  }
  PublishWrite(o.write);
  return true;
}

int32_t SharedQueue::GetPayloadLocked(ReaderLock& lock, void* destination, uint16_t maxLength) {
  RingOffsets o;
  if (!LoadReaderLocked(lock, &o) || !o.hasRecord) return -1;
  const uint16_t length = o.headLength;
  if (length > maxLength) return -static_cast<int32_t>(ERR_MESSAGE_TOO_LONG);
  uint8_t staging[kMaxRecordSize];
  RingView ring(RingOf(header_), o.capacity, o.read, o.write);
  ring.Take(staging, length + kRecordHeaderSize);
  RecordTakenLocked(staging);
  PublishRead(o.read);
  std::memcpy(destination, staging + kRecordHeaderSize, length);
  return length;
}

uint32_t SharedQueue::TakeRecordLocked(ReaderLock& lock, void* destination) {
  RingOffsets o;
  if (!LoadReaderLocked(lock, &o) || !o.hasRecord) return 0;
  const uint32_t n = o.headLength + kRecordHeaderSize;
  RingView ring(RingOf(header_), o.capacity, o.read, o.write);
  ring.Take(destination, n);
  RecordTakenLocked(destination);
  PublishRead(o.read);
  return n;
}

void SharedQueue::RecordTakenLocked(const void*) {}

bool SharedQueue::Put(const void* record) {
  if (!IsOpen()) return false;
  platform::ScopedLock lock(writerMutex_);
  if (!lock.Owns()) return false;
  return PutLocked(record);
}

int16_t SharedQueue::GetPayload(void* destination, uint16_t maxLength) {
  if (!IsOpen() || LooksEmpty()) return 0;
  ReaderLock lock(*this);
  if (!lock.Owns()) return 0;
  const int32_t result = GetPayloadLocked(lock, destination, maxLength);
  return static_cast<int16_t>(result == -1 ? 0 : result);
}

uint32_t SharedQueue::TakeRecord(void* destination) {
  if (!IsOpen() || LooksEmpty()) return 0;
  ReaderLock lock(*this);
  if (!lock.Owns()) return 0;
  return TakeRecordLocked(lock, destination);
}

bool SharedQueue::IsEmpty() {
  if (!IsOpen()) return false;
  switch (GlanceAt(header_, maxCapacity_)) {
    case Glance::kEmpty:
      return true;
    case Glance::kRecord:
      return false;
    case Glance::kDoubtful:
      break;
  }
  BothLocks both(*this);
  if (!both.Owns()) return false;
  // A corrupt header has just been reset to empty.
  RingOffsets o;
  if (!LoadBothLocked(&o)) return true;
  return o.read == o.write;
}

void SharedQueue::Clear() {
  if (!IsOpen()) return;
  BothLocks both(*this);
  if (!both.Owns()) return;
  if (ValidateLocked()) ClearLocked();
}

}  // namespace zel
