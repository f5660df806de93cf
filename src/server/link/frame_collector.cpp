/*
 * Reassembles one received frame from a byte stream. Every byte is kept raw in buffer_, while the
 * escape state, the count of unescaped body bytes and the first three of them are tracked
 * alongside, so a batch header's total is known before the frame ends. After a completed frame or
 * an overflow, the next Push resets first.
 */
#include "server/link/frame_collector.h"

namespace zel {

FrameCollector::Result FrameCollector::Push(uint8_t byte) {
  if (complete_) Reset();
  // The check comes before the store, so a frame that is already full never writes past buffer_.
  if (size_ >= kFrameBufferSize) {
    complete_ = true;
    return Result::kOverflow;
  }
  buffer_[size_++] = byte;
  if (afterEscape_) {
    afterEscape_ = false;
    if (byte == 0x03) {
      complete_ = true;
      return Result::kFrame;
    }
    // 10 10 is one data byte 0x10; 10 followed by anything else is a lone 0x10, which the
    // frame layer copies unchanged.
    CountPlain(0x10);
    if (byte != 0x10) CountPlain(byte);
    return Result::kNeedMore;
  }
  if (byte == 0x10) {
    afterEscape_ = true;
  } else {
    CountPlain(byte);
  }
  // A byte that fills the buffer to exactly kFrameBufferSize reports kOverflow at once rather than
  // on the next byte.
  if (size_ >= kFrameBufferSize) {
    complete_ = true;
    return Result::kOverflow;
  }
  return Result::kNeedMore;
}

FrameCollector::Result FrameCollector::Feed(const uint8_t* bytes, int32_t count, int32_t& used) {
  used = 0;
  while (used < count) {
    const Result result = Push(bytes[used++]);
    if (result != Result::kNeedMore) return result;
  }
  return Result::kNeedMore;
}

void FrameCollector::CountPlain(uint8_t byte) {
  if (plainSize_ < 3) head_[plainSize_] = byte;
  ++plainSize_;
}

bool FrameCollector::AwaitsAnnouncedBytes() const {
  if (complete_ || plainSize_ < 3 || head_[0] != kRecordBatch) return false;
  // The total is little-endian. For 0D 07 00 the total is 7, so this stays true until 11 plain
  // bytes are in, the checksum included.
  const int32_t total = head_[1] | head_[2] << 8;
  return plainSize_ < 3 + total + 1;
}

void FrameCollector::Reset() {
  size_ = 0;
  plainSize_ = 0;
  afterEscape_ = false;
  complete_ = false;
}

}  // namespace zel
