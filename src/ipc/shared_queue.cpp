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
uint32_t LoadWord(const uint32_t& word) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(word)).load(std::memory_order_relaxed);
}
void StoreWord(uint32_t& word, uint32_t value) {
  std::atomic_ref<uint32_t>(word).store(value, std::memory_order_relaxed);
}

}  // namespace

SharedQueue::SharedQueue(const char* name, uint32_t mappingSize) {
  if (mappingSize == 0 || name == nullptr) return;
  const size_t nameLength = std::strlen(name);
  if (nameLength == 0 || nameLength > kMaxQueueNameLength) return;
  char mutexName[kMaxQueueNameLength + 4];
  std::snprintf(mutexName, sizeof mutexName, "%sMTX", name);

  memory_ = platform::SharedMemory::CreateOrOpen(name, mappingSize);
  // The mapping keeps its creator's size; a later opener's size changes nothing.
  if (!memory_.IsOpen() || memory_.Size() <= kQueueHeaderSize) {
    memory_.Close();
    return;
  }
  mutex_ = platform::NamedMutex(mutexName);
  if (!mutex_.IsOpen()) {
    memory_.Close();
    return;
  }
  maxCapacity_ = memory_.Size() - kQueueHeaderSize;
  header_ = static_cast<QueueHeader*>(memory_.Data());
  if (!memory_.AlreadyExisted()) {
    // A new mapping is zero-filled; only the capacity is left to set. Done under the
    // mutex, so an opener that came in between finds either 0 (and resets the header to the
    // same values) or the final value.
    platform::ScopedLock lock(mutex_);
    if (lock.Owns() && LoadWord(header_->capacity) == 0) {
      StoreWord(header_->readOffset, 0);
      StoreWord(header_->writeOffset, 0);
      StoreWord(header_->capacity, maxCapacity_);
    }
  }
}

SharedQueue::~SharedQueue() {
  header_ = nullptr;
  memory_.Close();
  mutex_.Close();
}

bool SharedQueue::LooksEmpty() const {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return LoadWord(header_->writeOffset) == LoadWord(header_->readOffset);
}

uint32_t SharedQueue::Capacity() const { return header_ ? LoadWord(header_->capacity) : 0; }

// The header is loaded once into locals, checked, and only the locals are used to address
// the ring, so a value changed behind our back cannot lead outside the mapping. The next
// record is checked too, so that a bad length is caught by whichever operation comes first.
bool SharedQueue::LoadLocked(RingOffsets* offsets) {
  offsets->capacity = LoadWord(header_->capacity);
  offsets->read = LoadWord(header_->readOffset);
  offsets->write = LoadWord(header_->writeOffset);
  offsets->hasRecord = false;
  if (offsets->capacity == 0 && offsets->read == 0 && offsets->write == 0) {
    // A mapping just created by another process that has not set its capacity yet: an
    // empty queue, not a corrupt one (a Put must not be refused for it).
    StoreWord(header_->capacity, maxCapacity_);
    offsets->capacity = maxCapacity_;
    return true;
  }
  if (offsets->capacity != 0 && offsets->capacity <= maxCapacity_) {
    RingView ring(RingOf(header_), offsets->capacity, offsets->read, offsets->write);
    if (ring.IsConsistent()) {
      switch (ring.PeekPayloadLength(&offsets->headLength)) {
        case RingView::Head::kEmpty:
          return true;
        case RingView::Head::kRecord:
          offsets->hasRecord = true;
          return true;
        case RingView::Head::kCorrupt:
          break;
      }
    }
  }
  // Corrupt header: restore the creator's capacity and an empty ring.
  StoreWord(header_->capacity, maxCapacity_);
  ClearLocked();
  return false;
}

void SharedQueue::StoreLocked(const RingOffsets& offsets) {
  StoreWord(header_->readOffset, offsets.read);
  StoreWord(header_->writeOffset, offsets.write);
}

bool SharedQueue::ValidateLocked() {
  RingOffsets offsets;
  return LoadLocked(&offsets);
}

void SharedQueue::ClearLocked() {
  StoreWord(header_->readOffset, 0);
  StoreWord(header_->writeOffset, 0);
  for (QueueStats& s : header_->stats) {
    s.recordsQueued = 0;
    s.bytesQueued = 0;
  }
}

uint32_t SharedQueue::RemoveRecordsOfLocked(uint8_t clientIndex) {
  RingOffsets o;
  if (!LoadLocked(&o) || !o.hasRecord) return 0;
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
  StoreLocked(o);
  return removed;
}

bool SharedQueue::PutLocked(const void* record) {
  RingOffsets o;
  if (!LoadLocked(&o)) return false;
  RingView ring(RingOf(header_), o.capacity, o.read, o.write);
  if (!ring.Put(record)) return false;
  StoreLocked(o);
  return true;
}

int32_t SharedQueue::GetPayloadLocked(void* destination, uint16_t maxLength) {
  RingOffsets o;
  if (!LoadLocked(&o) || !o.hasRecord) return -1;
  const uint16_t length = o.headLength;
  if (length > maxLength) return -static_cast<int32_t>(ERR_MESSAGE_TOO_LONG);
  uint8_t staging[kMaxRecordSize];
  RingView ring(RingOf(header_), o.capacity, o.read, o.write);
  ring.Take(staging, length + kRecordHeaderSize);
  StoreLocked(o);
  std::memcpy(destination, staging + kRecordHeaderSize, length);
  return length;
}

uint32_t SharedQueue::TakeRecordLocked(void* destination) {
  RingOffsets o;
  if (!LoadLocked(&o) || !o.hasRecord) return 0;
  const uint32_t n = o.headLength + kRecordHeaderSize;
  RingView ring(RingOf(header_), o.capacity, o.read, o.write);
  ring.Take(destination, n);
  StoreLocked(o);
  return n;
}

bool SharedQueue::Put(const void* record) {
  if (!IsOpen()) return false;
  platform::ScopedLock lock(mutex_);
  if (!lock.Owns()) return false;
  return PutLocked(record);
}

int16_t SharedQueue::GetPayload(void* destination, uint16_t maxLength) {
  if (!IsOpen() || LooksEmpty()) return 0;
  platform::ScopedLock lock(mutex_);
  if (!lock.Owns()) return 0;
  const int32_t result = GetPayloadLocked(destination, maxLength);
  return static_cast<int16_t>(result == -1 ? 0 : result);
}

uint32_t SharedQueue::TakeRecord(void* destination) {
  if (!IsOpen() || LooksEmpty()) return 0;
  platform::ScopedLock lock(mutex_);
  if (!lock.Owns()) return 0;
  return TakeRecordLocked(destination);
}

bool SharedQueue::IsEmpty() {
  if (!IsOpen()) return false;
  platform::ScopedLock lock(mutex_);
  if (!lock.Owns()) return false;
  // A corrupt header has just been reset to empty.
  RingOffsets o;
  if (!LoadLocked(&o)) return true;
  return o.read == o.write;
}

void SharedQueue::Clear() {
  if (!IsOpen()) return;
  platform::ScopedLock lock(mutex_);
  if (!lock.Owns()) return;
  if (ValidateLocked()) ClearLocked();
}

}  // namespace zel
