#pragma once
// RingView: the ring discipline of the shared queues, applied to a ring that someone else
// owns (the mapped queue under its mutex, or a process-local ring such as the server's
// pending-transmit ring). It takes no lock and allocates nothing.
//
// Records (see queue_record.h) lie back to back and wrap at `capacity`; a record, and even
// its 2-byte length field, may be split at the end of the ring (low byte in the last ring
// byte, high byte at offset 0). The ring is empty exactly when readOffset == writeOffset and
// never becomes completely full: a record of exactly the free space is refused.
//
// Every offset and length is checked before memory is touched; a view whose offsets or next
// record are out of range reports Corrupt and the owner resets it (Clear).

#include <cstdint>
#include <cstring>

#include "ipc/queue_record.h"

namespace zel {

class RingView {
 public:
  // `ring` holds `capacity` bytes; the two offsets live wherever the owner keeps them.
  RingView(uint8_t* ring, uint32_t capacity, uint32_t& readOffset, uint32_t& writeOffset)
      : ring_(ring), capacity_(capacity), read_(readOffset), write_(writeOffset) {}

  // Capacity is not 0 and both offsets lie inside the ring.
  bool IsConsistent() const;
  // Call only on a consistent view.
  bool IsEmpty() const { return read_ == write_; }
  // Bytes between the read and the write offset. Consistent view only.
  uint32_t UsedBytes() const;

  // Appends the record at `record` (its stored size read from its length field). False when
  // the record is larger than 2000 bytes, or does not leave at least one ring byte free;
  // nothing is written then. Consistent view only.
  bool Put(const void* record);

  enum class Head { kEmpty, kRecord, kCorrupt };
  // Reads the payload length of the next record. Corrupt when fewer than 12 bytes are
  // queued, or the record would be longer than 2000 bytes or than what is queued.
  // Consistent view only.
  Head PeekPayloadLength(uint16_t* payloadLength) const;
  // Copies the next `count` bytes from the read offset (in two pieces when they wrap) and
  // moves the read offset past them. `count` must be <= UsedBytes(); checked by the caller
  // through PeekPayloadLength.
  void Take(void* destination, uint32_t count);

  // Both offsets to 0: every record is discarded.
  void Clear() { read_ = write_ = 0; }

 private:
  uint8_t* ring_;
  uint32_t capacity_;
  uint32_t& read_;
  uint32_t& write_;
};

// Inline: these run once or twice per record under the queue mutex.
inline bool RingView::IsConsistent() const {
  return capacity_ != 0 && read_ < capacity_ && write_ < capacity_;
}

inline uint32_t RingView::UsedBytes() const {
  return write_ >= read_ ? write_ - read_ : capacity_ - read_ + write_;
}

inline bool RingView::Put(const void* record) {
  const uint32_t n = RecordStoredSize(record);
  if (n > kMaxRecordSize) return false;
  // Free bytes are capacity - used; the record must leave at least one of them free so that
  // the offsets never meet by writing.
  const uint32_t free = capacity_ - UsedBytes();
  if (n >= free) return false;
  const auto* src = static_cast<const uint8_t*>(record);
  const uint32_t tail = capacity_ - write_;
  if (n < tail) {
    std::memcpy(ring_ + write_, src, n);
    write_ += n;
  } else {
    // Split anywhere, even inside the length field.
    std::memcpy(ring_ + write_, src, tail);
    std::memcpy(ring_, src + tail, n - tail);
    write_ = n - tail;
  }
  return true;
}

inline RingView::Head RingView::PeekPayloadLength(uint16_t* payloadLength) const {
  const uint32_t used = UsedBytes();
  if (used == 0) return Head::kEmpty;
  if (used < kRecordHeaderSize) return Head::kCorrupt;
  uint16_t length;
  if (capacity_ - read_ >= 2) {
    length = static_cast<uint16_t>(ring_[read_] | (ring_[read_ + 1] << 8));
  } else {
    // The length field wraps: low byte is the last ring byte, high byte is ring[0].
    length = static_cast<uint16_t>(ring_[read_] | (ring_[0] << 8));
  }
  const uint32_t n = length + kRecordHeaderSize;
  if (n > kMaxRecordSize || n > used) return Head::kCorrupt;
  *payloadLength = length;
  return Head::kRecord;
}

inline void RingView::Take(void* destination, uint32_t count) {
  auto* dst = static_cast<uint8_t*>(destination);
  const uint32_t tail = capacity_ - read_;
  if (count < tail) {
    std::memcpy(dst, ring_ + read_, count);
    read_ += count;
  } else {
    std::memcpy(dst, ring_ + read_, tail);
    std::memcpy(dst + tail, ring_, count - tail);
    read_ = count - tail;
  }
}

}  // namespace zel
