#include "ipc/ring_view.h"

#include <cstring>

#include "ipc/queue_record.h"

namespace zel {

bool RingView::IsConsistent() const {
  return capacity_ != 0 && read_ < capacity_ && write_ < capacity_;
}

uint32_t RingView::UsedBytes() const {
  return write_ >= read_ ? write_ - read_ : capacity_ - read_ + write_;
}

bool RingView::Put(const void* record) {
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

RingView::Head RingView::PeekPayloadLength(uint16_t* payloadLength) const {
  const uint32_t used = UsedBytes();
  if (used == 0) return Head::Empty;
  if (used < kRecordHeaderSize) return Head::Corrupt;
  uint16_t length;
  if (capacity_ - read_ >= 2) {
    length = static_cast<uint16_t>(ring_[read_] | (ring_[read_ + 1] << 8));
  } else {
    // The length field wraps: low byte is the last ring byte, high byte is ring[0].
    length = static_cast<uint16_t>(ring_[read_] | (ring_[0] << 8));
  }
  const uint32_t n = length + kRecordHeaderSize;
  if (n > kMaxRecordSize || n > used) return Head::Corrupt;
  *payloadLength = length;
  return Head::Record;
}

void RingView::Take(void* destination, uint32_t count) {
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
